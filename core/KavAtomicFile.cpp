// Atomic replacement of a file: temporary beside it, sync, rename, folder sync.
#include "core/KavAtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/KavEncoding.h"

namespace kav {

namespace {

[[noreturn]] void Raise(const std::string& what, const std::string& path, int err) {
  throw EStreamError(what + " \"" + path + "\": " + std::strerror(err));
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/tmp/a.txt" gives "/tmp".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Eight random bytes as 16 hex digits: the temporary's suffix.
std::string RandomSuffix() {
  uint8_t bytes[8];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop gathers
  // the rest.
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n > 0)
      got += size_t(n);
    else if (errno != EINTR)
      break;
  }
  if (got < sizeof(bytes)) {  // no entropy source: O_EXCL still keeps names apart
    static_assert(sizeof(pid_t) <= 8);
    uint64_t v = uint64_t(::getpid()) << 32 ^ uint64_t(reinterpret_cast<uintptr_t>(&got));
    std::memcpy(bytes, &v, sizeof(bytes));
  }
  return HexEncode(bytes, sizeof(bytes));
}

}  // namespace

// lstat judges a symbolic link itself rather than its target, so links are refused. A missing file
// passes, as there is nothing to replace.
void CheckReplaceableFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Raise("Cannot replace", path, errno);
  }
  if (!S_ISREG(st.st_mode))
    throw EStreamError("Cannot replace \"" + path + "\": not a regular file");
}

// The rename changes the folder, not the file, so the folder needs its own fsync for the new name
// to survive a crash.
bool SyncFolderOf(const std::string& path) {
  int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a folder (EINVAL): their renames are as
  // durable as they get.
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

TAtomicFileWriter::TAtomicFileWriter(const std::string& dest) : fDest(dest) {
  if (dest.empty() || dest.back() == '/')
    throw EStreamError("Cannot replace \"" + dest + "\": not a file name");
  CheckReplaceableFile(dest);
  // Only a name collision or an interrupted call is worth another try with a new suffix; other
  // errors end the loop. The temporary sits beside dest because rename cannot cross file systems.
  for (int attempt = 0; attempt < 16 && fFd < 0; attempt++) {
    fTemp = dest + ".tmp" + RandomSuffix();
    fFd = ::open(fTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fFd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fFd < 0) Raise("Cannot create", fTemp, errno);
  // A replaced file keeps its permissions, as when written in place.
  struct stat existing;
  if (::stat(dest.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    (void)::fchmod(fFd, existing.st_mode & 07777);
}

TAtomicFileWriter::~TAtomicFileWriter() { Abandon(); }

// An fFd of -1 marks the writer as finished, so a second call, or the destructor after Commit,
// does nothing.
void TAtomicFileWriter::Abandon() {
  if (fFd < 0) return;
  ::close(fFd);
  fFd = -1;
  ::unlink(fTemp.c_str());
}

size_t TAtomicFileWriter::Write(const void* buffer, size_t count) {
  if (fFd < 0) return 0;
  return FileWriteSome(fFd, buffer, count);
}

int64_t TAtomicFileWriter::Seek(int64_t offset, TSeekOrigin origin) {
  if (fFd < 0) return -1;
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  return int64_t(::lseek(fFd, off_t(offset), whence));
}

void TAtomicFileWriter::SetSize(int64_t size) {
  if (fFd < 0 || size < 0 || ::ftruncate(fFd, off_t(size)) != 0)
    Raise("Cannot resize", fTemp, errno);
}

// Commit applies these after the last write, since writing would set the modification time anew.
void TAtomicFileWriter::SetTimes(const struct timespec& access,
                                 const struct timespec& modification) {
  fTimes[0] = access;
  fTimes[1] = modification;
  fHasTimes = true;
}

// The content is synced before the rename, so after a crash dest names either the old file or the
// complete new one.
void TAtomicFileWriter::Commit() {
  if (fFd < 0) throw EStreamError("Cannot replace \"" + fDest + "\": already committed");
  auto fail = [this](const char* what) {
    // errno is saved first because the close and unlink in Abandon can overwrite it.
    int err = errno;
    Abandon();
    Raise(what, fDest, err);
  };
  if (::fsync(fFd) != 0) fail("Cannot write");
  if (fHasTimes && ::futimens(fFd, fTimes) != 0) fail("Cannot write");
  int fd = fFd;
  // Cleared before close so that the descriptor is not closed twice, even when close fails. From
  // here on Abandon does nothing, so each failure path up to the rename removes the temporary
  // itself.
  fFd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(fTemp.c_str());
    Raise("Cannot write", fDest, err);
  }
  // The destination may have become something else while we wrote.
  try {
    CheckReplaceableFile(fDest);
  } catch (...) {
    ::unlink(fTemp.c_str());
    throw;
  }
  if (::rename(fTemp.c_str(), fDest.c_str()) != 0) {
    int err = errno;
    ::unlink(fTemp.c_str());
    Raise("Cannot replace", fDest, err);
  }
  // The rename has taken effect by now: an exception from here leaves the new content in place.
  if (!SyncFolderOf(fDest)) Raise("Cannot sync the folder of", fDest, errno);
}

// Only EStreamError becomes false; others, such as std::bad_alloc, pass through. Either way the
// writer is destroyed on the way out and removes its temporary.
bool AtomicFileWrite(std::string_view content, const std::string& dest, std::string* error) {
  try {
    TAtomicFileWriter out(dest);
    out.WriteBuffer(content.data(), content.size());
    out.Commit();
    return true;
  } catch (const EStreamError& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace kav
