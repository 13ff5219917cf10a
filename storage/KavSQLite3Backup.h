// TSQLDatabaseBackupThread: an online backup of a connection run on a thread
// of its own, a few pages per step. The source connection's lock is taken
// for each step only, so requests interleave with the backup.
//
// The copy is written into "<destination>.db.tmp" and only moved to the
// destination once complete (compressed into a ".dbkavlz" container when
// asked), so a failed or aborted backup never leaves a partial file under
// the destination name. Each event is logged and given to OnProgress, which
// may abort by returning false. The thread's fields are read by OnProgress
// on the backup thread itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/KavThread.h"
#include "core/KavTypes.h"
#include "storage/KavSQLite3Database.h"

struct sqlite3;

namespace kav {

class TSQLDatabaseBackupThread final : public TKavThread {
 public:
  TSQLDatabaseBackupThread(TSQLDatabase& aSource, RawUTF8 aDestination, int aStepPageNumber,
                           int aStepSleepMS, TOnSQLDatabaseBackup aOnProgress, bool aKavLZ);
  ~TSQLDatabaseBackupThread() override;
  const char* ThreadClassName() const override { return "TSQLDatabaseBackupThread"; }

  TSQLDatabase& SourceDB() const { return fSource; }
  const RawUTF8& BackupDestFile() const { return fDestination; }
  TSQLDatabaseBackupEventStep Step() const { return fStep; }
  int StepNumberToFinish() const { return fStepNumberToFinish; }
  int StepNumberTotal() const { return fStepNumberTotal; }
  // The library's result of the last step.
  int StepSQLite3() const { return fStepSQLite3; }
  // The error that ended a failed backup.
  const RawUTF8& FailureError() const { return fFailureError; }
  bool Succeeded() const { return fSucceeded.load(std::memory_order_acquire); }

 protected:
  void Execute() override;

 private:
  // Logs the event and asks OnProgress; raises when it aborts.
  void Event(TSQLDatabaseBackupEventStep aStep);
  void Run();

  TSQLDatabase& fSource;
  RawUTF8 fDestination;
  RawUTF8 fTemporary;
  int fStepPageNumber;
  int fStepSleepMS;
  TOnSQLDatabaseBackup fOnProgress;
  bool fKavLZ;
  TSQLDatabaseBackupEventStep fStep = backupNone;
  int fStepNumberToFinish = 0;
  int fStepNumberTotal = 0;
  int fStepSQLite3 = 0;
  RawUTF8 fFailureError;
  std::atomic<bool> fSucceeded{false};
};

// Copies the whole of a connection's main database into a new file
// (temporary name, synced, then renamed) with the online backup API.
// Raises ESQLite3Exception on failure; the caller holds the source lock.
void SQLite3BackupToFile(sqlite3* aSource, const RawUTF8& aDestination);

}  // namespace kav
