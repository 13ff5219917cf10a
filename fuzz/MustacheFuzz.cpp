// Parses arbitrary bytes as a Mustache template (the input split at its
// first zero byte: template, then JSON data) and renders what parses with
// the standard helpers and a partial named "p" that is the template itself.
// Parsing may only fail with EKavMustache; rendering may only raise
// EKavMustache (the nesting bounds); nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "templates/KavMustache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t zero = input.find('\0');
  std::string_view tmpl = input.substr(0, zero);
  std::string_view json = zero == std::string_view::npos ? "{}" : input.substr(zero + 1);
  std::unique_ptr<kav::TKavMustache> parsed;
  try {
    parsed = kav::TKavMustache::Create(tmpl);
  } catch (const kav::EKavMustache&) {
    return 0;
  }
  kav::TKavMustachePartials partials;
  partials.Add("p", std::shared_ptr<const kav::TKavMustache>(kav::TKavMustache::Create(tmpl)));
  try {
    parsed->RenderJSON(json, &partials, &kav::TKavMustache::HelpersGetStandardList(), nullptr,
                       size & 1);
  } catch (const kav::EKavMustache&) {
  }
  return 0;
}
