// JSON and binary forms of an in-memory table, and its file.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "compress/KavLZStream.h"
#include "core/KavAtomicFile.h"
#include "core/KavClock.h"
#include "core/KavFileBuffer.h"
#include "core/KavFormat.h"
#include "core/KavJSONWriter.h"
#include "core/KavResources.h"
#include "log/KavLog.h"
#include "orm/TabrixMonitorText.h"
#include "orm/TabrixRecordProperties.h"
#include "orm/TabrixTable.h"
#include "storage/TabrixStorageInMemory.h"

namespace kav {
namespace {

// Turns the rows of an in-memory table into JSON or a compressed binary dump and back, and keeps
// the table's file in step with them. On success both loaders swap in a complete new row list,
// rebuild fIDs, invalidate the unique indexes and clear the modified flag. UpdateFile and
// ReloadFromFile sit on top and choose the form by fBinaryFile. They call the public save and load
// methods with the storage lock already held, so that lock has to be reentrant. The modified flag
// links the two sides: UpdateFile does nothing unless a change has raised it.
TKavLog* Log() { return TSQLLog::Add(); }

}  // namespace

// --- JSON -------------------------------------------------------------------------------

bool TSQLRestStorageInMemory::LoadFromJSON(std::string_view JSON) {
  TStorageLockScope lock(*this, true, "LoadFromJSON");
  TSQLTableJSON table({fStoredClass}, {}, JSON);
  // Rows are built in this local list, so an early return leaves the current rows untouched. A
  // result with no rows is valid and empties the table.
  std::vector<std::unique_ptr<TSQLRecord>> rows;
  if (!table.ParsedOK()) return false;
  const int n = table.RowCount();
  if (n > 0) {
    if (table.FieldIndexID() < 0) return false;
    std::vector<int> order(static_cast<size_t>(n));
    std::vector<int64_t> ids(static_cast<size_t>(n));
    bool sorted = true;
    // Result rows are numbered from 1 while the vectors start at 0, hence the r - 1 throughout. An
    // ID equal to the one before also counts as unsorted, which sends adjacent duplicates to the
    // check below.
    for (int r = 1; r <= n; r++) {
      ids[size_t(r - 1)] = table.GetID(r).Value;
      order[size_t(r - 1)] = r;
      if (r > 1 && ids[size_t(r - 1)] <= ids[size_t(r - 2)]) sorted = false;
    }
    // Only row numbers are sorted, not the data. IDs 5, 3, 5 give the order 2, 1, 3; the equal IDs
    // are now neighbours, so the load is refused. Input already strictly ascending can't hold
    // duplicates and skips this.
    if (!sorted) {
      std::stable_sort(order.begin(), order.end(),
                       [&](int a, int b) { return ids[size_t(a - 1)] < ids[size_t(b - 1)]; });
      for (size_t i = 1; i < order.size(); i++)
        if (ids[size_t(order[i] - 1)] == ids[size_t(order[i - 1] - 1)]) return false;
    }
    for (int64_t id : ids)
      if (id <= 0) return false;
    // One filler record is prepared against the result's columns once, then copies each row into a
    // fresh record, in ID order.
    std::unique_ptr<TSQLRecord> filler = TSQLRecord::CreateInstanceOf(*fStoredClass);
    if (!filler->FillPrepare(table)) return false;
    rows.reserve(size_t(n));
    for (int r : order) {
      std::unique_ptr<TSQLRecord> rec = TSQLRecord::CreateInstanceOf(*fStoredClass);
      if (!filler->FillRow(r, rec.get())) return false;
      rows.push_back(std::move(rec));
    }
  }
  // Nothing can refuse the load from here on. fIDs and the unique indexes describe the old list,
  // so they have to be renewed together with it.
  fValue = std::move(rows);
  SyncIDs();
  fIDSorted = true;
  InvalidateUniqueIndexes();
  SetModified(false);
  return true;
}

void TSQLRestStorageInMemory::SaveToJSON(TStream& Stream, bool Expand) {
  TStorageLockScope lock(*this, false);
  TSQLFieldBits fields = fStoredClassRecordProps->SimpleFieldsBits[soSelect];
  // Blob fields are added to the simple ones so that a saved table keeps its blobs when it is
  // loaded again.
  for (const TSQLPropInfo* blob : fStoredClassRecordProps->BlobFields)
    fields.Include(fStoredClassRecordProps->Fields().IndexByName(blob->Name()));
  std::unique_ptr<TJSONWriter> W =
      fStoredClassRecordProps->CreateJSONWriter(&Stream, Expand, true, fields, 0);
  if (Expand) W->Add('[');
  for (const auto& rec : fValue) {
    if (Expand) W->Add('\r', '\n');
    rec->GetJSONValues(*W, Expand, true, fields);
    if (Expand) W->Add(',');
  }
  // The loop leaves a comma after the last row too, so closing the array properly is left to this
  // call.
  W->EndJSONObject(0, int64_t(fValue.size()));
}

RawUTF8 TSQLRestStorageInMemory::SaveToJSON(bool Expand) {
  TRawByteStringStream s;
  SaveToJSON(s, Expand);
  return std::move(s.DataString());
}

// --- binary ------------------------------------------------------------------------------

int64_t TSQLRestStorageInMemory::SaveToBinary(TStream& Stream) {
  TStorageLockScope lock(*this, false);
  // Both ID layouts below rely on strictly ascending IDs, and LoadFromBinaryContent refuses
  // anything else. Raising here stops a dump that could never be loaded back.
  for (size_t i = 1; i < fValue.size(); i++)
    if (fValue[i]->ID().Value <= fValue[i - 1]->ID().Value)
      throw EORMException(FormatUTF8("%.SaveToBinary(%): IDs not sorted",
                                     {ClassName(), fStoredClass->Name}));
  TMemoryStream content;
  {
    TFileBufferWriter W(content);
    // The loader expects a leading string, empty or the one name it knows, ahead of the header.
    // Dropping this write would shift everything that follows.
    W.Write(std::string_view{});
    fStoredClassRecordProps->SaveBinaryHeader(W);
    // The sorted layout compares its values as signed 32-bit integers: IDs
    // above INT32_MAX would not be in order there.
    const bool fits32 = fValue.empty() || fValue.back()->ID().Value <= int64_t(INT32_MAX);
    // The check above makes the last ID the largest, so testing that one is enough. An empty table
    // also takes this branch.
    if (fits32) {
      std::vector<int32_t> ids(fValue.size());
      for (size_t i = 0; i < fValue.size(); i++) ids[i] = int32_t(uint32_t(fValue[i]->ID().Value));
      W.WriteVarUInt32Array(ids, wkSorted);
    } else {
      // Larger IDs are written as a count, a marker and the difference from the previous ID: 5 and
      // 3000000000 become 5 and 2999999995. The loader sees this form as a negative count and adds
      // the differences up again.
      W.WriteVarUInt32(uint32_t(fValue.size()));
      W.Write1(wkFakeMarker);
      int64_t previous = 0;
      for (const auto& rec : fValue) {
        W.WriteVarUInt64(uint64_t(rec->ID().Value - previous));
        previous = rec->ID().Value;
      }
    }
    // Column by column: values of one kind side by side compress better.
    const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
    for (int f = 0; f < fields.Count(); f++) {
      const TSQLPropInfo* field = fields.Items(f);
      for (const auto& rec : fValue) field->GetBinary(rec.get(), W);
    }
    // The buffered bytes must reach content before it is compressed below.
    W.Flush();
  }
  return int64_t(KavLZStreamWrite(content, &Stream, KAVLZ_MAGIC_MEMSTORAGE));
}

RawByteString TSQLRestStorageInMemory::SaveToBinary() {
  TRawByteStringStream s;
  SaveToBinary(s);
  return std::move(s.DataString());
}

bool TSQLRestStorageInMemory::LoadFromBinaryContent(std::string_view Content) {
  TFileBufferReader R;
  R.OpenFrom(Content.data(), Content.size());
  const TSQLPropInfoList& fields = fStoredClassRecordProps->Fields();
  std::vector<std::unique_ptr<TSQLRecord>> rows;
  try {
    RawUTF8 first;
    if (!R.Read(first) || !(first.empty() || first == "TSQLRecordProperties")) return false;
    if (!fStoredClassRecordProps->CheckBinaryHeader(R)) return false;
    // Every record takes at least one byte per field: a count beyond the
    // content's size is refused before anything is allocated.
    const uint64_t maxCount = fields.Count() > 0 ? Content.size() : uint64_t(64) << 20;
    R.SetMaxArrayCount(uint32_t(std::min<uint64_t>(maxCount, UINT32_MAX)));
    std::vector<int64_t> ids;
    std::vector<int32_t> ids32;
    int64_t count = R.ReadVarUInt32Array(ids32);
    // A count of zero or more means the 32-bit layout, already decoded into ids32. A negative one
    // announces the differences written for larger IDs, and its absolute value is the number of
    // rows.
    if (count >= 0) {
      ids.resize(size_t(count));
      for (int64_t i = 0; i < count; i++) ids[size_t(i)] = int64_t(uint32_t(ids32[size_t(i)]));
    } else {
      count = -count;
      // Each difference takes at least one byte, so this bounds the allocation on the next line.
      if (uint64_t(count) > Content.size()) return false;
      ids.resize(size_t(count));
      int64_t previous = 0;
      for (int64_t i = 0; i < count; i++) {
        uint64_t delta = R.ReadVarUInt64();
        int64_t id;
        // A difference too large for a signed value, or a sum that overflows, is refused instead
        // of wrapping to a negative ID.
        if (delta > uint64_t(INT64_MAX) || __builtin_add_overflow(previous, int64_t(delta), &id))
          return false;
        ids[size_t(i)] = previous = id;
      }
    }
    if (uint64_t(count) > maxCount) return false;
    // Restores the rule the rest of the class depends on: IDs are positive and strictly ascending.
    // A zero difference, such as 5 then 0, yields 5 twice and fails here.
    for (size_t i = 0; i < ids.size(); i++)
      if (ids[i] <= 0 || (i > 0 && ids[i] <= ids[i - 1])) return false;
    rows.reserve(ids.size());
    // The values are stored by column, so the records must all exist, with their IDs set, before
    // the first column is read.
    for (int64_t id : ids) {
      rows.push_back(TSQLRecord::CreateInstanceOf(*fStoredClass));
      rows.back()->SetID(TID(id));
    }
    const uint8_t* p = R.CurrentMemory();
    const uint8_t* end = reinterpret_cast<const uint8_t*>(Content.data()) + Content.size();
    // In the loop below a null pointer means a value failed, so a reader without a current
    // position is mapped to the end of the content first.
    if (!p) p = end;
    for (int f = 0; f < fields.Count(); f++) {
      const TSQLPropInfo* field = fields.Items(f);
      // Same nesting as in SaveToBinary, field outside and row inside; each value returns where
      // the next one starts, so the order can't change on one side alone.
      for (auto& rec : rows) {
        p = field->SetBinary(rec.get(), p, end);
        if (!p) {
          // A value that fails empties the table: no half-loaded rows.
          DropValuesLocked();
          return false;
        }
      }
    }
  } catch (const EKavException&) {
    return false;  // truncated or invalid arrays
  }
  fValue = std::move(rows);
  SyncIDs();
  fIDSorted = true;
  InvalidateUniqueIndexes();
  SetModified(false);
  return true;
}

bool TSQLRestStorageInMemory::LoadFromBinary(std::string_view Dump) {
  RawByteString content;
  // Unpacking needs no table state, so it runs before the lock is taken, and a foreign container
  // is refused without blocking other threads.
  if (!KavLZStreamRead(Dump, KAVLZ_MAGIC_MEMSTORAGE, content)) return false;
  TStorageLockScope lock(*this, true, "LoadFromBinary");
  return LoadFromBinaryContent(content);
}

bool TSQLRestStorageInMemory::LoadFromBinary(TStream& Stream) {
  // The unpacked stream must outlive the load, since the view passed below points into its memory.
  std::unique_ptr<TMemoryStream> content = KavLZStreamRead(Stream, KAVLZ_MAGIC_MEMSTORAGE);
  if (!content) return false;
  TStorageLockScope lock(*this, true, "LoadFromBinary");
  return LoadFromBinaryContent(
      std::string_view(static_cast<const char*>(content->Memory()), size_t(content->Size())));
}

void TSQLRestStorageInMemory::LoadFromResource(std::string_view ResourceName) {
  std::string_view name = ResourceName.empty() ? std::string_view(fStoredClass->Name)
                                                : ResourceName;
  std::string_view data;
  // A dump is recognised by its container; anything else is read as JSON.
  const bool loaded = FindResource(name, data) && (LoadFromBinary(data) || LoadFromJSON(data));
  if (!loaded)
    throw EORMException(FormatUTF8("%.LoadFromResource with invalid % content",
                                   {ClassName(), name}));
}

// --- the file ---------------------------------------------------------------------------

void TSQLRestStorageInMemory::ReloadFromFile() {
  if (fFileName.empty()) return;
  TStorageLockScope lock(*this, true, "ReloadFromFile");
  struct stat st;
  // Only a missing file passes quietly, and the rows in memory then stay as they are. Other
  // errors, such as a denied access, raise, so an unreachable file isn't mistaken for an absent
  // one.
  if (stat(fFileName.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // no file yet: an empty table
    throw EORMException(FormatUTF8("%.ReloadFromFile(%): %", {ClassName(), fFileName,
                                                               strerror(errno)}));
  }
  bool loaded = false;
  // A read error and a loader's refusal both end up as loaded == false, so the caller gets one
  // exception naming the file and the expected form.
  try {
    TMemoryStream m;
    m.LoadFromFile(fFileName);
    std::string_view bytes(static_cast<const char*>(m.Memory()), size_t(m.Size()));
    loaded = fBinaryFile ? LoadFromBinary(bytes) : LoadFromJSON(bytes);
  } catch (const EKavException&) {
    loaded = false;
  }
  if (!loaded)
    // Never start on an empty table over a file that holds data we could
    // not read: the next save would destroy it.
    throw EORMException(FormatUTF8(
        "%.ReloadFromFile: % does not load as % content: the file is kept as it is; "
        "repair it or move it aside to start with an empty table",
        {ClassName(), fFileName, fBinaryFile ? "binary" : "JSON"}));
}

bool TSQLRestStorageInMemory::UpdateFile() {
  // A cheap test without the lock for the usual case of nothing to save. It is repeated under the
  // lock because another thread may have saved in between.
  if (fFileName.empty() || !Modified()) return true;
  TStorageLockScope lock(*this, false);
  if (!Modified()) return true;
  const int64_t start = GetTickCountUs();
  try {
    // An empty table is represented by having no file, which ReloadFromFile accepts. ENOENT is
    // fine here: the file may never have been written.
    if (fValue.empty()) {
      CheckReplaceableFile(fFileName);
      if (unlink(fFileName.c_str()) != 0 && errno != ENOENT)
        throw EKavException(FormatUTF8("unlink: %", {strerror(errno)}));
      SyncFolderOf(fFileName);
    } else {
      TAtomicFileWriter out(fFileName);
      if (fBinaryFile)
        SaveToBinary(out);
      else
        SaveToJSON(out, true);
      // Must come after the whole table is written: if saving raises first, for instance on
      // unsorted IDs, the commit is not reached and the old file stays.
      out.Commit();
    }
  } catch (const std::exception& e) {
    // The table stays marked modified: the next save tries again.
    Log()->Log(sllError, "%.UpdateFile(%) failed: %", ClassName(), fFileName, e.what());
    return false;
  }
  // Reached only once the file was replaced or removed. The lock has been held since before the
  // rows were written, so no change made under it can slip in and lose its flag.
  SetModified(false);
  Log()->Log(sllDB, "UpdateFile(%) done in %", fStoredClass->Name,
             MicroSecText(uint64_t(GetTickCountUs() - start)));
  return true;
}

void TSQLRestStorageInMemory::DropValuesLocked() {
  // Has to precede the clear, as it tests whether there were rows. Dropping an already empty table
  // doesn't cause a save. The caller must hold the lock.
  if (!fValue.empty()) SetModified(true);
  fValue.clear();
  fIDs.clear();
  InvalidateUniqueIndexes();
}

void TSQLRestStorageInMemory::DropValues() {
  TStorageLockScope lock(*this, true, "DropValues");
  DropValuesLocked();
}

void TSQLRestStorageInMemory::SetFileName(std::string_view aFileName) {
  TStorageLockScope lock(*this, false);
  if (aFileName == fFileName) return;
  fFileName.assign(aFileName);
  // Without the flag UpdateFile would return early and the new file would not be written until
  // some row changed. The file under the former name is left alone.
  SetModified(true);
}

void TSQLRestStorageInMemory::SetBinaryFile(bool aBinary) {
  TStorageLockScope lock(*this, false);
  if (aBinary == fBinaryFile) return;
  fBinaryFile = aBinary;
  // Makes the next UpdateFile rewrite the file in the new form. Until then ReloadFromFile would
  // read the old file as if it already had that form.
  SetModified(true);
}

}  // namespace kav
