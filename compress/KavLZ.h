// Compression: the KavLZ algorithm, its checksummed containers and the HTTP
// content encodings.
#pragma once
#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"
#include "core/KavCommons.h"
