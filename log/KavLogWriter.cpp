#include "log/KavLogWriter.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "log/KavLogClock.h"

namespace kav {

namespace {
// Once this much has been written, a small buffer is replaced by a large one.
constexpr int64_t GROW_AFTER_BYTES = 262144;
constexpr size_t GROW_BELOW_SIZE = 49152;
constexpr size_t GROWN_SIZE = 65536;
// The largest fixed-size item (number, timestamp) written in one piece.
constexpr size_t MAX_ITEM = 64;
} // namespace

bool KavLogWriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

TKavLogWriter::TKavLogWriter(int fd, size_t bufferSize, bool endOfLineCRLF,
                             int64_t startPosition)
    : fBufSize(bufferSize < 256 ? 256 : bufferSize),
      fFd(fd),
      fCRLF(endOfLineCRLF),
      fStartPosition(startPosition),
      fFlushedPosition(startPosition) {
  fBuf.reset(new char[fBufSize]);
  B = fBuf.get();
  BEnd = fBuf.get() + fBufSize;
}

TKavLogWriter::~TKavLogWriter() = default;

void TKavLogWriter::FlushToStream() {
  size_t pending = PendingBytes();
  if (!fEchos.empty() && pending > fEchoStart)
    fEchoPending.append(fBuf.get() + fEchoStart, pending - fEchoStart);
  fEchoStart = 0;
  if (pending == 0) return;
  if (fFd >= 0) KavLogWriteAll(fFd, fBuf.get(), pending);
  fFlushedPosition += int64_t(pending);
  B = fBuf.get();
  if (!fGrown && fBufSize < GROW_BELOW_SIZE &&
      fFlushedPosition - fStartPosition > GROW_AFTER_BYTES)
    Grow();
}

void TKavLogWriter::Grow() {
  fGrown = true;
  fBufSize = GROWN_SIZE;
  fBuf.reset(new char[fBufSize]);
  B = fBuf.get();
  BEnd = fBuf.get() + fBufSize;
}

void TKavLogWriter::Flush(bool forceDiskWrite) {
  FlushToStream();
  if (forceDiskWrite && fFd >= 0) ::fdatasync(fFd);
}

void TKavLogWriter::AddNoJSONEscape(const char* text, size_t length) {
  while (length > 0) {
    size_t room = size_t(BEnd - B);
    if (room == 0) {
      FlushToStream();
      room = size_t(BEnd - B);
    }
    size_t n = length < room ? length : room;
    memcpy(B, text, n);
    B += n;
    text += n;
    length -= n;
  }
}

void TKavLogWriter::AddOnSameLine(const char* text, size_t length) {
  while (length > 0) {
    size_t room = size_t(BEnd - B);
    if (room == 0) {
      FlushToStream();
      room = size_t(BEnd - B);
    }
    size_t n = length < room ? length : room;
    for (size_t i = 0; i < n; i++) {
      char c = text[i];
      B[i] = uint8_t(c) < 32 ? ' ' : c;
    }
    B += n;
    text += n;
    length -= n;
  }
}

void TKavLogWriter::AddJSONString(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  Add('"');
  for (char c : text) {
    uint8_t u = uint8_t(c);
    Reserve(6);
    if (u >= 32 && c != '"' && c != '\\') {
      *B++ = c;
      continue;
    }
    *B++ = '\\';
    switch (u) {
      case 8: *B++ = 'b'; break;
      case 9: *B++ = 't'; break;
      case 10: *B++ = 'n'; break;
      case 12: *B++ = 'f'; break;
      case 13: *B++ = 'r'; break;
      case '"': *B++ = '"'; break;
      case '\\': *B++ = '\\'; break;
      default:
        memcpy(B, "u00", 3);
        B[3] = hex[u >> 4];
        B[4] = hex[u & 15];
        B += 5;
    }
  }
  Add('"');
}

void TKavLogWriter::AddChars(char c, size_t count) {
  while (count > 0) {
    size_t room = size_t(BEnd - B);
    if (room == 0) {
      FlushToStream();
      room = size_t(BEnd - B);
    }
    size_t n = count < room ? count : room;
    memset(B, c, n);
    B += n;
    count -= n;
  }
}

void TKavLogWriter::Add(int64_t value) {
  Reserve(MAX_ITEM);
  B = std::to_chars(B, BEnd, value).ptr;
}

void TKavLogWriter::AddU(uint64_t value) {
  Reserve(MAX_ITEM);
  B = std::to_chars(B, BEnd, value).ptr;
}

void TKavLogWriter::AddDouble(double value) {
  Reserve(MAX_ITEM);
  if (value != value) {  // NaN
    *B++ = '0';
    return;
  }
  B = std::to_chars(B, BEnd, value, std::chars_format::general, 15).ptr;
}

void TKavLogWriter::AddHex(uint64_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  Reserve(MAX_ITEM);
  for (int i = digits - 1; i >= 0; i--) {
    B[i] = hex[value & 15];
    value >>= 4;
  }
  B += digits;
}

void TKavLogWriter::AddCurrentLogTime(bool localTime) {
  Reserve(MAX_ITEM);
  KavLogCurrentTimeText(B, localTime);
  B += 17;
}

void TKavLogWriter::AddMicroSec(uint64_t us) {
  Reserve(MAX_ITEM);
  uint64_t secs = us / 1000000;
  if (secs > 99) secs = 99;
  B = KavLogAdd2(B, int(secs));
  *B++ = '.';
  int ms = int(us / 1000 % 1000), micro = int(us % 1000);
  *B++ = char('0' + ms / 100);
  B = KavLogAdd2(B, ms % 100);
  *B++ = '.';
  *B++ = char('0' + micro / 100);
  B = KavLogAdd2(B, micro % 100);
}

void TKavLogWriter::AddEndOfLineNoEcho() {
  Reserve(2);
  if (fCRLF) *B++ = '\r';
  *B++ = '\n';
  fEchoPending.clear();
  fEchoStart = PendingBytes();
}

void TKavLogWriter::AddEndOfLine(TKavLogInfo level) {
  Reserve(2);
  if (fCRLF) *B++ = '\r';
  *B++ = '\n';
  if (fEchos.empty()) return;
  // The line text: what was flushed meanwhile, then what is still buffered.
  size_t eol = fCRLF ? 2 : 1;
  size_t end = PendingBytes() - eol;
  std::string_view text;
  if (fEchoPending.empty()) {
    text = std::string_view(fBuf.get() + fEchoStart, end - fEchoStart);
  } else {
    fEchoPending.append(fBuf.get() + fEchoStart, end - fEchoStart);
    text = fEchoPending;
  }
  for (size_t i = fEchos.size(); i-- > 0;) {
    try {
      fEchos[i](*this, level, text);
    } catch (...) {
      fEchos.erase(fEchos.begin() + ptrdiff_t(i));
    }
  }
  fEchoPending.clear();
  fEchoStart = PendingBytes();
}

} // namespace kav
