// Date and time text from a pattern, independent of any locale.
//
// Pattern letters (either case): yyyy (4-digit year), yy or y (2 digits),
// mmmm (January...), mmm (Jan...), mm (01-12), m (1-12), dddd (Sunday...),
// ddd (Sun...), dd (01-31), d (1-31), hh (00-23), h (0-23), nn (00-59),
// n (0-59), ss (00-59), s (0-59), zzz (000-999), z (0-999). Text between
// single or double quotes is copied without its quotes; every other
// character is copied as it stands. Reentrant.
#pragma once

#include <string_view>

#include "core/KavTypes.h"

namespace kav {

RawUTF8 FormatDateTimePattern(TDateTime dateTime, std::string_view pattern);

}  // namespace kav
