// Text and JSON core: value types, descriptors, variants, streams, clock,
// text, numbers and dates, the JSON writer and reader, dynamic arrays,
// document variants and binary buffers.
#pragma once
#include "core/KavTypes.h"
#include "core/KavJSONReader.h"
#include "core/KavJSONObjectReader.h"
#include "core/KavRtti.h"
#include "core/KavObject.h"
#include "core/KavException.h"
#include "core/KavInterface.h"
#include "core/KavVariant.h"
#include "core/KavStream.h"
#include "core/KavClock.h"
