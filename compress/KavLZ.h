// Compression: the KavLZ algorithm, its checksummed containers and the HTTP
// content encodings.
#pragma once
#include "core/KavCommons.h"
#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZStream.h"
#include "compress/KavLZFile.h"
#include "compress/KavZip.h"
