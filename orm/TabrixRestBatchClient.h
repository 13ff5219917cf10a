// TSQLRestBatch: the client side of a batch. Records to add, update or
// delete are written one after the other into the batch text the "Batch"
// service reads (on a table URI, or naming each command's table), sent in
// one request, and the answer read back as one result per command: the new
// ID of an add (0 when it failed), 200 for an update or delete done, 304 for
// one not done.
//
// One thread at a time; the model must outlive the batch.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"
#include "orm/TabrixJSONDecoder.h"
#include "orm/TabrixRecord.h"

namespace kav {

class TSQLModel;

// Sends a batch: Method ("POST"), the URI below the root ("Batch",
// "Table/Batch") and the body; answers the HTTP status and the body.
using TSQLRestBatchTransport =
    std::function<int(std::string_view URI, std::string_view Body, RawUTF8& Answer)>;

class TSQLRestBatch {
 public:
  // Table: every command is for that table (sent to "Table/Batch"), or
  // nullptr: each command names its own. Every AutomaticTransactionPerRow
  // rows (0: none) the server commits; Options go to the storages.
  explicit TSQLRestBatch(const TSQLModel& aModel, const TClassInfo* aTable = nullptr,
                         int aAutomaticTransactionPerRow = 0, TSQLRestBatchOptions aOptions = {});
  TSQLRestBatch(const TSQLRestBatch&) = delete;
  TSQLRestBatch& operator=(const TSQLRestBatch&) = delete;

  // Each answers the index of the command in the batch, or -1 when the
  // record's table is not in the model or not the batch's table (and, for
  // Update and Delete, when the ID is not above 0). Add sends the simple
  // fields (Fields when not empty), with the ID when ForceID.
  int Add(const TSQLRecord& Value, bool ForceID = false, TSQLFieldBits Fields = {});
  int Update(const TSQLRecord& Value, TSQLFieldBits Fields = {});
  int Delete(const TClassInfo& Table, TID ID);
  int Count() const { return fCount; }

  // "Batch" or "Table/Batch", and the body to send there.
  RawUTF8 URI() const;
  RawUTF8 Body() const;
  // Sends the batch and reads one result per command; the HTTP status
  // (200 when every result was read, else the status, or 0 for an answer
  // that is not one result per command). The batch is emptied.
  int Send(const TSQLRestBatchTransport& Transport, std::vector<int64_t>& Results);
  // ["OK"] (every command done) or an array of Count integers.
  static bool ParseResults(std::string_view Answer, size_t Count, std::vector<int64_t>& Results);
  // Empties the batch for new commands.
  void Reset();

 private:
  // The command word, "@Table" when the batch has no table of its own.
  bool StartCommand(std::string_view Verb, const TClassInfo& Table);

  const TSQLModel& fModel;
  const TClassInfo* fTable;
  int fAutomaticTransactionPerRow;
  TSQLRestBatchOptions fOptions;
  int fCount = 0;
  RawUTF8 fCommands;  // the commands written so far, each followed by ","
};

}  // namespace kav
