// The call log of interface-based services: one row per logged call in a
// table of TSQLRecordServiceLog (or a class inheriting from it) of another
// REST server, written in batches.
//
// A batch belongs to one factory and one log server; calls of many threads
// append to it under its lock, and the thread that fills it (500 rows, or
// more than a second since the last send) writes it out. A row the log
// server refuses is counted and logged, the others are still written; a
// call never fails because of its log row.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixServiceFactory.h"

namespace kav {

class TSQLRestServer;
class TServiceMethodExecute;
struct TServiceMethod;
class TTextWriter;

class TSQLRecordServiceLog : public TSQLRecord {
  KAV_CLASS(TSQLRecordServiceLog, TSQLRecord, "Tabrix")
 public:
  RawUTF8 Method;  // "Interface.Method"
  Variant Input;   // document object of the inputs
  Variant Output;  // document object of the outputs (or the error)
  int32_t User = 0;
  int32_t Session = 0;
  TModTime Time;
  int32_t MicroSec = 0;  // execution time
  static void Publish(TClassPublisher<TSQLRecordServiceLog>& p);
  // Text compares without regard to case; the documents keep unknown names
  // as null and share their values.
  void AfterPropertiesCreated(TSQLRecordProperties& Props) override;
  // The default indexes, and one on Method and MicroSec together.
  void InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                       TSQLInitializeTableOptions Options) override;
};

// The pending rows of one factory for one log server.
class TServiceLogBatch {
 public:
  // Rows go to table TableIndex of Rest (which must outlive the batch's
  // last send).
  TServiceLogBatch(TSQLRestServer& aRest, int aTableIndex);
  TServiceLogBatch(const TServiceLogBatch&) = delete;
  TServiceLogBatch& operator=(const TServiceLogBatch&) = delete;

  TSQLRestServer& Rest() const { return fRest; }
  int TableIndex() const { return fTableIndex; }
  // Appends a row (a JSON object of the table's fields) and sends the batch
  // when it is due.
  void Append(RawUTF8&& aRow);
  // Sends the pending rows now.
  void Flush();
  size_t Pending() const;
  // Rows the log server refused since the batch was created.
  uint64_t Refused() const;

  // A batch is sent at this many rows, or when this many milliseconds have
  // passed since the last send.
  static constexpr size_t SendRows = 500;
  static constexpr int64_t SendMilliSeconds = 1000;
  // Rows written within one transaction of the log server.
  static constexpr size_t TransactionRows = 10000;

 private:
  void Send(std::vector<RawUTF8>& aRows);

  TSQLRestServer& fRest;
  const int fTableIndex;
  mutable std::mutex fLock;
  std::vector<RawUTF8> fRows;
  int64_t fLastSend;
  uint64_t fRefused = 0;
  std::mutex fSendLock;  // one send at a time, in row order
};

// The log row of one call, written by the call-log interceptor as the call
// goes: the method, its inputs (at smsBefore), its outputs or error, then
// the session, user, time and execution time. The row is strict JSON: each
// value is read back and written again, so a value in an extended form
// cannot break the batch; a value that does not read back is replaced.
class TServiceCallLogRow {
 public:
  TServiceCallLogRow(const TServiceMethod& aMethod, TServiceMethodOptions aOptions);
  ~TServiceCallLogRow();
  void OnStep(TServiceMethodExecute& Sender, TServiceMethodExecuteEventStep Step);
  // {"Method":...,"Input":{...},"Output":{...},"Session":..,"User":..,
  // "Time":..,"MicroSec":..}
  RawUTF8 Finish(uint32_t aSession, int64_t aUser, uint64_t aMicroSec);

 private:
  void WriteArguments(TServiceMethodExecute& Sender, bool aInputs);

  const TServiceMethod& fMethod;
  TServiceMethodOptions fOptions;
  RawUTF8 fInput;   // the members of the Input object, strict JSON
  RawUTF8 fOutput;  // the members of the Output object
  bool fBefore = false;
  bool fEnded = false;
};

}  // namespace kav
