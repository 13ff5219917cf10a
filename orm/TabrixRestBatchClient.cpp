// The client side of a batch: the batch text and the results.
#include "orm/TabrixRestBatchClient.h"

#include <charconv>

#include "core/KavFormat.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixRestText.h"

namespace kav {

// Builds the text of a batch command by command, sends it in one call, and turns the answer back
// into one result per command. Add, Update and Delete append to a shared command text and return
// the command's position, which is also the index of its result after Send. Body wraps that text
// in the array, and the outer object when the batch is bound to one table, that EngineBatchSend
// parses. Send empties the batch, so positions start again at 0.
TSQLRestBatch::TSQLRestBatch(const TSQLModel& aModel, const TClassInfo* aTable,
                             int aAutomaticTransactionPerRow, TSQLRestBatchOptions aOptions)
    : fModel(aModel),
      fTable(aTable),
      fAutomaticTransactionPerRow(aAutomaticTransactionPerRow < 0 ? 0 : aAutomaticTransactionPerRow),
      fOptions(aOptions) {}

// Both refusals come before the first append, so a false return leaves the command text intact. A
// batch without a table writes "POST@Name"; one bound to a table writes the bare verb and accepts
// that class alone.
bool TSQLRestBatch::StartCommand(std::string_view Verb, const TClassInfo& Table) {
  const int index = fModel.GetTableIndex(Table);
  if (index < 0 || (fTable && fTable != &Table)) return false;
  fCommands += '"';
  fCommands += Verb;
  if (!fTable) {
    fCommands += '@';
    fCommands += fModel.TableName(index);
  }
  fCommands += "\",";
  return true;
}

int TSQLRestBatch::Add(const TSQLRecord& Value, bool ForceID, TSQLFieldBits Fields) {
  if (!StartCommand("POST", Value.ClassInfo())) return -1;
  if (Fields.IsEmpty()) Fields = Value.RecordProps().SimpleFieldsBits[soInsert];
  RawUTF8 json = Value.GetJSONValues(true, ForceID && Value.ID().Value > 0, Fields);
  fCommands += json.empty() ? RawUTF8("{}") : json;
  fCommands += ',';
  return fCount++;
}

int TSQLRestBatch::Update(const TSQLRecord& Value, TSQLFieldBits Fields) {
  if (Value.ID().Value <= 0) return -1;
  if (!StartCommand("PUT", Value.ClassInfo())) return -1;
  if (Fields.IsEmpty()) Fields = Value.RecordProps().SimpleFieldsBits[soUpdate];
  // The ID first, as the server reads it.
  fCommands += Value.GetJSONValues(true, true, Fields);
  fCommands += ',';
  return fCount++;
}

int TSQLRestBatch::Delete(const TClassInfo& Table, TID ID) {
  if (ID.Value <= 0) return -1;
  if (!StartCommand("DELETE", Table)) return -1;
  fCommands += std::to_string(ID.Value);
  fCommands += ',';
  return fCount++;
}

RawUTF8 TSQLRestBatch::URI() const {
  if (!fTable) return "Batch";
  return RawUTF8(fModel.TableName(fModel.GetTableIndex(*fTable))) + "/Batch";
}

RawUTF8 TSQLRestBatch::Body() const {
  RawUTF8 body;
  body.reserve(fCommands.size() + 96);
  if (fTable) {
    body += "{\"";
    body += fModel.TableName(fModel.GetTableIndex(*fTable));
    body += "\":";
  }
  body += '[';
  // The order matters: the server looks for this setting first and OPTIONS second, and would take
  // a setting out of place for a command.
  if (fAutomaticTransactionPerRow > 0)
    body += FormatUTF8("\"AUTOMATICTRANSACTIONPERROW\",%,", {int64_t(fAutomaticTransactionPerRow)});
  if (fOptions.Bits() != 0)
    body += FormatUTF8("\"OPTIONS\",%,", {int64_t(fOptions.Bits())});
  body += fCommands;
  // Each command ends with a comma; with no commands the last character is "[" and stays.
  if (body.back() == ',') body.pop_back();
  body += ']';
  if (fTable) body += '}';
  return body;
}

void TSQLRestBatch::Reset() {
  fCommands.clear();
  fCount = 0;
}

// False means the answer is unusable, though Results may then hold the items read so far. With
// Count 2, "[12,200]" gives 12 and 200, while "[12]" fails on the final count.
bool TSQLRestBatch::ParseResults(std::string_view Answer, size_t Count,
                                 std::vector<int64_t>& Results) {
  Results.clear();
  Answer = restdetail::TrimBlanks(Answer);
  if (Answer == "[\"OK\"]") {
    Results.assign(Count, 200);
    return true;
  }
  if (Answer.size() < 2 || Answer.front() != '[' || Answer.back() != ']') return false;
  Answer = Answer.substr(1, Answer.size() - 2);
  Results.reserve(Count);
  while (!Answer.empty()) {
    Answer = restdetail::TrimBlanks(Answer);
    const size_t comma = Answer.find(',');
    const std::string_view item = restdetail::TrimBlanks(Answer.substr(0, comma));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || end != item.data() + item.size()) return false;
    Results.push_back(v);
    if (comma == std::string_view::npos) break;
    Answer.remove_prefix(comma + 1);
    // Refuses a trailing comma, as in "[200,]", which the loop condition would otherwise accept.
    if (restdetail::TrimBlanks(Answer).empty()) return false;
  }
  return Results.size() == Count;
}

// Returns the transport's status when it isn't 200, and 0 when a 200 answer can't be parsed. The
// count is taken before Reset, which drops the commands even on failure, so a retry has to add
// them again.
int TSQLRestBatch::Send(const TSQLRestBatchTransport& Transport, std::vector<int64_t>& Results) {
  Results.clear();
  RawUTF8 answer;
  const int status = Transport(URI(), Body(), answer);
  const size_t count = size_t(fCount);
  Reset();
  if (status != 200) return status;
  return ParseResults(answer, count, Results) ? 200 : 0;
}

}  // namespace kav
