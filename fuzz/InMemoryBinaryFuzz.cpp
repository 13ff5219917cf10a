// Loads arbitrary bytes as the binary dump of an in-memory table, read from
// an exact-size heap copy (no terminating zero): as the compressed
// container, as its content, or as content after a valid header (so that
// mutations reach the IDs and the columns). Nothing may crash, over-read or
// allocate without bound; a dump that loads must hold strictly increasing
// positive IDs and save to a dump that loads back to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/KavFileBuffer.h"
#include "core/KavStream.h"
#include "orm/TabrixRecordProperties.h"
#include "storage/TabrixStorageInMemory.h"

namespace kav {

class TSQLFuzzDumpRow : public TSQLRecord {
  KAV_CLASS(TSQLFuzzDumpRow, TSQLRecord, "Fuzz")
 public:
  RawUTF8 Name;
  int32_t Age = 0;
  int64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  TDateTime Stamp = 0;
  TSQLRawBlob Data;
  static void Publish(TClassPublisher<TSQLFuzzDumpRow>& p) {
    p.Field("Name", &Self::Name).Unique();
    p.Field("Age", &Self::Age);
    p.Field("Big", &Self::Big);
    p.Field("Ratio", &Self::Ratio);
    p.Field("Flag", &Self::Flag);
    p.Field("Stamp", &Self::Stamp);
    p.Field("Data", &Self::Data);
  }
};

// Opens LoadFromBinaryContent to the fuzzer.
class TFuzzDumpStorage : public TSQLRestStorageInMemory {
 public:
  TFuzzDumpStorage() : TSQLRestStorageInMemory(TSQLFuzzDumpRow::StaticClassInfo(), nullptr) {}
  bool LoadContent(std::string_view Content) {
    TStorageLockScope lock(*this, true);
    return LoadFromBinaryContent(Content);
  }
};

}  // namespace kav

namespace {
using namespace kav;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The empty first text and the header of the row class, as a dump starts.
const std::string& ValidHeader() {
  static const std::string header = [] {
    TMemoryStream m;
    {
      TFileBufferWriter W(m);
      W.Write(std::string_view{});
      TSQLRecord::RecordPropsOf(TSQLFuzzDumpRow::StaticClassInfo()).SaveBinaryHeader(W);
      W.Flush();
    }
    return std::string(static_cast<const char*>(m.Memory()), size_t(m.Size()));
  }();
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  std::string bytes = mode == 2 ? ValidHeader() : std::string();
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<char[]> exact(new char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  const std::string_view input(exact.get(), bytes.size());

  TFuzzDumpStorage table;
  const bool loaded = mode == 0 ? table.LoadFromBinary(input) : table.LoadContent(input);
  if (!loaded) {
    if (table.Count() != 0) Fail("a dump that failed left rows behind");
    return 0;
  }
  for (int i = 1; i < table.Count(); i++)
    if (table.Items(i).ID().Value <= table.Items(i - 1).ID().Value) Fail("IDs not increasing");
  if (table.Count() > 0 && table.Items(0).ID().Value <= 0) Fail("an ID not positive");
  // Loaded rows answer look-ups and write a dump that loads back the same.
  for (int i = 0; i < table.Count() && i < 4; i++)
    if (table.EngineFetch(0, table.Items(i).ID()).empty()) Fail("a loaded row is not found");
  const RawByteString dump = table.SaveToBinary();
  TFuzzDumpStorage again;
  if (!again.LoadFromBinary(dump)) Fail("a saved dump does not load");
  if (again.SaveToJSON(true) != table.SaveToJSON(true)) Fail("a saved dump loads other rows");
  return 0;
}
