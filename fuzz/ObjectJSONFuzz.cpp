// Reads arbitrary bytes as JSON into an object with a property of every kind
// (scalars, texts, dates, variants, records, arrays, nested, owned and listed
// objects, a setter), into an object list and a collection. Nothing may
// crash, hang or read past the input; what was read writes out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/KavJSONObjectReader.h"
#include "core/KavJSONSerializer.h"
#include "core/KavRawUTF8List.h"
#include "core/KavVariant.h"

namespace fuzz_object {
using namespace kav;

KAV_ENUM(TFuzzColor, uint8_t, fcRed, fcGreen, fcBlue);

struct TFuzzPoint {
  int32_t X = 0;
  RawUTF8 Label;
  TGUID Id;
};
KAV_RECORD(TFuzzPoint, X, Label, Id);

// Serves in several roles: held by value, through a unique_ptr and in a vector inside TFuzzAll,
// then as the item class of the object list and the collection in the entry point.
class TFuzzChild : public TCollectionItem {
  KAV_CLASS(TFuzzChild, TCollectionItem, "ObjectJSONFuzz")
 public:
  RawUTF8 Name;
  int64_t Level = 0;
  KAV_PUBLISH(Name, Level)
};

class TFuzzAll : public TPersistent {
  KAV_CLASS(TFuzzAll, TPersistent, "ObjectJSONFuzz")
 public:
  int32_t Int = 0;
  uint8_t Byte = 0;
  int64_t Big = 0;
  uint64_t Unsigned = 0;
  bool Flag = false;
  TFuzzColor Color = fcRed;
  TSet<TFuzzColor> Colors;
  double Ratio = 0;
  float Single = 0;
  Currency Amount;
  TDateTime When;
  TTimeLog Log;
  RawUTF8 Text;
  WinAnsiString Ansi;
  KavUnicode Wide;
  RawByteString Bytes;
  RawJSON Json;
  Variant Any;
  TFuzzPoint Point;
  TGUID Key;
  std::vector<int32_t> Numbers;
  std::vector<RawUTF8> Names;
  std::vector<TFuzzPoint> Points;
  TFuzzChild Child;
  std::unique_ptr<TFuzzChild> Owned;
  std::vector<std::unique_ptr<TFuzzChild>> Children;
  std::unique_ptr<TRawUTF8List> Lines;
  // Created up front, while Owned and Lines start null, so one input can meet both an existing
  // object and an empty pointer.
  std::unique_ptr<TObjectList> Objects = std::make_unique<TObjectList>();
  int32_t Settable() const { return fSettable; }
  void SetSettable(const int32_t& v) { fSettable = v; }

  // The string given here is the JSON name of the member. Settable goes through Property with its
  // getter and setter, so fSettable is not published as a plain field.
  static void Publish(TClassPublisher<TFuzzAll>& p) {
    p.Field("Int", &Self::Int).Field("Byte", &Self::Byte).Field("Big", &Self::Big);
    p.Field("Unsigned", &Self::Unsigned).Field("Flag", &Self::Flag).Field("Color", &Self::Color);
    p.Field("Colors", &Self::Colors).Field("Ratio", &Self::Ratio).Field("Single", &Self::Single);
    p.Field("Amount", &Self::Amount).Field("When", &Self::When).Field("Log", &Self::Log);
    p.Field("Text", &Self::Text).Field("Ansi", &Self::Ansi).Field("Wide", &Self::Wide);
    p.Field("Bytes", &Self::Bytes).Field("Json", &Self::Json).Field("Any", &Self::Any);
    p.Field("Point", &Self::Point).Field("Key", &Self::Key).Field("Numbers", &Self::Numbers);
    p.Field("Names", &Self::Names).Field("Points", &Self::Points).Field("Child", &Self::Child);
    p.Field("Owned", &Self::Owned).Field("Children", &Self::Children);
    p.Field("Lines", &Self::Lines).Field("Objects", &Self::Objects);
    p.Property("Settable", &Self::Settable, &Self::SetSettable);
  }

 private:
  int32_t fSettable = 0;
};

}  // namespace fuzz_object

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  using namespace fuzz_object;
  // A static initializer runs once per process, though the fuzzer calls this function for each
  // input; it comes before the size check, so the class is registered ahead of the first parse.
  static const bool registered = [] {
    RegisterClassForJSON(TFuzzChild::StaticClassInfo());
    return true;
  }();
  (void)registered;
  // The byte at data[0] is read next, so an empty input has to stop here.
  if (size == 0) return 0;
  // Only the low six bits choose options: 0x41 and 0x01 both give mask 0x01. An input of one byte
  // leaves an empty JSON text.
  TJSONToObjectOptions options = TJSONToObjectOptions::FromMask(data[0] & 0x3F);
  // The string adds the terminating zero that the fuzzer's buffer lacks.
  const std::string json(reinterpret_cast<const char*>(data + 1), size - 1);

  TFuzzAll all;
  ObjectLoadJSON(all, json, options);
  std::unique_ptr<TJSONSerializer> writer = TJSONSerializer::CreateOwnedStream();
  // The load result is not checked first, so an object left partly filled by bad JSON is written
  // too.
  writer->WriteObject(&all);  // whatever was read writes out
  writer->Text();
  TObjectList list;
  // The reader takes a writable buffer and may change it while parsing, so it gets a copy and json
  // stays intact for the later reads.
  std::string copy = json;
  bool valid = false;
  ReadObjectFromJSON(list, copy.data(), valid, &TFuzzChild::StaticClassInfo(), options);
  TCollection collection(TFuzzChild::StaticClassInfo());
  ObjectLoadJSON(collection, json, options);
  std::vector<std::unique_ptr<TObject>> objects;
  // Refilled because the list read above may have altered the buffer.
  copy = json;
  // With nullptr the caller names no item class, unlike the list read, which passes TFuzzChild.
  ReadObjectArrayFromJSON(objects, copy.data(), valid, nullptr, options);
  return 0;
}
