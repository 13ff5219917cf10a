/*
 * Derives its paths from the target of /proc/self/exe, read on the first call and kept in a
 * static; when that read fails the path is empty and the folder becomes "./".
 */
#include "ProgramFiles.h"

#include <unistd.h>

namespace kav {

const RawUTF8& ProgramFileName() {
  static const RawUTF8 path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? RawUTF8(buf, size_t(n)) : RawUTF8();
  }();
  return path;
}

RawUTF8 ProgramFolder() {
  const RawUTF8& path = ProgramFileName();
  const size_t slash = path.rfind('/');
  return slash == RawUTF8::npos ? RawUTF8("./") : path.substr(0, slash + 1);
}

RawUTF8 ProgramSibling(std::string_view Extension) {
  if (Extension.empty() || Extension[0] != '.') return ProgramFolder() + RawUTF8(Extension);
  const RawUTF8& path = ProgramFileName();
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // Only a dot past the first character of the file name counts: in "/opt/v1.2/grid" the dot at 7
  // lies before the slash at 9, so ".db3" gives "/opt/v1.2/grid.db3".
  const size_t end = dot != RawUTF8::npos && (slash == RawUTF8::npos || dot > slash + 1)
                         ? dot
                         : path.size();
  return path.substr(0, end) + RawUTF8(Extension);
}

}  // namespace kav
