// Backups of a connection: synchronous, on a thread of their own, and the
// ".dbkavlz" containers.
#include "storage/KavSQLite3Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "compress/KavLZFile.h"
#include "core/KavFormat.h"
#include "log/KavLog.h"
#include "orm/TabrixRestMonitor.h"
#include "storage/KavSQLite3Functions.h"

namespace kav {

namespace {

// Copies a live SQLite database into a file, and restores one from a compressed container. Backup
// does the copy in one call under the connection's lock, while BackupBackground starts a thread
// whose Run takes that lock step by step and whose Execute records the outcome. A plain copy is
// built under a temporary name, synced and then renamed; a restore is also checked before it
// replaces the destination. fBackupLock guards the thread pointer and the last backup's name and
// time, separately from fLock, which serialises the connection.
TKavLog* Log() { return TSQLLog::Add(); }

// lstat does not follow links, so a link whose target is missing still counts as an existing file.
bool FileExists(const RawUTF8& aFile) {
  struct stat st;
  return ::lstat(aFile.c_str(), &st) == 0;
}

// Syncs a file, then the folder that names it.
bool SyncFileAndFolder(const RawUTF8& aFile) {
  int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  std::filesystem::path folder = std::filesystem::path(aFile).parent_path();
  // A bare name such as "copy.db" has no parent path: its folder is the current one.
  if (folder.empty()) folder = ".";
  fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  // Only the file's own sync decides the result; the folder's is best effort.
  return ok;
}

// The content is synced before the rename, so that after a crash the final name does not stand for
// data that had not reached the disk. The second sync makes the new name itself durable; its
// result is ignored because the rename has already happened.
bool RenameDurably(const RawUTF8& aFrom, const RawUTF8& aTo) {
  if (!SyncFileAndFolder(aFrom)) return false;
  if (::rename(aFrom.c_str(), aTo.c_str()) != 0) return false;
  SyncFileAndFolder(aTo);
  return true;
}

// Opens a new destination database (the file must not exist yet).
sqlite3* OpenDestination(const RawUTF8& aFile) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(aFile.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails: its message is read first, then
    // the handle is closed.
    RawUTF8 msg = SQLite3ErrorMessage(db, rc, "Backup");
    sqlite3_close_v2(db);
    throw ESQLite3Exception(msg, rc);
  }
  return db;
}

// weakly_canonical resolves the links of the part of the path that exists and normalises the rest,
// so a destination not created yet can still be compared. An error gives an empty text, which
// BackupDestinationAllowed treats as a refusal.
RawUTF8 CanonicalOrEmpty(const RawUTF8& aFile) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(aFile, ec), ec);
  return ec ? RawUTF8() : RawUTF8(p.string());
}

}  // namespace

void SQLite3BackupToFile(sqlite3* aSource, const RawUTF8& aDestination) {
  const RawUTF8 temporary = aDestination + ".db.tmp";
  // Checked before anything is created: past this point a failure deletes the temporary file,
  // which must be the one made here.
  if (FileExists(temporary))
    throw ESQLite3Exception(FormatUTF8("Backup: % already exists", {temporary}), SQLITE_CANTOPEN);
  sqlite3* dest = OpenDestination(temporary);
  int rc = SQLITE_OK;
  if (sqlite3_backup* b = sqlite3_backup_init(dest, "main", aSource, "main")) {
    // A step of -1 pages copies all that remains in one call, and success is SQLITE_DONE, not
    // SQLITE_OK. When the backup cannot even be set up, the error is kept on the destination's
    // handle.
    rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
  } else {
    rc = sqlite3_errcode(dest);
  }
  // The message is taken before the close, which ends the handle holding it.
  RawUTF8 msg = rc == SQLITE_DONE ? RawUTF8() : SQLite3ErrorMessage(dest, rc, "Backup");
  sqlite3_close_v2(dest);
  if (rc != SQLITE_DONE || !RenameDurably(temporary, aDestination)) {
    ::unlink(temporary.c_str());
    // An empty message means that the copy was complete and the rename failed: the code is then
    // SQLITE_IOERR, since SQLITE_DONE would read as a success.
    throw ESQLite3Exception(msg.empty() ? FormatUTF8("Backup: rename to % failed", {aDestination})
                                        : msg,
                            rc == SQLITE_DONE ? SQLITE_IOERR : rc);
  }
}

// -- TSQLDatabase members -----------------------------------------------------

bool TSQLDatabase::BackupDestinationAllowed(const RawUTF8& aDest) const {
  if (aDest.empty() || FileExists(aDest) || FileExists(aDest + ".db.tmp")) return false;
  if (fIsMemory) return true;
  // Never the database itself or one of its side files, whatever the path
  // says (another spelling, a link to the folder).
  const RawUTF8 dest = CanonicalOrEmpty(aDest);
  const RawUTF8 db = CanonicalOrEmpty(fFileName);
  // A path that cannot be resolved cannot be proved different from the database, so it is refused.
  if (dest.empty() || db.empty()) return false;
  for (const char* suffix : {"", "-wal", "-journal", "-shm"})
    if (dest == db + suffix) return false;
  return true;
}

bool TSQLDatabase::Backup(const RawUTF8& DestFileName) {
  // The lock is held for the whole copy, so the other users of the connection wait until it ends;
  // BackupBackground lets them in between steps.
  std::lock_guard<std::recursive_mutex> lock(fLock);
  // Another session's transaction is never rolled back for a backup.
  if (fTransactionActive || !fDB || (fDB && !sqlite3_get_autocommit(fDB))) return false;
  if (!BackupDestinationAllowed(DestFileName)) {
    Log()->Log(sllError, "Backup(\"%\") refused: existing file or the database itself",
               DestFileName);
    return false;
  }
  try {
    SQLite3BackupToFile(fDB, DestFileName);
    Log()->Log(sllDB, "Backup(\"%\") of %", DestFileName, fFileNameWithoutPath);
    return true;
  } catch (const ESQLite3Exception& e) {
    Log()->Log(sllError, "Backup(\"%\"): %", DestFileName, e.Message());
    return false;
  }
}

bool TSQLDatabase::BackupBackground(const RawUTF8& BackupFileName, int StepPageNumber,
                                    int StepSleepMS, TOnSQLDatabaseBackup OnProgress,
                                    bool KavLZCompress, const RawUTF8& aPassword) {
  if (!aPassword.empty()) return false;  // the library cannot encrypt the copy
  // Held from the check to the start, so two callers cannot both find no backup running and start
  // one each.
  std::lock_guard<std::mutex> guard(fBackupLock);
  if (fBackupBackground && !fBackupBackground->Finished()) return false;
  if (!fDB || !BackupDestinationAllowed(BackupFileName)) return false;
  // Only a finished thread gets here. Execute takes fBackupLock to record its result, so waiting
  // under this lock for a running one would deadlock.
  if (fBackupBackground) fBackupBackground->WaitFor();
  Log()->Log(sllDB, "BackupBackground(\"%\") started on %", BackupFileName, fFileNameWithoutPath);
  fBackupBackground = std::make_unique<TSQLDatabaseBackupThread>(
      *this, BackupFileName, StepPageNumber, StepSleepMS, std::move(OnProgress), KavLZCompress);
  fBackupBackground->Start();
  return true;
}

bool TSQLDatabase::BackupBackgroundInProcess() const {
  std::lock_guard<std::mutex> guard(fBackupLock);
  return fBackupBackground && !fBackupBackground->Finished();
}

bool TSQLDatabase::BackupBackgroundWaitUntilFinished(int TimeOutSeconds) {
  const uint64_t deadline =
      restdetail::MonotonicMicroSec() + uint64_t(TimeOutSeconds < 0 ? 0 : TimeOutSeconds) * 1000000;
  // Polls every 10 ms and holds fBackupLock only during each look, so the thread can take it to
  // record its result. A time-out of 2 sets the deadline 2000000 microseconds ahead; a negative
  // one waits without limit.
  while (BackupBackgroundInProcess()) {
    if (TimeOutSeconds >= 0 && restdetail::MonotonicMicroSec() > deadline) return false;
    ::usleep(10000);
  }
  std::lock_guard<std::mutex> guard(fBackupLock);
  if (fBackupBackground) fBackupBackground->WaitFor();
  return true;
}

RawUTF8 TSQLDatabase::BackupBackgroundLastFileName() const {
  std::lock_guard<std::mutex> guard(fBackupLock);
  return fBackupBackgroundLastFileName;
}

bool TSQLDatabase::BackupKavLZ(const RawUTF8& SourceDB, const RawUTF8& DestKavLZ,
                               bool EraseSource) {
  RawUTF8 error;
  if (!KavLZFileCompress(SourceDB, DestKavLZ, SQLITE3_KAVLZ_MAGIC, &error)) {
    Log()->Log(sllError, "BackupKavLZ(%,%): %", SourceDB, DestKavLZ, error);
    return false;
  }
  // The source goes only once the container has been written without error.
  if (EraseSource) ::unlink(SourceDB.c_str());
  return true;
}

namespace {

// The header's page size times its page count equals the file size.
bool SQLiteFileIsWhole(const RawUTF8& aFile) {
  int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[100];
  struct stat st;
  bool ok = ::read(fd, h, sizeof h) == ssize_t(sizeof h) && ::fstat(fd, &st) == 0;
  ::close(fd);
  // The text has 15 characters; the 16th byte compared is its closing zero, which is part of the
  // file header.
  if (!ok || std::memcmp(h, "SQLite format 3", 16) != 0) return false;
  // The header's numbers are big-endian. Bytes 0x10 0x00 give a page size of 4096, and with a page
  // count of 3 the file must hold exactly 12288 bytes. A size of 65536 does not fit in 16 bits and
  // is stored as 1.
  uint32_t pageSize = (uint32_t(h[16]) << 8) | h[17];
  if (pageSize == 1) pageSize = 65536;
  const uint32_t pages = (uint32_t(h[28]) << 24) | (uint32_t(h[29]) << 16) |
                         (uint32_t(h[30]) << 8) | h[31];
  return uint64_t(pageSize) * pages == uint64_t(st.st_size);
}

bool SQLiteQuickCheck(const RawUTF8& aFile) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(aFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Tables of a model declare the framework's collations: without them the
    // check cannot even be prepared and every such backup would be refused.
    RegisterSQLite3Collations(db);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      // A sound database answers with the single row "ok"; otherwise the rows describe problems,
      // so the first one is enough to decide.
      const char* answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      ok = answer && std::strcmp(answer, "ok") == 0;
    }
    sqlite3_finalize(st);
  }
  // Reached on a failed open too, since the handle must be released in both cases.
  sqlite3_close_v2(db);
  return ok;
}

}  // namespace

// Decompresses beside the destination and renames at the end, so an existing DestDB stays
// untouched when the container is damaged or the check fails. A temporary file left by an earlier
// run is removed first.
bool TSQLDatabase::BackupUnKavLZ(const RawUTF8& SourceKavLZ, const RawUTF8& DestDB) {
  const RawUTF8 temporary = DestDB + ".restore.tmp";
  ::unlink(temporary.c_str());
  RawUTF8 error;
  bool ok = KavLZFileDecompress(SourceKavLZ, temporary, SQLITE3_KAVLZ_MAGIC, &error);
  // The size test reads only the header and comes first; quick_check, which goes through the whole
  // database, runs only when it passes.
  if (ok && !(SQLiteFileIsWhole(temporary) && SQLiteQuickCheck(temporary))) {
    ok = false;
    error = "the restored file is not a whole SQLite database";
  }
  if (ok && !RenameDurably(temporary, DestDB)) {
    ok = false;
    error = "rename failed";
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    Log()->Log(sllError, "BackupUnKavLZ(%,%): %", SourceKavLZ, DestDB, error);
  }
  return ok;
}

bool TSQLDatabase::IsBackupKavLZFile(const RawUTF8& FileName) {
  // The first chunk's magic only: a backup above one chunk is several
  // containers' worth of headers, which a whole-file size check would refuse.
  int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t magic = 0;
  // A file shorter than four bytes gives a short read and counts as no container.
  bool ok = ::read(fd, &magic, 4) == 4 && magic == SQLITE3_KAVLZ_MAGIC;
  ::close(fd);
  return ok;
}

// -- the background thread -----------------------------------------------------

TSQLDatabaseBackupThread::TSQLDatabaseBackupThread(TSQLDatabase& aSource, RawUTF8 aDestination,
                                                   int aStepPageNumber, int aStepSleepMS,
                                                   TOnSQLDatabaseBackup aOnProgress, bool aKavLZ)
    : fSource(aSource),
      fDestination(std::move(aDestination)),
      fTemporary(fDestination + ".db.tmp"),
      fStepPageNumber(aStepPageNumber == 0 ? -1 : aStepPageNumber),
      fStepSleepMS(aStepSleepMS < 0 ? 0 : aStepSleepMS),
      fOnProgress(std::move(aOnProgress)),
      fKavLZ(aKavLZ) {
  // A page count of 0 has been turned into -1, the whole database in one step, because steps of 0
  // pages would copy nothing and loop without end. A negative pause counts as 0.
  SetThreadName("SQLite3 backup");
}

// Run notices the termination between two steps and throws, which removes the temporary file. The
// wait must end before the fields go, as the thread uses them.
TSQLDatabaseBackupThread::~TSQLDatabaseBackupThread() {
  Terminate();
  WaitFor();
}

void TSQLDatabaseBackupThread::Event(TSQLDatabaseBackupEventStep aStep) {
  fStep = aStep;
  Log()->Log(sllDB, "%.Execute Step=% ToFinish=%", ThreadClassName(), int(aStep),
             fStepNumberToFinish);
  // A false answer aborts only while there is something to abort: at backupSuccess and
  // backupFailure the outcome is settled and the answer is ignored.
  if (fOnProgress && !fOnProgress(*this) && aStep != backupFailure && aStep != backupSuccess)
    throw ESQLite3Exception(
        FormatUTF8("%.Execute aborted by OnProgress=false", {ThreadClassName()}), SQLITE_ABORT);
}

void TSQLDatabaseBackupThread::Run() {
  // Outside the try: when this throws, OpenDestination has already closed the handle and no backup
  // exists to finish.
  sqlite3* dest = OpenDestination(fTemporary);
  sqlite3_backup* backup = nullptr;
  try {
    {
      TSQLDatabaseLock lock(fSource);
      backup = sqlite3_backup_init(dest, "main", fSource.DB(), "main");
    }
    if (!backup) RaiseSQLite3(dest, sqlite3_errcode(dest), "Backup");
    Event(backupStart);
    // With 1000 pages and 100 per step, nine steps return SQLITE_OK, each with an event and a
    // pause, and the tenth returns SQLITE_DONE and leaves the loop without one. Busy and locked
    // results are retried after the pause, without limit; any other result ends the loop.
    while (true) {
      if (Terminated())
        throw ESQLite3Exception("Backup process forced to terminate", SQLITE_INTERRUPT);
      {
        // The counters are copied inside the lock, and Event runs outside it, so OnProgress does
        // not hold up the connection. Changes made through the source connection between two steps
        // are carried into the copy by SQLite.
        TSQLDatabaseLock lock(fSource);
        fStepSQLite3 = sqlite3_backup_step(backup, fStepPageNumber);
        fStepNumberToFinish = sqlite3_backup_remaining(backup);
        fStepNumberTotal = sqlite3_backup_pagecount(backup);
      }
      if (fStepSQLite3 == SQLITE_OK)
        Event(backupStepOk);
      else if (fStepSQLite3 == SQLITE_BUSY)
        Event(backupStepBusy);
      else if (fStepSQLite3 == SQLITE_LOCKED)
        Event(backupStepLocked);
      else
        break;
      SleepOrTerminated(uint32_t(fStepSleepMS));
    }
    if (fStepSQLite3 != SQLITE_DONE) RaiseSQLite3(dest, fStepSQLite3, "Backup");
    // The copy must be finished and closed before its file is compressed or renamed. Both pointers
    // are then cleared so that the catch block does not release them again.
    sqlite3_backup_finish(backup);
    backup = nullptr;
    sqlite3_close_v2(dest);
    dest = nullptr;
    if (fKavLZ) {
      Event(backupStepKavLz);
      if (!TSQLDatabase::BackupKavLZ(fTemporary, fDestination, true))
        throw ESQLite3Exception(FormatUTF8("%.Execute: BackupKavLZ(%,%) failed",
                                           {ThreadClassName(), fTemporary, fDestination}));
    } else if (!RenameDurably(fTemporary, fDestination)) {
      throw ESQLite3Exception(FormatUTF8("%.Execute: rename to % failed",
                                         {ThreadClassName(), fDestination}));
    }
  } catch (...) {
    // The backup is finished before its destination is closed, then the error goes on to Execute.
    if (backup) sqlite3_backup_finish(backup);
    if (dest) sqlite3_close_v2(dest);
    ::unlink(fTemporary.c_str());
    throw;
  }
}

void TSQLDatabaseBackupThread::Execute() {
  const uint64_t start = restdetail::MonotonicMicroSec();
  try {
    Run();
    const uint64_t elapsed = restdetail::MonotonicMicroSec() - start;
    {
      std::lock_guard<std::mutex> guard(fSource.fBackupLock);
      // Only the name is kept: "/data/copy.db" is recorded as "copy.db".
      size_t slash = fDestination.rfind('/');
      fSource.fBackupBackgroundLastFileName =
          slash == RawUTF8::npos ? fDestination : fDestination.substr(slash + 1);
      fSource.fBackupBackgroundLastTime = elapsed;
    }
    // Set before the event, so OnProgress already sees Succeeded() as true at backupSuccess.
    fSucceeded.store(true, std::memory_order_release);
    Event(backupSuccess);
    Log()->Log(sllDB, "%.Execute % ended in %us", ThreadClassName(), fDestination,
               int64_t(elapsed));
  } catch (const std::exception& e) {
    // Stored before the event, so that OnProgress can read it at backupFailure. What the callback
    // throws there is swallowed, since the failure is already recorded.
    fFailureError = e.what();
    Log()->Log(sllError, "%.Execute %: %", ThreadClassName(), fDestination, fFailureError);
    try {
      Event(backupFailure);
    } catch (...) {
    }
  }
}

}  // namespace kav
