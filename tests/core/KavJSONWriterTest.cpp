// TJSONWriter: both result layouts, row counts, empty results, trimming.
#include "core/KavJSONWriter.h"

#include <gtest/gtest.h>

#include "core/KavException.h"
#include "core/KavStream.h"

namespace kav {
namespace {

// One result row for the two columns; Text is escaped when written, so it may hold quotes.
struct TRowValue {
  int64_t Number;
  const char* Text;
};

// Writes rows of (number, text) the way result producers do.
RawUTF8 WriteResult(bool expand, int64_t knownCount, const std::vector<TRowValue>& rows,
                    std::vector<RawUTF8> names = {"a", "b"}, TTextWriterOptions options = 0,
                    size_t bufSize = 4096) {
  TRawByteStringStream stream;
  TJSONWriter w(&stream, bufSize, expand, false);
  w.SetCustomOptions(options);
  w.ColNames = std::move(names);
  // ColNames and the options must be set before this call, because AddColumns already writes the
  // flat header from them. In the expanded layout it puts nothing in the text, so the caller opens
  // the array itself.
  w.AddColumns(knownCount);
  if (expand) w.Add('[');
  for (const TRowValue& r : rows) {
    if (expand) {
      w.Add('{');
      w.AddColumnName(0);
    }
    w.Add(r.Number);
    w.Add(',');
    if (expand) w.AddColumnName(1);
    w.Add('"');
    w.AddJSONEscape(r.Text);
    w.Add('"');
    if (expand) w.Add('}');
    // Every row ends with a comma, the last one too; EndJSONObject takes that last comma back
    // before it closes the array.
    w.Add(',');
  }
  w.EndJSONObject(knownCount, int64_t(rows.size()));
  // The stream is read while the writer is still alive, so this relies on EndJSONObject having
  // flushed the buffered tail.
  return stream.DataString();
}

// The flat layout puts the names in front of the data in one array, so a reader cuts it every
// fieldCount items: a,b then 1,x then 2,y. A known count of 2 moves rowCount ahead of values.
TEST(JSONWriterLayouts, ExpandedAndNonExpanded) {
  const std::vector<TRowValue> rows = {{1, "x"}, {2, "y"}};
  struct {
    bool expand;
    int64_t known;
    TTextWriterOptions options;
    const char* expected;
  } cases[] = {
      {true, 0, 0, "[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}]\n"},
      {true, 0, twoForceJSONExtended, "[{a:1,b:\"x\"},{a:2,b:\"y\"}]\n"},
      {false, 0, 0, "{\"fieldCount\":2,\"values\":[\"a\",\"b\",1,\"x\",2,\"y\"],\"rowCount\":2}\n"},
      {false, 2, 0, "{\"fieldCount\":2,\"rowCount\":2,\"values\":[\"a\",\"b\",1,\"x\",2,\"y\"]}\n"},
  };
  for (auto& c : cases)
    EXPECT_EQ(WriteResult(c.expand, c.known, rows, {"a", "b"}, c.options), c.expected);
}

TEST(JSONWriterLayouts, ColumnNamesAreEscaped) {
  // an ad-hoc SQL alias must not break out of its JSON string
  const std::vector<RawUTF8> names = {"a\"b", "c\\d"};
  EXPECT_EQ(WriteResult(true, 0, {{1, "x"}}, names), "[{\"a\\\"b\":1,\"c\\\\d\":\"x\"}]\n");
  // not an identifier: quoted even in the extended syntax
  EXPECT_EQ(WriteResult(true, 0, {{1, "x"}}, names, twoForceJSONExtended),
            "[{\"a\\\"b\":1,\"c\\\\d\":\"x\"}]\n");
  EXPECT_EQ(WriteResult(false, 0, {{1, "x"}}, names),
            "{\"fieldCount\":2,\"values\":[\"a\\\"b\",\"c\\\\d\",1,\"x\"],\"rowCount\":1}\n");
}

TEST(JSONWriterLayouts, ManyRowsThroughASmallBuffer) {
  // An expanded row takes 36 bytes with its comma, so about 180000 bytes pass through the 256-byte
  // buffer and it is emptied many times.
  std::vector<TRowValue> rows(5000, {123456789, "some \"text\""});
  RawUTF8 expanded = WriteResult(true, 0, rows, {"a", "b"}, 0, 256);
  ASSERT_GT(expanded.size(), 256u);
  // the trailing "," before "]" was flushed to the stream and still cancelled
  EXPECT_EQ(expanded.substr(expanded.size() - 4), "\"}]\n");
  RawUTF8 values = WriteResult(false, 0, rows, {"a", "b"}, 0, 256);
  // These 22 characters begin inside the last text value: its escaped quote, the closing quote,
  // then the end of the array and the row count.
  EXPECT_EQ(values.substr(values.size() - 22), "\\\"\"],\"rowCount\":5000}\n");
}

TEST(JSONWriterLayouts, EmptyResults) {
  // a known count of 0 is no count: it comes at the end
  EXPECT_EQ(WriteResult(false, 0, {}),
            "{\"fieldCount\":2,\"values\":[\"a\",\"b\"],\"rowCount\":0}\n");
  EXPECT_EQ(WriteResult(true, 0, {}), "[]\n");

  // an expanded producer with no row keeps its column names
  TJSONWriter w(nullptr, true, false);
  w.ColNames = {"a", "b"};
  w.AddColumns();
  w.Add('[');
  // The opened "[" is dropped and the writer switches to the flat layout, since "[]" could not
  // carry the names.
  w.AddNoRowResult();
  EXPECT_FALSE(w.Expand());
  EXPECT_EQ(w.Text(), "{\"fieldCount\":2,\"values\":[\"a\",\"b\"],\"rowCount\":0}\n");

  struct {
    bool expand;
    const char* expected;
  } voids[] = {{true, "[]\n"}, {false, "{\"FieldCount\":0}"}};
  for (auto& v : voids) {
    TJSONWriter cw(nullptr, v.expand, false);
    cw.ColNames = {"a"};
    cw.AddColumns();
    cw.AddString(std::string(10000, 'z'));
    // The header and the 10000 characters are thrown away for a fixed void result. The flat one
    // differs from an empty EndJSONObject: capital F, a count of 0 despite the column, no line
    // feed.
    cw.CancelAllVoid();
    EXPECT_EQ(cw.Text(), v.expected);
  }
}

TEST(JSONWriterLayouts, ChangeExpandedFields) {
  TJSONWriter expanded(nullptr, true, false, {1, 2});
  // Both the ID flag and the field list are replaced, not merged: {1, 2} becomes {3}.
  expanded.ChangeExpandedFields(true, {3});
  EXPECT_TRUE(expanded.WithID());
  EXPECT_EQ(expanded.Fields(), (std::vector<uint16_t>{3}));
  TJSONWriter flat(nullptr, false, false);
  try {
    flat.ChangeExpandedFields(true, {});
    FAIL() << "no exception";
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "TJSONWriter.ChangeExpandedFields() called with Expanded=false");
  }
}

TEST(JSONWriterLayouts, TrimFirstRow) {
  TJSONWriter w(nullptr, false, false);
  w.ColNames = {"a", "b"};
  w.AddColumns();
  w.AddShort("1,\"x,]\",");
  w.AddShort("[1,{\"k\":2}],\"y\",");
  // The row has as many values as there are names, here two. The comma and bracket inside "x,]"
  // must not end a value, and the nested array of the next row must survive whole.
  w.TrimFirstRow();
  w.AddShort("3,\"z\",");
  // The row count is the caller's: three rows were added and one trimmed, so 2 is passed.
  w.EndJSONObject(0, 2);
  EXPECT_EQ(
      w.Text(),
      "{\"fieldCount\":2,\"values\":[\"a\",\"b\",[1,{\"k\":2}],\"y\",3,\"z\"],\"rowCount\":2}\n");

  // trimming the only row leaves the column names closable
  TJSONWriter single(nullptr, false, false);
  single.ColNames = {"a"};
  single.AddColumns();
  single.AddShort("1,");
  single.TrimFirstRow();
  single.EndJSONObject(0, 0);
  EXPECT_EQ(single.Text(), "{\"fieldCount\":1,\"values\":[\"a\"],\"rowCount\":0}\n");
}

}  // namespace
}  // namespace kav
