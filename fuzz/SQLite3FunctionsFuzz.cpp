// The framework's SQL functions and collations fed arbitrary values, as
// client SQL can: the first byte picks the function, the rest is its blob or
// text argument. Nothing may crash or read past a value; every call ends
// with a result or an SQL error. The JSON body decoder and the URL scalar
// reader get the same input.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/KavSQLite3.h"
#include "storage/TabrixSQLite3Values.h"

using namespace kav;

namespace {

constexpr const char* kCalls[] = {
    "SELECT RANK(?1,1.0)",
    "SELECT RANK(?1,1.0,2.0,3.0)",
    "SELECT INTEGERDYNARRAYCONTAINS(?1,5)",
    "SELECT INT64DYNARRAYCONTAINS(?1,5)",
    "SELECT BYTEDYNARRAYCONTAINS(?1,5)",
    "SELECT WORDDYNARRAYCONTAINS(?1,5)",
    "SELECT CURRENCYDYNARRAYCONTAINS(?1,1.5)",
    "SELECT RAWUTF8DYNARRAYCONTAINSCASE(?1,'a')",
    "SELECT RAWUTF8DYNARRAYCONTAINSNOCASE(?1,'a')",
    "SELECT JSONGET(CAST(?1 AS TEXT),'a.b')",
    "SELECT JSONGET(CAST(?1 AS TEXT),'a,b.c')",
    "SELECT JSONHAS(CAST(?1 AS TEXT),1)",
    "SELECT JSONSET(CAST(?1 AS TEXT),'a.b','[1]')",
    "SELECT SOUNDEXFR(CAST(?1 AS TEXT))",
    "SELECT CAST(?1 AS TEXT) < 'x' COLLATE ISO8601",
    "SELECT CAST(?1 AS TEXT) < 'x' COLLATE SYSTEMNOCASE",
    "SELECT CAST(?1 AS TEXT) < 'x' COLLATE WIN32NOCASE",
    "SELECT TIMELOG(CAST(?1 AS INTEGER))",
};
constexpr size_t kCallCount = sizeof(kCalls) / sizeof(kCalls[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSQLDatabase* db = new TSQLDatabase(":memory:");
  if (size == 0) return 0;
  const std::string arg(reinterpret_cast<const char*>(data) + 1, size - 1);
  TSQLRequest r;
  try {
    r.Prepare(db->DB(), kCalls[data[0] % kCallCount]);
    r.BindBlob(1, arg);
    r.Step();
  } catch (const ESQLite3Exception&) {
  }
  r.Close();

  static TJSONObjectDecoder decoder;
  RawUTF8 buffer;
  if (DecodeBodyForBinding(arg, buffer, decoder) && decoder.FieldCount > MAX_DECODER_FIELDS)
    std::abort();
  RawUTF8 value;
  TJSONObjectDecoderFieldType type;
  if (ReadSQLScalar(arg, value, type) && value.size() > arg.size()) std::abort();
  return 0;
}
