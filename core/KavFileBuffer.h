// Buffered binary writer and in-place reader: every binary format of the
// framework (record blobs, in-memory table files, symbol maps, session lists)
// is written with TFileBufferWriter (core/KavFileBufferWriter.h) and read back
// with TFileBufferReader (core/KavFileBufferReader.h); this header gives both.
#pragma once

#include "core/KavFileBufferReader.h"
#include "core/KavFileBufferWriter.h"
