// Column prefixes, layouts and row trimming of TJSONWriter.
#include "core/KavJSONWriter.h"

#include "core/KavException.h"
#include "core/KavStream.h"

namespace kav {

namespace {

bool IsPlainIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// The JSON string of a column name, optionally followed by a colon.
RawUTF8 QuotedName(std::string_view name, bool unquoted, bool colon) {
  RawUTF8 result;
  if (IsPlainIdentifier(name)) {
    // Nothing to escape: no writer needed (prefixes are made for every
    // statement that writes JSON).
    result.reserve(name.size() + 3);
    if (!unquoted) result += '"';
    result += name;
    if (!unquoted) result += '"';
  } else {
    // The unquoted flag has no effect here: a name such as 2nd keeps its quotes, since it is not a
    // plain identifier.
    auto w = TTextWriter::CreateOwnedStream(256);
    w->Add('"');
    w->AddJSONEscapeBuffer(name.data(), name.size());
    w->Add('"');
    w->SetText(result);
  }
  if (colon) result += ':';
  return result;
}

}  // namespace

TJSONWriter::TJSONWriter(TStream* aStream, bool aExpand, bool aWithID,
                         std::vector<uint16_t> aFields)
    : TJSONWriter(aStream, aStream ? 8192 : 4096, aExpand, aWithID, std::move(aFields)) {}

TJSONWriter::TJSONWriter(TStream* aStream, size_t aBufSize, bool aExpand, bool aWithID,
                         std::vector<uint16_t> aFields)
    : TTextWriter(aStream, aBufSize),
      fExpand(aExpand),
      fWithID(aWithID),
      fFields(std::move(aFields)) {
  if (!aStream) SetStream(std::make_unique<TRawByteStringStream>());
}

void TJSONWriter::AddColumns(int64_t aKnownRowsCount) {
  // Saved before the loop below overwrites ColNames: AddNoRowResult still needs the bare name a
  // once ColNames holds "a": instead.
  fColumnNames = ColNames;
  if (fExpand) {
    const bool unquoted = fCustomOptions & twoForceJSONExtended;
    for (RawUTF8& name : ColNames) name = QuotedName(name, unquoted, true);
    return;
  }
  AddColumnsNonExpanded(aKnownRowsCount);
}

void TJSONWriter::AddColumnsNonExpanded(int64_t aKnownRowsCount) {
  AddShort("{\"fieldCount\":");
  Add(int64_t(fColumnNames.size()));
  // EndJSONObject reads this to avoid writing a second rowCount after the values.
  fRowCountWritten = aKnownRowsCount > 0;
  if (fRowCountWritten) {
    AddShort(",\"rowCount\":");
    Add(aKnownRowsCount);
  }
  AddShort(",\"values\":[");
  for (const RawUTF8& name : fColumnNames) {
    Add('"');
    AddJSONEscapeBuffer(name.data(), name.size());
    // The comma also follows the last name, so the first value can come straight after it; without
    // values, EndJSONObject cancels it.
    Add('"', ',');
  }
  // Taken after the last comma, so it marks the first byte of the first row, where TrimFirstRow
  // starts to cut.
  fStartDataPosition = GetTextLength();
}

void TJSONWriter::ChangeExpandedFields(bool aWithID, std::vector<uint16_t> aFields) {
  if (!fExpand)
    throw EKavException(RawUTF8(ClassName()) +
                        ".ChangeExpandedFields() called with Expanded=false");
  // ColNames stays as it is; matching its prefixes to the new fields is left to the caller.
  fWithID = aWithID;
  fFields = std::move(aFields);
}

void TJSONWriter::EndJSONObject(int64_t aKnownRowsCount, int64_t aRowsCount, bool aFlushFinal) {
  CancelLastComma();
  Add(']');
  if (!fExpand) {
    if (!fRowCountWritten && aKnownRowsCount <= 0) {
      AddShort(",\"rowCount\":");
      Add(aRowsCount);
    }
    Add('}');
  }
  Add('\n');
  if (aFlushFinal) FlushFinal();
}

void TJSONWriter::CancelAllVoid() {
  CancelAll();
  if (fExpand)
    AddShort("[]\n");
  else
    AddShort("{\"FieldCount\":0}");
}

void TJSONWriter::AddNoRowResult(bool aFlushFinal) {
  // Empty when AddColumns has not filled it; ColNames then still holds the bare names.
  if (fColumnNames.empty()) fColumnNames = ColNames;
  CancelAll();
  // Switched before the calls below, since EndJSONObject picks its ending by fExpand; the writer
  // stays non-expanded afterwards.
  fExpand = false;
  AddColumnsNonExpanded(0);
  EndJSONObject(0, 0, aFlushFinal);
}

void TJSONWriter::TrimFirstRow() {
  if (fExpand || !fStream) return;
  // The cut is made in the stream's own string, so the buffered text has to get there first.
  FlushToStream();
  auto* raw = dynamic_cast<TRawByteStringStream*>(Stream());
  if (!raw) return;
  RawByteString& data = raw->DataString();
  size_t start = size_t(fStartDataPosition + fInitialStreamPosition);
  const size_t size = size_t(fTotalFileSize);
  if (start >= size || size > data.size()) return;
  const char* begin = data.data();
  const char* p = begin + start;
  const char* end = begin + size;
  // Skips one value and its comma per column: with columns a and b, the rows 1,"x",2,"y", lose
  // 1,"x", and keep 2,"y", after the names.
  for (size_t col = 0; col < fColumnNames.size() && p < end; col++) {
    p = SkipJSONValue(p, end);
    if (p < end && *p == ',') p++;
  }
  size_t removed = size_t(p - (begin + start));
  if (removed == 0) return;
  data.erase(start, removed);
  fTotalFileSize -= int64_t(removed);
  raw->SetPosition(fTotalFileSize);
  // Keep the last byte buffered, so that a trailing "," can be cancelled.
  if (fTotalFileSize > fInitialStreamPosition) {
    // Read before SetSize cuts it off; the count drops by one as well, because Add puts the byte
    // back in the buffer as new text.
    char last = data[size_t(fTotalFileSize) - 1];
    fTotalFileSize--;
    raw->SetSize(fTotalFileSize);
    Add(last);
  }
}

}  // namespace kav
