// Replacing a file whole or not at all.
//
// TAtomicFileWriter writes the new content into a temporary file created
// beside the destination (same folder, O_EXCL, so two writers never share
// one), and Commit syncs it, renames it over the destination and syncs the
// folder. A crash, a kill or an error at any point leaves either the old file
// or the new one, never a mix; an abandoned writer removes its temporary
// file. Every file that must survive a crash (persistence files, session
// state, backups, archives) is written through it.
//
//   TAtomicFileWriter out(path);   // raises EStreamError when path is refused
//   out.WriteBuffer(data, size);   // or any TStream use, a TTextWriter over it...
//   out.Commit();                  // raises EStreamError; the old file stays
//
// The destination must be absent or a regular file: a folder, a device, a
// FIFO, a socket or a symbolic link is refused, never replaced. An existing
// destination keeps its permissions. A writer is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/KavStream.h"

namespace kav {

class TAtomicFileWriter final : public TStream {
 public:
  // Creates the temporary file for dest. Raises EStreamError when dest is
  // not absent or a regular file, or when the temporary cannot be created.
  explicit TAtomicFileWriter(const std::string& dest);
  // Without Commit the temporary file is removed and dest stays as it was.
  ~TAtomicFileWriter() override;

  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

  // The access and modification times the new file gets (default: now).
  void SetTimes(const struct timespec& access, const struct timespec& modification);
  // Syncs the data, renames the temporary over dest and syncs the folder.
  // Raises EStreamError (the temporary removed, dest untouched) on failure.
  void Commit();

  const std::string& Destination() const { return fDest; }
  const std::string& TemporaryName() const { return fTemp; }

 private:
  void Abandon();
  std::string fDest;
  std::string fTemp;
  int fFd = -1;
  bool fHasTimes = false;
  struct timespec fTimes[2] = {};
};

// Writes content to dest through a TAtomicFileWriter. False on any failure
// (with the reason in error when given); dest is then unchanged.
bool AtomicFileWrite(std::string_view content, const std::string& dest,
                     std::string* error = nullptr);

// Raises EStreamError when path exists and is not a regular file (symbolic
// links included): the check TAtomicFileWriter makes before writing.
void CheckReplaceableFile(const std::string& path);

// Syncs the folder holding path, so that a rename or an unlink in it
// survives a crash. False when the folder cannot be opened or synced.
bool SyncFolderOf(const std::string& path);

}  // namespace kav
