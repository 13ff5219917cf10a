// TJSONWriter: writes tabular results in the two JSON layouts of the ORM.
//
// Expanded:     [{"a":1,"b":"x"},{"a":2,"b":"y"}]
// Non-expanded: {"fieldCount":2,"values":["a","b",1,"x",2,"y"],"rowCount":2}
//               (with a row count known in advance, "rowCount" comes before
//               "values").
// Column names are put in ColNames before AddColumns; they are JSON-escaped
// in both layouts. Producers then write the values themselves: in expanded
// layout "{" + ColNames[i] + value per column, separated by ",", then "},";
// in non-expanded layout each value followed by ",". EndJSONObject closes the
// result. Like every writer, one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KavTextWriter.h"

namespace kav {

class TJSONWriter : public TTextWriter {
 public:
  // Writes into aStream with an 8192-byte buffer, or into an owned in-memory
  // stream with a 4096-byte buffer when aStream is null. aFields are the
  // field indexes being written; aWithID tells that the first column is the
  // row ID.
  TJSONWriter(TStream* aStream, bool aExpand, bool aWithID, std::vector<uint16_t> aFields = {});
  TJSONWriter(TStream* aStream, size_t aBufSize, bool aExpand, bool aWithID,
              std::vector<uint16_t> aFields = {});

  // Expanded layout: turns each column name into its '"name":' prefix.
  // Non-expanded layout: writes {"fieldCount":N[,"rowCount":K],"values":[
  // followed by each column name and ",". aKnownRowsCount > 0 is a count
  // known in advance.
  void AddColumns(int64_t aKnownRowsCount = 0);
  // Changes the fields written by an expanded writer; raises EKavException
  // on a non-expanded one.
  void ChangeExpandedFields(bool aWithID, std::vector<uint16_t> aFields);
  // Cancels a trailing ",", writes "]", then in non-expanded layout the row
  // count unless it was given to AddColumns and "}", then a line feed and
  // FlushFinal.
  void EndJSONObject(int64_t aKnownRowsCount, int64_t aRowsCount, bool aFlushFinal = true);
  // Discards everything and writes the empty result: "[]" + LF expanded,
  // {"FieldCount":0} non-expanded.
  void CancelAllVoid();
  // A result without rows that still carries its column names: an expanded
  // writer switches to the non-expanded layout for it, giving
  // {"fieldCount":2,"values":["a","b"],"rowCount":0} + LF.
  void AddNoRowResult(bool aFlushFinal = true);
  // Non-expanded layout into an in-memory stream: removes the first row of
  // values written after the column names.
  void TrimFirstRow();

  // Writes the prefix of column aCol (expanded layout, after AddColumns).
  void AddColumnName(size_t aCol) { AddString(ColNames[aCol]); }

  std::string_view ClassName() const override { return "TJSONWriter"; }
  bool Expand() const { return fExpand; }
  bool WithID() const { return fWithID; }
  const std::vector<uint16_t>& Fields() const { return fFields; }
  int64_t StartDataPosition() const { return fStartDataPosition; }

  // One entry per column; after AddColumns in expanded layout, its prefix.
  std::vector<RawUTF8> ColNames;

 protected:
  void AddColumnsNonExpanded(int64_t aKnownRowsCount);

  bool fExpand;
  bool fWithID;
  std::vector<uint16_t> fFields;
  // The column names as given, kept once ColNames hold prefixes.
  std::vector<RawUTF8> fColumnNames;
  int64_t fStartDataPosition = 0;
  bool fRowCountWritten = false;
};

}  // namespace kav
