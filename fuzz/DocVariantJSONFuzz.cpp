// Parses arbitrary bytes into a document variant with options taken from the
// first byte. Nothing may crash or hang; whatever parses must write back to
// JSON that parses, with the same options, to an equal document, and its
// binary form must load back to the same document. The other text forms
// and the look-ups run over the result as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/KavDocVariant.h"
#include "core/KavVariantBinary.h"
#include "core/KavVariantText.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// JSON in the standard form whatever the options (the binary form keeps the
// content, not the options).
std::string StandardJSON(const kav::Variant& v) {
  auto w = kav::TTextWriter::CreateOwnedStream();
  w->SetCustomOptions(kav::twoForceJSONStandard);
  w->AddVariant(v);
  return w->Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  if (size == 0) return 0;
  TDocVariantOptions options = TDocVariantOptions::FromMask(data[0]);
  std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);

  TDocVariantData doc;
  if (!doc.InitJSON(json, options)) return 0;
  const RawUTF8 written = doc.ToJSON();
  TDocVariantData again;
  if (!again.InitJSON(written, options)) Fail("written JSON does not parse", written, "");
  // Doubles are written with 15 significant digits: the first writing may
  // round, the text written from it is stable.
  const RawUTF8 rewritten = again.ToJSON();
  TDocVariantData third;
  if (!third.InitJSON(rewritten, options) || third.ToJSON() != rewritten)
    Fail("documents differ after a round trip", rewritten, third.ToJSON());
  if (!(again.AsVariant() == third.AsVariant()))
    Fail("equal texts compare unequal", rewritten, third.ToJSON());

  std::string binary;
  if (VariantSaveBinary(again.AsVariant().Data(), binary)) {
    Variant loaded;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(binary.data());
    if (VariantLoadBinary(loaded.Data(), p, p + binary.size()) != p + binary.size())
      Fail("binary form does not load", rewritten, "");
    if (StandardJSON(loaded) != StandardJSON(again.AsVariant()))
      Fail("binary form differs", StandardJSON(again.AsVariant()), StandardJSON(loaded));
  }

  // The value reader on the same text, and the other forms: no crash.
  Variant value;
  VariantLoadJSON(value, json, &options);
  TDocVariantData other;
  other.InitArrayFromCSV(doc.ToCSV(), options);
  other.InitFromTextPairs(doc.ToTextPairs(), options);
  other.InitFromUrlEncoded(doc.ToUrlEncode("root"), options);
  other.InitFromUrlEncoded(json, options);
  other.InitArrayFromCSV(json, options);
  if (doc.Count() > 0) {
    std::span<const RawUTF8> names = doc.Names();
    RawUTF8 path = names.empty() ? RawUTF8("0") : names[0] + "." + names[0];
    doc.GetValueByPath(path);
    doc.GetPVariantByPath(path);
    doc.SearchItemByValue(doc.Value(0), true);
    if (!names.empty()) {
      std::string_view keep[] = {names[0]};
      doc.Reduce(keep, false, other);
      doc.SearchItemByProp(names[0], doc.Value(0));
    }
  }
  doc.SortByValue(nullptr, (data[0] & 1) != 0);
  doc.SortByName();
  if (doc.ToJSON().size() != written.size())
    Fail("sorting changed the length", written, doc.ToJSON());
  return 0;
}
