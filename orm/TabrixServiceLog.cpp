/*
 * Builds one JSON row for each logged service call and writes the rows to a table of a REST
 * server. TServiceCallLogRow collects the arguments and the outcome through OnStep, and Finish
 * joins them into the row text, so it must come after the last step. Append queues that text and,
 * once the batch is due, hands the whole queue to Send. One lock covers the queue and the counters
 * for moments only; another covers the slow writing, so calls can go on queuing meanwhile.
 */
#include "orm/TabrixServiceLog.h"

#include "core/KavClock.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"
#include "core/KavTextWriter.h"
#include "log/KavLog.h"
#include "orm/TabrixPropInfoRTTI.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixServiceExecution.h"

namespace kav {

void TSQLRecordServiceLog::Publish(TClassPublisher<TSQLRecordServiceLog>& p) {
  // Finish writes these same names as the members of its row, so a field renamed here must be
  // renamed there too.
  p.Field("Method", &Self::Method);
  p.Field("Input", &Self::Input);
  p.Field("Output", &Self::Output);
  p.Field("User", &Self::User);
  p.Field("Session", &Self::Session);
  p.Field("Time", &Self::Time);
  p.Field("MicroSec", &Self::MicroSec);
}

void TSQLRecordServiceLog::AfterPropertiesCreated(TSQLRecordProperties& Props) {
  Props.SetCustomCollationForAll(sftUTF8Text, "NOCASE");
  for (const auto& f : Props.Fields().List())
    if (auto* v = dynamic_cast<TSQLPropInfoRTTIVariant*>(f.get())) {
      TDocVariantOptions options = v->DocVariantOptions();
      options.Include(dvoReturnNullForUnknownProperty);
      options.Include(dvoValueCopiedByReference);
      v->SetDocVariantOptions(options);
    }
}

void TSQLRecordServiceLog::InitializeTable(ISQLRestRecordAccess& Server, std::string_view FieldName,
                                           TSQLInitializeTableOptions Options) {
  TSQLRecord::InitializeTable(Server, FieldName, Options);
  // A call for a single field leaves this index alone. With Method first, it serves a search for
  // one method ordered by execution time.
  if (FieldName.empty()) Server.CreateSQLIndex(ClassInfo(), {"Method", "MicroSec"}, false);
}

// ---------------------------------------------------------------------------
// TServiceLogBatch

TServiceLogBatch::TServiceLogBatch(TSQLRestServer& aRest, int aTableIndex)
    : fRest(aRest), fTableIndex(aTableIndex), fLastSend(GetTickCount64()) {}

void TServiceLogBatch::Append(RawUTF8&& aRow) {
  std::vector<RawUTF8> due;
  {
    std::lock_guard lock(fLock);
    fRows.push_back(std::move(aRow));
    const int64_t now = GetTickCount64();
    // The time is checked only when a row arrives, so a lone row stays queued until a later Append
    // or a Flush. Exactly 1000 ms still waits: after a send at 5000, a row at 6000 is kept and one
    // at 6001 sends both.
    if (fRows.size() < SendRows && now - fLastSend <= SendMilliSeconds) return;
    fLastSend = now;
    // The swap empties the queue under the lock, so a row goes to one sender only and Send can run
    // with fLock released.
    due.swap(fRows);
  }
  Send(due);
}

void TServiceLogBatch::Flush() {
  std::vector<RawUTF8> due;
  {
    std::lock_guard lock(fLock);
    fLastSend = GetTickCount64();
    due.swap(fRows);
  }
  Send(due);
}

size_t TServiceLogBatch::Pending() const {
  std::lock_guard lock(fLock);
  return fRows.size();
}

uint64_t TServiceLogBatch::Refused() const {
  std::lock_guard lock(fLock);
  return fRefused;
}

void TServiceLogBatch::Send(std::vector<RawUTF8>& aRows) {
  if (aRows.empty()) return;
  std::lock_guard send(fSendLock);
  uint64_t refused = 0;
  RawUTF8 error;
  // Each row is written on its own: a row the log server refuses loses only
  // itself. The rows share transactions of the log server when it has none
  // open (session 1: no session of a client).
  size_t i = 0;
  while (i < aRows.size()) {
    // Append swaps the queue out when it reaches 500 rows, so with the present constants the outer
    // loop runs once; a larger batch would be cut into slices of 10000.
    const size_t last = std::min(aRows.size(), i + TransactionRows);
    bool transaction = false;
    try {
      transaction = fRest.TransactionBegin(fTableIndex, 1);
    } catch (const std::exception& e) {
      error = e.what();
    }
    for (; i < last; ++i) {
      try {
        // A result of zero or less counts as a refusal just like an exception, but leaves no error
        // text.
        if (int64_t(fRest.EngineAdd(fTableIndex, aRows[i])) <= 0) ++refused;
      } catch (const std::exception& e) {
        ++refused;
        error = e.what();
      }
    }
    if (transaction) {
      try {
        fRest.Commit(1, false);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
  }
  if (refused) {
    {
      // fLock is taken here inside fSendLock. Append and Flush release fLock before they call
      // Send, so the two locks are not taken in the opposite order, which could deadlock.
      std::lock_guard lock(fLock);
      fRefused += refused;
    }
    TSQLLog::Add()->Log(sllError, "%.SetServiceLog: % of % rows refused by % %", fRest.ClassName(),
                        refused, aRows.size(), fRest.Model().TableName(fTableIndex), error);
  }
}

// ---------------------------------------------------------------------------
// TServiceCallLogRow

namespace {

// The object text read back and written again as strict JSON; Fallback when
// it does not read.
RawUTF8 StrictObject(std::string_view aObject, std::string_view aFallback) {
  TDocVariantData doc;
  // An array is replaced too, even if it reads well, because Input and Output must hold objects.
  if (!doc.InitJSON(aObject) || doc.Kind() != dvObject) return RawUTF8(aFallback);
  return doc.ToJSON();
}

RawUTF8 MessageObject(std::string_view aName, std::string_view aMessage) {
  auto W = TTextWriter::CreateOwnedStream(128 + aMessage.size());
  W->AddShort("{\"");
  W->AddJSONEscape(aName);
  W->AddShort("\":\"");
  W->AddJSONEscape(aMessage);
  W->AddShort("\"}");
  return W->Text();
}

}  // namespace

TServiceCallLogRow::TServiceCallLogRow(const TServiceMethod& aMethod,
                                       TServiceMethodOptions aOptions)
    : fMethod(aMethod), fOptions(aOptions) {}

TServiceCallLogRow::~TServiceCallLogRow() = default;

void TServiceCallLogRow::WriteArguments(TServiceMethodExecute& Sender, bool aInputs) {
  auto W = TJSONSerializer::CreateOwnedStream(512);
  W->SetCustomOptions(W->CustomOptions() | twoForceJSONStandard);
  W->Add('{');
  // Args and Values() share one index, and entry 0 is left out of the log. An argument that is
  // both input and output appears in both objects; interface arguments appear in neither.
  for (size_t a = 1; a < fMethod.Args.size(); ++a) {
    const TServiceMethodArgument& arg = fMethod.Args[a];
    if ((aInputs ? !arg.IsInput() : !arg.IsOutput()) || arg.ValueType == smvInterface) continue;
    W->AddPropName(arg.ParamName);
    arg.AddJSON(*W, Sender.Values()[a]);
  }
  W->CancelLastComma();
  W->Add('}');
  (aInputs ? fInput : fOutput) =
      StrictObject(W->Text(), aInputs ? "{\"Failed\":\"Input not readable as JSON\"}"
                                      : "{\"Failed\":\"Output not readable as JSON\"}");
}

void TServiceCallLogRow::OnStep(TServiceMethodExecute& Sender,
                                TServiceMethodExecuteEventStep Step) {
  switch (Step) {
    case smsBefore:
      if (fBefore) return;  // one row per call, for the first instance
      fBefore = true;
      if (fOptions.Contains(optNoLogInput))
        fInput = "{\"optNoLogInput\":true}";
      else
        WriteArguments(Sender, true);
      break;
    case smsAfter:
      // smsAfter and smsError share fEnded, so the first outcome reported is kept and later ones
      // are ignored.
      if (fEnded) return;
      fEnded = true;
      if (fOptions.Contains(optNoLogOutput))
        fOutput = "{\"optNoLogOutput\":true}";
      else
        WriteArguments(Sender, false);
      break;
    case smsError:
      if (fEnded) return;
      fEnded = true;
      try {
        // Rethrowing lets the catch clauses below get at the exception's class and message; the
        // next line is reached only when none was stored.
        if (Sender.LastException) std::rethrow_exception(Sender.LastException);
        fOutput = MessageObject("Exception", "");
      } catch (const std::exception& e) {
        fOutput = MessageObject(ExceptionClassName(e), e.what());
      } catch (...) {
        fOutput = MessageObject("Exception", "unknown");
      }
      break;
    default:
      break;
  }
}

RawUTF8 TServiceCallLogRow::Finish(uint32_t aSession, int64_t aUser, uint64_t aMicroSec) {
  if (!fEnded) fOutput = "{\"Failed\":\"Probably due to wrong input\"}";
  auto W = TTextWriter::CreateOwnedStream(256 + fInput.size() + fOutput.size());
  W->AddShort("{\"Method\":\"");
  W->AddJSONEscape(fMethod.InterfaceDotMethodName);
  W->AddShort("\",\"Input\":");
  W->AddString(fInput.empty() ? RawUTF8("{}") : fInput);
  W->AddShort(",\"Output\":");
  W->AddString(fOutput);
  // MicroSec is a signed 32-bit field, so longer times are capped: a call of one hour, 3600000000
  // microseconds, is stored as 2147483647.
  W->AddString(FormatUTF8(",\"Session\":%,\"User\":%,\"Time\":%,\"MicroSec\":%}",
                          {aSession, aUser, TimeLogNowUTC().Value,
                           uint64_t(std::min<uint64_t>(aMicroSec, INT32_MAX))}));
  return W->Text();
}

}  // namespace kav
