// TSQLSampleRecord: the one table of the grid server ("SampleRecord"), with
// a date, a name and a question. A new table is filled from the rows of
// "SampleRecordInit.json" beside the program.
//
// Records are plain values: one instance per thread.
#pragma once

#include <string_view>

#include "orm/Tabrix.h"

namespace kav {

class TSQLSampleRecord : public TSQLRecord {
  KAV_CLASS(TSQLSampleRecord, TSQLRecord, "SampleData")
 public:
  TDateTime TimeD;
  RawUTF8 Name;
  RawUTF8 Question;
  KAV_PUBLISH(TimeD, Name, Question)

  // The default indexes first; then, only when the whole table was just
  // created (FieldName empty), one Add per row of the initial data, in order.
  void InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                       TSQLInitializeTableOptions Options) override;
};

// The name of the initial data file, read from the program's folder.
inline constexpr std::string_view SAMPLE_RECORD_INIT_FILE = "SampleRecordInit.json";

// Adds each row of a JSON result table (either layout; columns matched to
// the fields by name) to Server, in order; a refused row is logged and
// skipped. Returns the number of rows added.
int AddSampleRecordRows(ISQLRestRecordAccess& Server, std::string_view JSON);

}  // namespace kav
