// JSON converted to XML elements by the text writer.
#include <gtest/gtest.h>

#include "core/KavTextWriter.h"
#include "core/KavTypes.h"

namespace kav {
namespace {

TEST(KavJSONToXML, ConvertsMembersArraysAndScalars) {
  struct {
    const char* JSON;
    const char* XML;
    bool Valid;
  } cases[] = {
      {"{\"a\":1,\"b\":\"x<y&z\"}", "<a>1</a><b>x&lt;y&amp;z</b>", true},
      {"{\"list\":[1,{\"c\":null}],\"e\":[]}", "<list>1</list><list><c>null</c></list>", true},
      {"[\"first\",[true,false]]", "<0>first</0><1><0>true</0><1>false</1></1>", true},
      {"{\"o\":{\"p\":\"\\u00e9\\\"\"}}", "<o><p>\xC3\xA9&quot;</p></o>", true},
      {"{\"blob\":\"\xEF\xBF\xB0QUJD\"}", "<blob>QUJD</blob>", true},
      {"{}", "", true},
      {"[]", "", true},
      {"42", "42", true},
      {"{\"a<b\":1}", "<a&lt;b>1</a&lt;b>", true},
      {"{\"a\":1,", "<a>1</a>", false},
      {"{\"a\":[1,", "", false},
      {"[1 2]", "", false},
  };
  for (const auto& c : cases) {
    // The JSON sits inside a larger buffer: nothing may be read past it.
    const std::string buffer = std::string(c.JSON) + "}]\"";
    auto W = TTextWriter::CreateOwnedStream();
    EXPECT_EQ(W->AddJSONToXML(std::string_view(buffer.data(), buffer.size() - 3)), c.Valid)
        << c.JSON;
    if (c.Valid) {
      EXPECT_EQ(W->Text(), c.XML) << c.JSON;
    }
  }
  // Nesting beyond the readers' depth is refused, not followed.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  auto W = TTextWriter::CreateOwnedStream();
  EXPECT_FALSE(W->AddJSONToXML(deep));
}

}  // namespace
}  // namespace kav
