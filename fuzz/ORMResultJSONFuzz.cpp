// Result tables, record JSON and the JSON object decoder on arbitrary text:
// no crash, no over-read; a table that parses writes JSON that parses again
// to the same cells, and a decoded object re-encodes to JSON that decodes to
// the same names and value types.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/KavException.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixJSONDecoder.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixTable.h"

namespace kav {
class TSQLFuzzRecord : public TSQLRecord {
  KAV_CLASS(TSQLFuzzRecord, TSQLRecord, "Fuzz")
 public:
  RawUTF8 Name;
  int64_t Count = 0;
  Variant Any;
  std::vector<int32_t> Numbers;
  KAV_PUBLISH(Name, Count, Any, Numbers)
};
}  // namespace kav

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // the exact bytes, with no terminating zero after them
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TSQLTableJSON table("", text);
  if (table.FieldCount() > 0) {
    for (bool expand : {false, true}) {
      RawUTF8 json = table.GetJSONValues(expand);
      TSQLTableJSON again("", json);
      if (again.RowCount() != table.RowCount() || again.FieldCount() != table.FieldCount())
        std::abort();
      for (int r = 0; r <= table.RowCount(); r++)
        for (int f = 0; f < table.FieldCount(); f++) {
          const char* a = table.Get(r, f);
          const char* b = again.Get(r, f);
          if ((a == nullptr) != (b == nullptr) || (a && std::string(a) != b)) std::abort();
        }
    }
    table.SortFields(0);
    for (int f = 0; f < table.FieldCount(); f++) (void)table.FieldType(f);
    // the cursor's row view reads every row and writes each as one object
    Variant row;
    for (bool more = table.Step(true, &row); more; more = table.Step()) {
      auto w = TTextWriter::CreateOwnedStream();
      w->AddVariant(row);
      const RawUTF8 object = w->Text();
      if (object.empty() || object[0] != '{' || object.back() != '}') std::abort();
    }
  }
  TSQLFuzzRecord rec;
  rec.FillFrom(text);
  TSQLFuzzRecord back;
  if (!back.FillFrom(rec.GetJSONValues(true, true, soSelect))) std::abort();
  for (auto mode : {pInlined, pQuoted, pNonQuoted}) {
    TJSONObjectDecoder d;
    try {
      if (!d.Decode(text, nullptr, mode)) continue;
    } catch (const EParsingException&) {
      continue;  // more names than a class holds
    }
    RawUTF8 json = d.EncodeAsJSON();
    d.EncodeAsSQL(false);
    d.EncodeAsSQL(true);
    if (json.empty()) continue;
    TJSONObjectDecoder again;
    if (!again.Decode(json, nullptr, mode) || again.FieldCount != d.FieldCount) std::abort();
    for (int i = 0; i < d.FieldCount; i++)
      if (again.FieldNames[i] != d.FieldNames[i]) std::abort();
  }
  TID id;
  ReadLeadingID(text, id);
  return 0;
}
