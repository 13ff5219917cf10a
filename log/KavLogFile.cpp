// Log files: names, opening, the file header, rotation, reading back,
// archiving at process end; the console and remote echoes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "core/KavAtomicFile.h"
#include "core/KavStream.h"
#include "log/KavLogClock.h"
#include "log/KavLogInternal.h"
#include "log/KavMapFile.h"

namespace kav {

using namespace logimpl;

namespace {

constexpr uint32_t FLAG_HEADER_WRITTEN = 1;
// With ten tries of 100 ms on each of three names, OpenFile waits about 3 seconds in all before it
// gives up.
constexpr int OPEN_NAMES = 3;
constexpr int OPEN_TRIES_PER_NAME = 10;
constexpr uint32_t EXISTING_LOG_CAP_KB = 128 * 1024;

// A failed stat counts as absent, whatever the error; a directory of that name counts as existing.
bool FileExists(const RawUTF8& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// A dot before the last slash belongs to a folder, so "/var/log.d/app" comes back unchanged while
// "/var/log.d/app.log" loses ".log".
RawUTF8 WithoutExtension(const RawUTF8& fileName) {
  size_t slash = fileName.rfind('/');
  size_t dot = fileName.rfind('.');
  if (dot == RawUTF8::npos || (slash != RawUTF8::npos && dot < slash)) return fileName;
  return fileName.substr(0, dot);
}

// The result ends in a slash, so callers append a file name or "log/" directly.
RawUTF8 NormalizedFolder(const RawUTF8& folder) {
  RawUTF8 r = folder.empty() ? ExecutableFolder() : folder;
  if (r.back() != '/') r += '/';
  return r;
}

// Gives names such as "20240305 140709": fixed width, so names sort by time, and free of colons
// and slashes.
RawUTF8 DateTimeForName(int64_t unixMs) {
  TKavLogDateTime t = KavLogFromUnixMs(unixMs, true);
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d %02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return buf;
}

// Opens name for writing, holding an exclusive advisory lock so that a
// second process does not interleave its lines in the same file.
int OpenLocked(const RawUTF8& name) {
  // No O_TRUNC here: the lock is not held yet, and truncating would empty a file another process
  // is writing. CreateLogWriter empties it once the lock is won. O_CLOEXEC keeps the descriptor,
  // and the lock with it, out of programs started by exec.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string& ConsoleLine() {
  // Allocated once and never deleted, so lines echoed during static destruction still find a valid
  // buffer; its capacity is reused from line to line.
  static auto* line = new std::string();  // used under the write lock only
  return *line;
}

}  // namespace

// Runs at each CreateLogWriter, so also after a rotation, where it sets the next daily deadline.
// The name is built from the creation time, not the current time, so computing it again for the
// same log gives the same result.
void TKavLog::ComputeFileName() {
  TKavLogFamily& f = *fFamily;
  RawUTF8 base;
  if (!f.CustomFileName.empty()) {
    base = f.CustomFileName;
  } else {
    base = ExecutableBaseName();
    if (f.IncludeComputerNameInFileName) {
      base += " (";
      base += ComputerName();
      base += ')';
    }
  }
  // A rotating log keeps a fixed name, so that a restarted process finds its file and the numbered
  // archives again. Without rotation, the start time in the name keeps successive runs apart.
  const bool rotation = f.RotationConfigured();
  if (!rotation) {
    base += ' ';
    base += DateTimeForName(fStartUnixMs);
  }
  if (f.fPerThreadInstances.load(std::memory_order_relaxed)) {
    base += ' ';
    base += std::to_string(CurrentThreadID());
  }
  fFileName = NormalizedFolder(f.DestinationPath) + base + f.DefaultExtension;
  fFileRotationSize = 0;
  fFileRotationNextHour = 0;
  if (f.RotateFileCount != 0 && !f.NoFile) {
    // Widened before multiplying, as 32 bits would overflow from 4194304 KB on. 1024 KB gives
    // 1048576 bytes, and 0 leaves rotation by size off.
    fFileRotationSize = int64_t(f.RotateFileSizeKB) * 1024;
    if (f.RotateFileDailyAtHour >= 0 && f.RotateFileDailyAtHour <= 23) {
      // Today at that hour when still to come, else tomorrow; measured on
      // the boot clock so that a suspended machine does not delay it.
      const int64_t wait = KavLogMsUntilDailyHour(KavLogNow(true), f.RotateFileDailyAtHour);
      fFileRotationNextHour = KavLogBootMs() + wait;
    }
  }
}

// Tries x.log, then x-.log, then x--.log, and stores the name that worked in fFileName. When none
// can be locked, fFd stays -1 and CreateLogWriter still builds a writer, without a file behind it.
void TKavLog::OpenFile() {
  TKavLogFamily& f = *fFamily;
  fFd = -1;
  if (f.NoFile) return;
  // A failure to create the folder is not reported here; it shows as failed opens below.
  std::error_code ec;
  std::filesystem::create_directories(NormalizedFolder(f.DestinationPath), ec);
  RawUTF8 name = fFileName;
  for (int n = 0; n < OPEN_NAMES && fFd < 0; n++) {
    for (int attempt = 0; attempt < OPEN_TRIES_PER_NAME; attempt++) {
      fFd = OpenLocked(name);
      if (fFd >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fFd >= 0) {
      fFileName = name;
      break;
    }
    // 'x.log' in use: try 'x-.log'
    name = WithoutExtension(name) + "-" + f.DefaultExtension;
  }
}

// Order matters: the name decides what is opened, the end position found in the file decides where
// the writer starts, and the echo is attached before the header so that continuation lines and the
// map warning can reach it.
bool TKavLog::CreateLogWriter() {
  ComputeFileName();
  OpenFile();
  TKavLogFamily& f = *fFamily;
  int64_t start = 0;
  if (fFd >= 0) {
    // Kept when appending or while rotating by size; else emptied in place
    // (not unlinked: the lock above proved no other process writes it).
    if (f.FileExistsAction == acAppend || fFileRotationSize > 0)
      start = ::lseek(fFd, 0, SEEK_END);
    else if (::ftruncate(fFd, 0) != 0)
      start = ::lseek(fFd, 0, SEEK_END);
    // A failed lseek returns -1, which would otherwise become the writer's start position.
    if (start < 0) start = 0;
  }
  fWriter = std::make_unique<TKavLogWriter>(fFd, f.BufferSize, f.EndOfLineCRLF, start,
                                            f.KavLogClass().ObjectAwareWriter);
  fConsoleIsTerminal = ::isatty(1) == 1;
  // One callback feeds the console, the custom echo and the remote client, in that order. The mask
  // keeps the level within 0 to 31 for the colour table and level sets; EchoCustom receives the
  // unmasked value.
  fWriter->EchoAdd([this](TTextWriter& w, int level, std::string_view text) {
    const TKavLogInfo info = TKavLogInfo(level & 31);
    EchoToConsoleLine(info, text);
    if (fFamily->EchoCustom) fFamily->EchoCustom(w, level, text);
    EchoRemoteLine(info, text);
  });
  if ((fInternalFlags & FLAG_HEADER_WRITTEN) == 0) {
    WriteLogHeader(start > 0);
    // The program's symbol map is loaded with the first log file; a damaged
    // one is refused and said so in each log, once.
    const RawUTF8* refused = nullptr;
    // An exception while loading the map is swallowed, so that it cannot keep the log from
    // opening.
    try {
      const TKavMapFile& map = TKavMapFile::Process();
      if (!map.LoadError().empty()) refused = &map.LoadError();
    } catch (...) {
    }
    if (refused && LogHeader(sllWarning)) {
      fWriter->AddString("TKavMapFile: ");
      fWriter->AddOnSameLine(*refused);
      fWriter->AddEndOfLine(sllWarning);
    }
  }
  return true;
}

// Writes two shapes of header. In a new file the lines are bare and not echoed. When continuing an
// existing file, each line gets a timestamp and is echoed as sllNewRun, so it reads like an
// ordinary log line among the earlier ones.
void TKavLog::WriteLogHeader(bool continuation) {
  TKavLogFamily& f = *fFamily;
  TKavLogWriter& w = *fWriter;
  auto lineStart = [&] {
    if (!continuation) return;
    if (f.HighResolutionTimeStamp)
      w.AddHex(uint64_t(KavLogHighResNs() - fStartTimeStamp), 16);
    else
      w.AddCurrentLogTime(f.LocalTimeStamp);
    w.AddChars(' ', 7);
  };
  auto lineEnd = [&] {
    if (continuation)
      w.AddEndOfLine(sllNewRun);
    else
      w.AddEndOfLineNoEcho();
  };
  // A row of 50 "=" separates this run from the text already in the file.
  if (continuation) {
    lineStart();
    w.AddChars('=', 50);
    w.AddEndOfLine(sllNewRun);
  }
  lineStart();
  w.AddOnSameLine(ExecutableDescription());
  lineEnd();
  lineStart();
  w.AddOnSameLine(SystemInfoLine());
  lineEnd();
  if (!f.NoEnvironmentVariable) {
    lineStart();
    w.AddOnSameLine(EnvironmentLine());
    lineEnd();
  }
  lineStart();
  w.AddString(f.KavLogClass().Name);
  w.Add(' ');
  w.AddString(FrameworkVersionText());
  w.AddString(" FTS3 ");
  TKavLogDateTime t = KavLogNow(f.LocalTimeStamp);
  char date[24];
  std::snprintf(date, sizeof(date), "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  w.AddString(date);
  lineEnd();
  if (!continuation) lineEnd();  // an empty line ends the header of a new file
  // GetExistingLog reads from this position, so it must be taken after the last header line.
  fStreamPositionAfterHeader = w.TotalFileSize();
  fInternalFlags |= FLAG_HEADER_WRITTEN;
  w.FlushToStream();
}

// Needs the write lock. The file is closed first, so its text is complete before it is compressed
// or handed to OnRotate. An OnRotate that throws counts as not having handled the rotation, and
// the default steps follow.
void TKavLog::PerformRotation() {
  TKavLogFamily& f = *fFamily;
  // Copied, because CreateLogWriter below assigns fFileName anew.
  const RawUTF8 oldName = fFileName;
  CloseLocked();
  bool handled = false;
  if (f.OnRotate) {
    try {
      handled = f.OnRotate(*this, oldName);
    } catch (...) {
      handled = false;
    }
  }
  if (!handled && !f.NoFile) {
    // The count includes the live file: 4 means x.log plus x.1.kavlz to x.3.kavlz. With 1 there is
    // no archive and the closed file is simply deleted.
    if (f.RotateFileCount > 1) {
      const RawUTF8 base = WithoutExtension(oldName);
      auto archive = [&](uint32_t i) { return base + "." + std::to_string(i) + ".kavlz"; };
      const uint32_t oldest = f.RotateFileCount - 1;
      ::unlink(archive(oldest).c_str());
      // Goes from high to low so that no archive is overwritten before it has moved. With oldest =
      // 3, number 3 is already deleted, then 2 becomes 3 and 1 becomes 2, which frees 1. With
      // oldest = 1 the loop does not run.
      for (uint32_t i = oldest; i-- > 1;)
        if (FileExists(archive(i))) ::rename(archive(i).c_str(), archive(i + 1).c_str());
      // The archive is written whole (core's atomic file writer); the closed
      // file goes only once it reads back, otherwise it is kept under a name
      // of its own.
      const RawUTF8 dest = archive(1);
      bool archived = KavLZFileCompress(oldName, dest, KAVLZ_MAGIC_LOG) &&
                      KavLZFileVerify(dest, KAVLZ_MAGIC_LOG);
      if (archived) {
        ::unlink(oldName.c_str());
      } else {
        ::unlink(dest.c_str());
        const RawUTF8 stamp = base + " " + DateTimeForName(KavLogUnixMs());
        RawUTF8 keep = stamp + f.DefaultExtension;
        // Two failures within one second would share a stamp, and rename replaces an existing
        // target; the suffix -1, -2 and so on avoids that.
        for (int n = 1; FileExists(keep); n++)
          keep = stamp + "-" + std::to_string(n) + f.DefaultExtension;
        ::rename(oldName.c_str(), keep.c_str());
      }
    } else {
      ::unlink(oldName.c_str());
    }
    SyncFolderOf(oldName);  // the renames and removals survive a crash
  }
  CreateLogWriter();
  // The new file lacks the thread names written to the old one, so they are repeated for its
  // reader.
  if (fIdentified) RelogThreadNames();
}

// Reads the global instance only and does not create one; the result is empty when there is no
// log, no open file or a read error. The lock is held throughout, so no line is added and no
// rotation swaps the file during the read.
RawUTF8 TKavLogFamily::GetExistingLog(uint32_t maximumKB) {
  TKavLog* log = ExistingGlobalLog();
  if (log == nullptr) return RawUTF8();
  TLogWriteLock lock;
  if (log->fWriter == nullptr || log->fFd < 0) return RawUTF8();
  // Buffered lines must reach the file first, since the text is read back from disk through a
  // second handle; fFd is write-only.
  log->fWriter->FlushToStream();
  if (maximumKB > EXISTING_LOG_CAP_KB) maximumKB = EXISTING_LOG_CAP_KB;
  const int64_t end = log->fWriter->TotalFileSize();
  int64_t start = log->fStreamPositionAfterHeader;
  const int64_t maximum = int64_t(maximumKB) * 1024;
  bool cut = false;
  // With the header ending at 500, the file at 10000 and a maximum of 4 KB, reading starts at
  // 10000 - 4096 = 5904.
  if (end - start > maximum) {
    start = end - maximum;
    cut = true;
  }
  RawUTF8 text(size_t(end - start), '\0');
  size_t got = 0;
  try {
    TFileStream file(log->fFileName, TFileMode::fmOpenRead);
    if (file.Seek(start, TSeekOrigin::soBeginning) != start) return RawUTF8();
    // A read may return less than asked for, so it repeats until the range is full or the file
    // ends; the text is then trimmed to what arrived.
    while (got < text.size()) {
      size_t n = file.Read(text.data() + got, text.size() - got);
      if (n == 0) break;
      got += n;
    }
  } catch (const EStreamError&) {
    return RawUTF8();
  }
  text.resize(got);
  if (cut) {  // start at a line start
    size_t eol = text.find('\n');
    text.erase(0, eol == RawUTF8::npos ? text.size() : eol + 1);
  }
  return text;
}

void TKavLog::EchoToConsoleLine(TKavLogInfo level, std::string_view text) {
  if (!fFamily->EchoToConsole().Contains(level)) return;
  std::string& line = ConsoleLine();
  line.clear();
  // Colour escapes go to a terminal only, so output redirected to a file or pipe stays plain text.
  if (fConsoleIsTerminal) line += LogConsoleColorEscape(LOG_LEVEL_COLOR[level]);
  line += text;
  if (fConsoleIsTerminal) line += LOG_CONSOLE_COLOR_RESET;
  line += '\n';
  FileWriteAll(1, line.data(), line.size());
}

void TKavLog::EchoRemoteLine(TKavLogInfo level, std::string_view text) {
  TKavLogRemoteClient* remote = fFamily->RemoteClient();
  // The client belongs to the family, while fDisableRemoteLog silences this one log.
  if (remote == nullptr || fDisableRemoteLog) return;
  remote->SendLine(level, text);
}

void TKavLogFamily::Finalize() {
  if (fFinalized) return;
  // Set before the work, so a second call does nothing even if the first stopped early.
  fFinalized = true;
  EchoRemoteStop();
  if (!OnArchive) return;
  // Hand the old log files to OnArchive, into ArchivePath/log/YYYYMM/.
  namespace fs = std::filesystem;
  const RawUTF8 folder = NormalizedFolder(DestinationPath);
  const int days = ArchiveAfterDays < 0 ? 0 : ArchiveAfterDays;
  // The default of 7 days puts the limit 168 hours back; a negative setting counts as 0.
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
  RawUTF8 destination;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const RawUTF8 name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !it->is_regular_file(ec)) continue;
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the extension.
    if (name.size() < DefaultExtension.size() ||
        name.compare(name.size() - DefaultExtension.size(), DefaultExtension.size(),
                     DefaultExtension) != 0)
      continue;
    auto written = it->last_write_time(ec);
    if (ec || written > limit) continue;
    // Set once, from the first old file found: one last modified in March 2024 gives
    // ".../log/202403/". Only "log/" is created here; the month folder is passed on by name.
    if (destination.empty()) {
      RawUTF8 root = NormalizedFolder(ArchivePath.empty() ? DestinationPath : ArchivePath) + "log/";
      fs::create_directories(root, ec);
      struct stat st;
      ::stat(it->path().c_str(), &st);
      TKavLogDateTime t = KavLogFromUnixMs(int64_t(st.st_mtim.tv_sec) * 1000, true);
      char ym[8];
      std::snprintf(ym, sizeof(ym), "%04d%02d", t.Year, t.Month);
      destination = root + ym + "/";
    }
    try {
      // Returning false or throwing ends the hand-over of files, but the closing call below is
      // still made.
      if (!OnArchive(it->path().string(), destination)) break;
    } catch (...) {
      break;
    }
  }
  // An empty destination means no file was old enough, and then OnArchive gets no closing call
  // either.
  if (!destination.empty()) {
    try {
      OnArchive(RawUTF8(), destination);
    } catch (...) {
    }
  }
}

}  // namespace kav
