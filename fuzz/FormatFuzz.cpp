// FormatUTF8 with a format and arguments taken from the input: the first
// byte gives the argument count (up to 30, past the limit of 24) and each
// argument's kind comes from the following bytes. Beyond the limit the call
// raises EKavException; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavVariant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  if (size < 2) return 0;
  const size_t count = data[0] % 31;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  std::vector<std::string> texts;
  std::vector<std::u16string> wides;
  texts.reserve(count);
  wides.reserve(count);
  std::vector<Variant> variants(count);
  std::vector<TVarRec> args;
  for (size_t i = 0; i < count && p < end; i++) {
    const uint8_t kind = *p++;
    int64_t number = 0;
    size_t take = std::min<size_t>(8, size_t(end - p));
    std::memcpy(&number, p, take);
    switch (kind % 8) {
      case 0: args.emplace_back(int32_t(number)); break;
      case 1: args.emplace_back(number); break;
      case 2: {
        double d;
        std::memcpy(&d, &number, sizeof d);
        args.emplace_back(d);
        break;
      }
      case 3: args.emplace_back(number != 0); break;
      case 4: {
        size_t len = std::min<size_t>(size_t(kind >> 3), size_t(end - p));
        texts.emplace_back(reinterpret_cast<const char*>(p), len);
        args.emplace_back(std::string_view(texts.back()));
        take = len;
        break;
      }
      case 5: {
        size_t len = std::min<size_t>(size_t(kind >> 3), size_t(end - p)) / 2;
        wides.emplace_back(len, u'\0');
        std::memcpy(wides.back().data(), p, len * 2);  // the input is not aligned
        args.emplace_back(std::u16string_view(wides.back()));
        take = len * 2;
        break;
      }
      case 6: {
        variants[i] = Variant(number);
        args.emplace_back(variants[i]);
        break;
      }
      default: args.emplace_back(Currency::FromRaw(number)); break;
    }
    p += take;
  }
  const std::string_view format(reinterpret_cast<const char*>(p), size_t(end - p));
  try {
    FormatUTF8(format, args.data(), args.size());
  } catch (const EKavException&) {
    if (args.size() <= 24) throw;  // only too many arguments may raise
  }
  return 0;
}
