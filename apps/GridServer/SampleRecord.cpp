#include "SampleRecord.h"

#include <memory>

#include "core/KavStream.h"
#include "log/KavLog.h"
#include "orm/TabrixTable.h"
#include "apps/Common/ProgramFiles.h"

namespace kav {

int AddSampleRecordRows(ISQLRestRecordAccess& Server, std::string_view JSON) {
  if (JSON.empty()) return 0;
  std::unique_ptr<TSQLTableJSON> table =
      TSQLTableJSON::CreateFromTables({&TSQLSampleRecord::StaticClassInfo()}, {}, JSON);
  if (!table || !table->ParsedOK()) {
    TSQLLog::Add()->Log(sllWarning, "%: not a JSON result table, no row added",
                        SAMPLE_RECORD_INIT_FILE);
    return 0;
  }
  TSQLSampleRecord rec;
  if (!rec.FillPrepare(*table, ctnNoCheck)) return 0;
  int added = 0;
  for (int row = 1; row <= table->RowCount(); row++) {
    rec.FillRow(row);
    rec.SetID(TID(0));  // the server numbers the rows in their order
    if (int64_t(Server.AddRecord(rec)) > 0)
      added++;
    else
      TSQLLog::Add()->Log(sllWarning, "%: row % refused, skipped", SAMPLE_RECORD_INIT_FILE, row);
  }
  rec.FillClose();
  return added;
}

void TSQLSampleRecord::InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                                       TSQLInitializeTableOptions Options) {
  TSQLRecord::InitializeTable(Server, FieldName, Options);
  if (!FieldName.empty()) return;  // a column was added to an existing table
  // A missing or unreadable file reads as the empty text: the table stays empty.
  const RawByteString json = StringFromFile(ProgramFolder() + RawUTF8(SAMPLE_RECORD_INIT_FILE));
  AddSampleRecordRows(Server, json);
}

}  // namespace kav
