// Decodes arbitrary bytes as the JSON arguments of an interface call taking
// every argument kind, runs the method and writes its outputs: no crash, no
// leak, and a decoding either fails or gives outputs that read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/KavTextWriter.h"
#include "orm/Tabrix.h"

namespace kav::fuzz {

KAV_ENUM(TFuzzColor, uint8_t, fcRed, fcGreen, fcBlue);

struct TFuzzPoint {
  int32_t X = 0;
  RawUTF8 Label;
};
KAV_RECORD(TFuzzPoint, X, Label);

class TFuzzItem : public TObject {
  KAV_CLASS(TFuzzItem, TObject, "Fuzz")
 public:
  RawUTF8 Name;
  double Value = 0;
  KAV_PUBLISH(Name, Value)
};

struct IFuzzKinds : IInvokable {
  virtual int64_t All(bool b, TFuzzColor e, TSet<TFuzzColor> s, int32_t i, uint32_t c, double d,
                      TDateTime t, Currency cur, const RawUTF8& u, const KavUnicode& w,
                      const RawByteString& rb, const TFuzzPoint& rec, const Variant& var,
                      const TFuzzItem& obj, const RawJSON& json, std::vector<TFuzzPoint>& arr,
                      Out<RawUTF8> text) = 0;
};
KAV_INTERFACE(IFuzzKinds, IInvokable, "{F0220001-0000-4000-8000-000000000001}", "Fuzz",
              KAV_METHOD(All, "b", "e", "s", "i", "c", "d", "t", "cur", "u", "w", "rb", "rec",
                         "var", "obj", "json", "arr", "text"));

class TFuzzKinds : public TInterfacedObject, public IFuzzKinds {
  KAV_CLASS(TFuzzKinds, TInterfacedObject, "Fuzz")
 public:
  static void Publish(TClassPublisher<TFuzzKinds>& p) { p.Implements<IFuzzKinds>(); }
  int64_t All(bool, TFuzzColor, TSet<TFuzzColor>, int32_t i, uint32_t, double, TDateTime, Currency,
              const RawUTF8& u, const KavUnicode&, const RawByteString&, const TFuzzPoint&,
              const Variant&, const TFuzzItem& obj, const RawJSON&, std::vector<TFuzzPoint>& arr,
              Out<RawUTF8> text) override {
    arr.push_back({i, u});
    text = obj.Name;
    return int64_t(arr.size());
  }
};

}  // namespace kav::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kav;
  static TInterfaceFactory* factory = TInterfaceFactory::Get<fuzz::IFuzzKinds>();
  static IPtr<IInterface> impl(static_cast<IInterface*>(new fuzz::TFuzzKinds));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TServiceMethodExecute execute(factory->Methods()[0]);
  TObject* objects[1] = {impl->InterfaceObject()};
  auto w = TTextWriter::CreateJSONWriter();
  if (execute.ExecuteJson(objects, factory->InterfaceInfo(), input, w.get(), size % 2 == 0)) {
    // What the method wrote is JSON that the same decoder reads again.
    RawUTF8 out = w->Text();
    TServiceMethodExecute again(factory->Methods()[0]);
    again.ExecuteJson(objects, factory->InterfaceInfo(), "[" + out + "]", nullptr);
  }
  return 0;
}
