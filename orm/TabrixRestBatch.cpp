// Batches: the "Batch" service and TSQLRestServer::EngineBatchSend, which
// runs many adds, updates and deletes sent in one body.
//
// Each command goes to the engine that serves its table (its static
// storage, its directly reachable virtual-table storage, else the server),
// after the same rights and checks as the single write of the ORM. Runs of
// one verb on one engine are offered to that engine for grouping
// (StartDeferredBatch / InternalBatchStop); every N rows may be wrapped in a
// transaction of each engine written to. The batch runs under the server's
// ORM-write lock, on the calling thread only.
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/KavCase.h"
#include "core/KavFormat.h"
#include "core/KavJSONReader.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixJSONDecoder.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixMonitorText.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestWriteChecks.h"

namespace kav {

namespace {

// How long the batch waits for an engine to open its automatic transaction.
constexpr int TransactionBeginTimeOutMs = 2000;
// The session the batch's automatic transactions belong to.
constexpr uint32_t BatchSession = 1;

enum class TBatchCommand : uint8_t { bcPost, bcPut, bcDelete, bcSimple };

char* SkipBlanks(char* P) {
  while (*P && uint8_t(*P) <= ' ') ++P;
  return P;
}

// The quoted word (any case) followed by "," exactly at P (after blanks):
// P moves past the ",".
bool ReadLeadingName(char*& P, std::string_view Word) {
  char* p = SkipBlanks(P);
  if (*p != '"') return false;
  ++p;
  for (char w : Word) {
    if (*p == 0 || (uint8_t(*p) & 0xDF) != uint8_t(w)) return false;
    ++p;
  }
  if (*p != '"') return false;
  p = SkipBlanks(p + 1);
  if (*p != ',') return false;
  P = p + 1;
  return true;
}

bool ToInt64(const char* Text, size_t Len, int64_t& Value) {
  if (!Text || Len == 0) return false;
  auto [end, ec] = std::from_chars(Text, Text + Len, Value);
  return ec == std::errc() && end == Text + Len;
}

// A nested object ('{') or array ('[') at P as a slice of the buffer; P
// moves to the separator that follows.
bool ReadNested(char*& P, char Open, std::string_view& Value) {
  char* p = SkipBlanks(P);
  if (*p != Open) return false;
  const char* end = SkipJSONNested(p);
  if (!end) return false;
  Value = std::string_view(p, size_t(end - p));
  P = const_cast<char*>(end);
  return true;
}

// The separator after a value: "," (more commands) or "]" (the last one).
bool ReadSeparator(char*& P, char& Separator) {
  char* p = SkipBlanks(P);
  if (*p != ',' && *p != ']') return false;
  Separator = *p;
  P = p + 1;
  return true;
}

// The values of a SIMPLE command, in the order of the table's simple fields,
// as the JSON object a POST would send.
bool SimpleToObject(const TSQLRecordProperties& Props, std::string_view Values, RawUTF8& Object) {
  std::vector<RawUTF8> names;
  names.reserve(Props.SimpleFields.size());
  for (const TSQLPropInfo* f : Props.SimpleFields) names.push_back(f->Name());
  if (CountJSONArrayItems(Values.data() + 1, Values.data() + Values.size()) !=
      int(names.size()))
    return false;
  TJSONObjectDecoder decoder;
  try {
    if (!decoder.Decode(Values, &names, pNonQuoted)) return false;
  } catch (const EParsingException&) {
    return false;
  }
  Object = decoder.EncodeAsJSON();
  return true;
}

// What the batch holds open while it runs, undone in every path: the
// grouping engine and the automatic transactions.
class TBatchRun {
 public:
  TBatchRun(TSQLRestServer& Server, std::vector<int64_t>& Results)
      : fServer(Server), fResults(Results) {}
  TBatchRun(const TBatchRun&) = delete;
  TBatchRun& operator=(const TBatchRun&) = delete;

  TSQLRest* Grouping() const { return fGrouping; }
  int GroupTable() const { return fGroupTable; }
  TSQLURIMethod GroupMethod() const { return fGroupMethod; }

  // Offers the run of Method on Table to Engine.
  void OfferGroup(TSQLRest* Engine, int Table, TSQLURIMethod Method,
                  TSQLRestBatchOptions Options) {
    if (Engine->StartDeferredBatch(Method, Options)) {
      fGrouping = Engine;
      fGroupTable = Table;
      fGroupMethod = Method;
    }
  }
  // A delete the grouping engine collected: its references are made coherent
  // once the group is written.
  void DeferCoherency(int Table, TID ID, size_t ResultIndex) {
    fDeferredDeletes.push_back({Table, ID, ResultIndex});
  }
  // Writes the group; the deletes it held then get their references cleared
  // (a delete whose coherency fails answers 304).
  void StopGroup() {
    if (!fGrouping) return;
    TSQLRest* engine = fGrouping;
    fGrouping = nullptr;
    fGroupTable = -1;
    fGroupMethod = mNone;
    std::vector<TDeferredDelete> deletes;
    deletes.swap(fDeferredDeletes);
    engine->InternalBatchStop();
    for (const TDeferredDelete& d : deletes)
      if (!fServer.AfterDeleteForceCoherency(d.Table, d.ID)) fResults[d.ResultIndex] = 304;
  }

  // Automatic transactions.
  bool HasTransactions() const { return !fTransactions.empty(); }
  void BeginTransaction(TSQLRest* Engine, int Table) {
    for (TSQLRest* e : fTransactions)
      if (e == Engine) return;
    const auto start = std::chrono::steady_clock::now();
    while (!Engine->TransactionBegin(Table, BatchSession)) {
      if (std::chrono::steady_clock::now() - start >=
          std::chrono::milliseconds(TransactionBeginTimeOutMs))
        throw EORMException(FormatUTF8("%.EngineBatchSend: %.TransactionBegin timeout",
                                       {fServer.ClassName(), Engine->ClassName()}));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fTransactions.push_back(Engine);
  }
  void CommitTransactions() {
    StopGroup();
    // Forgotten first: an engine whose commit fails is rolled back, the
    // ones committed before it are not touched again.
    while (!fTransactions.empty()) {
      TSQLRest* e = fTransactions.front();
      fTransactions.erase(fTransactions.begin());
      try {
        e->Commit(BatchSession, true);
      } catch (...) {
        e->RollBack(BatchSession);
        throw;
      }
    }
  }
  // After an error: the group is written (inside the transactions, so that
  // the rollback takes it back), then every open transaction rolled back.
  void Abort() {
    try {
      StopGroup();
    } catch (...) {
      // the batch fails with its first error
    }
    if (fTransactions.empty()) return;
    for (TSQLRest* e : fTransactions) e->RollBack(BatchSession);
    fTransactions.clear();
    if (fServer.LogEnabled(rllServer))
      fServer.LogLine(rllServer, "PARTIAL rollback of latest auto-committed transaction");
  }

 private:
  struct TDeferredDelete {
    int Table;
    TID ID;
    size_t ResultIndex;
  };
  TSQLRestServer& fServer;
  std::vector<int64_t>& fResults;
  TSQLRest* fGrouping = nullptr;
  int fGroupTable = -1;
  TSQLURIMethod fGroupMethod = mNone;
  std::vector<TDeferredDelete> fDeferredDeletes;
  std::vector<TSQLRest*> fTransactions;
};

}  // namespace

uint32_t TSQLRestServer::EngineBatchSend(int TableIndex, std::string_view Data,
                                         std::vector<int64_t>& Results,
                                         TSQLRestServerURIContext* Ctxt, size_t* AddCount) {
  const std::string_view uriTable =
      TableIndex >= 0 && TableIndex < fModel->TablesCount() ? fModel->TableName(TableIndex)
                                                            : std::string_view();
  if (LogEnabled(rllServer))
    LogLine(rllServer,
            FormatUTF8("EngineBatchSend % inlen=%", {uriTable, int64_t(Data.size())}));
  if (Data.empty())
    throw EORMException(FormatUTF8("%.EngineBatchSend(%,\"\")", {ClassName(), uriTable}));
  // Parsed in a private copy: strings are unescaped in place.
  RawUTF8 buffer(Data);
  char* P = buffer.data();
  if (!uriTable.empty()) {
    P = SkipBlanks(P);
    if (*P != '{') throw EORMException(FormatUTF8("%.EngineBatchSend: Missing {", {ClassName()}));
    ++P;
    size_t len = 0;
    const char* name = ReadJSONName(P, &len);
    if (!name || !P || !SameIdentifier(std::string_view(name, len), uriTable))
      throw EORMException(FormatUTF8("%.EngineBatchSend(%): Wrong \"Table\":\"%\"",
                                     {ClassName(), uriTable, name ? name : ""}));
  }
  P = SkipBlanks(P);
  if (*P != '[') throw EORMException(FormatUTF8("%.EngineBatchSend: Missing [", {ClassName()}));
  if (!uriTable.empty()) {
    // The object's closing "}" is checked before any command runs: a body
    // cut short is refused whole, not after its first commands were written.
    if (const char* after = SkipJSONNested(P)) {
      while (*after && uint8_t(*after) <= ' ') ++after;
      if (*after == 0)
        throw EORMException(FormatUTF8("%.EngineBatchSend: % Truncated", {ClassName(), uriTable}));
      if (*after != '}')
        throw EORMException(FormatUTF8("%.EngineBatchSend(%): Missing }", {ClassName(), uriTable}));
    }
  }
  ++P;
  int64_t rowsPerTransaction = 0;
  TSQLRestBatchOptions options;
  auto leadingNumber = [&](int64_t& Value) {
    char* next = nullptr;
    bool wasString = false;
    char separator = 0;
    size_t len = 0;
    const char* text = ReadJSONValue(P, next, &wasString, &separator, &len);
    if (!text || wasString || separator != ',' || !ToInt64(text, len, Value) || Value < 0)
      throw EORMException(FormatUTF8("%.EngineBatchSend: Missing CMD", {ClassName()}));
    P = next;
  };
  if (ReadLeadingName(P, "AUTOMATICTRANSACTIONPERROW")) leadingNumber(rowsPerTransaction);
  if (ReadLeadingName(P, "OPTIONS")) {
    int64_t bits = 0;
    leadingNumber(bits);
    options = TSQLRestBatchOptions::FromMask(uint64_t(bits));
  }

  const TSQLModel* model = dynamic_cast<const TSQLModel*>(fModel);
  const uint32_t callerSession = Ctxt ? Ctxt->Session.ID : 0;
  // The caller's own open transaction takes the rows: none is opened for it.
  const bool inCallerTransaction =
      callerSession > 0 && TransactionActiveSession() == callerSession;
  size_t count = 0, adds = 0, updates = 0, deletes = 0;
  int64_t rowsInTransaction = 0;
  bool single = false;
  std::unique_lock lock(AcquireExecution(execORMWrite).Lock);
  TBatchRun run(*this, Results);
  // The context's table is pointed at each command's row for the checks,
  // and given back at the end.
  std::optional<TSQLRestServerURIContext::TTable> savedTable;
  if (Ctxt) savedTable = Ctxt->Table;
  auto summary = [&] {
    if (LogEnabled(rllServer))
      LogLine(rllServer,
              FormatUTF8("EngineBatchSend json=% add=% update=% delete=% %%",
                         {ByteSizeText(Data.size()), int64_t(adds), int64_t(updates),
                          int64_t(deletes), uriTable.empty() ? "" : "@", uriTable}));
  };
  try {
    char separator = ',';
    while (separator == ',') {
      // the command
      P = SkipBlanks(P);
      char* next = nullptr;
      bool wasString = false;
      char end = 0;
      size_t len = 0;
      const char* word = *P == '"' ? ReadJSONValue(P, next, &wasString, &end, &len) : nullptr;
      if (!word || !wasString || end != ',')
        throw EORMException(FormatUTF8("%.EngineBatchSend: Missing CMD", {ClassName()}));
      P = next;
      std::string_view command(word, len);
      int table = TableIndex;
      if (const size_t at = command.find('@'); at != std::string_view::npos) {
        const std::string_view name = command.substr(at + 1);
        table = fModel->GetTableIndex(name);
        if (table < 0)
          throw EORMException(FormatUTF8("%.EngineBatchSend: Unknown %", {ClassName(), name}));
        command = command.substr(0, at);
      } else if (table < 0) {
        throw EORMException(
            FormatUTF8("%.EngineBatchSend: \"..@Table\" expected", {ClassName()}));
      }
      TBatchCommand kind;
      if (StartsWithUpper(command, "POST"))
        kind = TBatchCommand::bcPost;
      else if (StartsWithUpper(command, "PUT"))
        kind = TBatchCommand::bcPut;
      else if (StartsWithUpper(command, "DELETE"))
        kind = TBatchCommand::bcDelete;
      else if (StartsWithUpper(command, "SIMPLE"))
        kind = TBatchCommand::bcSimple;
      else
        throw EORMException(
            FormatUTF8("%.EngineBatchSend: Unknown \"%\" method", {ClassName(), command}));
      const std::string_view tableName = fModel->TableName(table);
      const TSQLRecordProperties* props =
          fModel->TableProps(table) ? &fModel->TableProps(table)->Props : nullptr;

      // the value
      std::string_view value;
      RawUTF8 body;
      TID id(0);
      auto wrong = [&](std::string_view What) {
        return EORMException(FormatUTF8("%.EngineBatchSend: Wrong %", {ClassName(), What}));
      };
      switch (kind) {
        case TBatchCommand::bcPost:
          if (!ReadNested(P, '{', value) || !ReadSeparator(P, separator)) throw wrong("POST");
          body.assign(value);
          ReadLeadingID(body, id);
          break;
        case TBatchCommand::bcPut:
          if (!ReadNested(P, '{', value) || !ReadSeparator(P, separator) ||
              !ReadLeadingID(value, id) || int64_t(id) <= 0)
            throw wrong("PUT");
          body.assign(value);
          break;
        case TBatchCommand::bcDelete: {
          int64_t v = 0;
          const char* text = ReadJSONValue(P, next, &wasString, &separator, &len);
          if (!text || wasString || !ToInt64(text, len, v) || v <= 0 ||
              (separator != ',' && separator != ']'))
            throw wrong("DELETE");
          P = next ? next : P + len;
          id = TID(v);
          break;
        }
        case TBatchCommand::bcSimple:
          if (!ReadNested(P, '[', value) || !ReadSeparator(P, separator) || !props ||
              !SimpleToObject(*props, value, body))
            throw wrong("SIMPLE");
          break;
      }
      const bool add = kind == TBatchCommand::bcPost || kind == TBatchCommand::bcSimple;
      const TSQLURIMethod method =
          add ? mPOST : kind == TBatchCommand::bcPut ? mPUT : mDELETE;
      static constexpr std::string_view verbs[4] = {"POST/Add", "PUT/Update", "DELETE",
                                                    "SIMPLE/Add"};
      static constexpr std::string_view refused[4] = {"POST", "PUT", "DELETE", "SIMPLE/Add"};
      const std::string_view verb = verbs[int(kind)];

      // rights and checks, as for the single write
      if (Ctxt) {
        Ctxt->SetTableFromIndex(table);
        Ctxt->Table.ID = id;
        using restdetail::TWriteRight;
        TWriteRight right = restdetail::WriteRightOf(*Ctxt, method);
        // Replacing a row, or adding under an ID the client chose while
        // replacing is on, is an update: it needs the PUT right too.
        if (add && right != TWriteRight::wrRefused && options.Contains(boInsertOrReplace) &&
            restdetail::WriteRightOf(*Ctxt, mPUT) != TWriteRight::wrGranted)
          right = TWriteRight::wrRefused;
        if (right == TWriteRight::wrRefused)
          throw EORMException(FormatUTF8("%.EngineBatchSend: % not allowed on %",
                                         {ClassName(), verb, tableName}));
        if (props && kind != TBatchCommand::bcDelete) {
          RawUTF8 error;
          uint32_t status = 400;
          if (!restdetail::PrepareWriteBody(*Ctxt, *props, add ? seAdd : seUpdate,
                                            right == TWriteRight::wrOwnUserOnly, body, error,
                                            status))
            throw EORMException(FormatUTF8("%.EngineBatchSend: % impossible: %",
                                           {ClassName(), refused[int(kind)], error}));
        }
      }
      RawUTF8 veto;
      if (!RecordCanBeUpdated(table, id, add ? seAdd : method == mPUT ? seUpdate : seDelete,
                              &veto) ||
          (add && int64_t(id) > 0 && options.Contains(boInsertOrReplace) &&
           !RecordCanBeUpdated(table, id, seUpdate, &veto))) {
        if (kind == TBatchCommand::bcDelete)
          throw EORMException(
              FormatUTF8("%.EngineBatchSend: DELETE impossible: \"%\"", {ClassName(), veto}));
        throw EORMException(FormatUTF8("%.EngineBatchSend: % impossible: %",
                                       {ClassName(), refused[int(kind)], veto}));
      }

      // the serving engine
      TSQLRest* engine = GetStaticStorage(table);
      if (!engine && fStaticVirtualTableDirect) engine = GetVirtualStorage(table);
      const bool hasStatic = engine != nullptr;
      if (!engine) engine = this;
      if (count == 0 && separator == ']') single = true;
      if (!single) {
        if (rowsPerTransaction > 0) {
          if (rowsInTransaction >= rowsPerTransaction) {
            run.CommitTransactions();
            rowsInTransaction = 0;
          }
          ++rowsInTransaction;
          if (!(engine == this && inCallerTransaction)) run.BeginTransaction(engine, table);
        }
        if (run.Grouping() && (run.GroupTable() != table || run.GroupMethod() != method))
          run.StopGroup();
        if (run.Grouping() != engine) {
          if (!run.Grouping() || hasStatic) run.OfferGroup(engine, table, method, options);
        }
      }

      // run
      if (count == Results.size()) Results.resize(count + count / 8 + 256);
      int64_t& result = Results[count];
      result = 304;
      ISQLRestRecordCache* cache = fRecordCache.get();
      switch (method) {
        case mPOST: {
          const TID added = engine == this ? EngineAdd(table, body)
                                           : engine->EngineAdd(table, body);
          result = added.Value > 0 ? added.Value : 0;
          // The body may lack fields that got defaults: the next read fills the cache.
          if (cache && added.Value > 0) cache->NotifyDeletion(table, added);
          ++adds;
          break;
        }
        case mPUT:
          if (engine->EngineModify(table, id, body)) {
            result = 200;
            if (cache) cache->NotifyDeletion(table, id);
          }
          ++updates;
          break;
        default:
          if (engine->EngineDelete(table, id)) {
            if (cache) cache->NotifyDeletion(table, id);
            if (run.Grouping() == engine) {
              result = 200;
              run.DeferCoherency(table, id, count);
            } else if (AfterDeleteForceCoherency(table, id)) {
              result = 200;
            }
          }
          ++deletes;
          break;
      }
      ++count;
    }
    if (rowsInTransaction > 0) run.CommitTransactions();
    run.StopGroup();
    if (!uriTable.empty()) {
      P = SkipBlanks(P);
      if (*P == 0)
        throw EORMException(FormatUTF8("%.EngineBatchSend: % Truncated", {ClassName(), uriTable}));
      if (*P != '}')
        throw EORMException(FormatUTF8("%.EngineBatchSend(%): Missing }", {ClassName(), uriTable}));
    }
  } catch (...) {
    run.Abort();
    if (Ctxt) Ctxt->Table = *savedTable;
    lock.unlock();
    summary();
    throw;
  }
  if (Ctxt) Ctxt->Table = *savedTable;
  lock.unlock();
  summary();
  Results.resize(count);
  if (count) {
    InternalState.fetch_add(1, std::memory_order_relaxed);
    Stats().NotifyORM(mPOST);
  }
  if (AddCount) *AddCount = adds;
  return 200;
}

void TSQLRestServer::Batch(TSQLRestServerURIContext& Ctxt) {
  if (Ctxt.Method != mPOST && Ctxt.Method != mPUT) {
    Ctxt.Error("PUT/POST only", 400);
    return;
  }
  std::vector<int64_t> results;
  size_t adds = 0;
  try {
    EngineBatchSend(Ctxt.Table.Index, Ctxt.Call->InBody, results, &Ctxt, &adds);
  } catch (const std::exception& e) {
    Ctxt.Error(&e, "did break % BATCH process",
               {Ctxt.Table.Class ? std::string_view(Ctxt.Table.Class->Name) : std::string_view()}, 500);
    return;
  }
  // ["OK"] stands for "every command done" only when no add is among them:
  // an add answers its new ID, which may happen to be 200.
  bool allOK = adds == 0;
  for (size_t i = 0; allOK && i < results.size(); ++i) allOK = results[i] == 200;
  if (allOK) {
    Ctxt.Returns("[\"OK\"]");
    return;
  }
  auto W = TTextWriter::CreateOwnedStream(results.size() * 8 + 16);
  W->Add('[');
  for (int64_t r : results) {
    W->Add(r);
    W->Add(',');
  }
  W->CancelLastComma();
  W->Add(']');
  Ctxt.Returns(W->Text());
}

}  // namespace kav
