// ISO 8601 parsers on arbitrary bytes, read with an explicit length (the
// input is not zero-terminated): no crash or over-read, and a parsed TTimeLog
// written back as text parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/KavDateTime.h"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // length 0 means "up to the zero byte"
  // An exact-size heap copy, so reading one byte too far is caught.
  std::unique_ptr<char[]> text(new char[size]);
  std::memcpy(text.get(), data, size);
  const double dt = ParseIso8601DateTime(text.get(), size).Value;
  if (dt != 0) {
    char buf[MaxIso8601Chars];
    WriteIso8601DateTime(buf, dt, true, 'T');
    DateTimeToIsoText(dt);
  }
  bool noTime;
  const TTimeLog value = ParseIso8601TimeLog(text.get(), size, &noTime);
  if (value.Value != 0) {
    const TTimeLogBits bits{value};
    for (bool expanded : {true, false}) {
      const RawUTF8 written = bits.Text(expanded, 'T');
      if (ParseIso8601TimeLog(written.data(), written.size()).Value != value.Value) std::abort();
    }
    bits.ToDateTime();
    bits.ToUnixTime();
  }
  return 0;
}
