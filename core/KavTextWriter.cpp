// Buffer management, values, escaping, dates and echoes of TTextWriter.
#include "core/KavTextWriter.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/KavDateTime.h"
#include "core/KavEncoding.h"
#include "core/KavException.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"
#include "core/KavNumbers.h"
#include "core/KavObject.h"
#include "core/KavRawUTF8List.h"
#include "core/KavStream.h"
#include "core/KavUnicode.h"
#include "core/KavVariant.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kav {

namespace {

// The floor leaves working room after FlushToStreamKeepLast, which keeps one byte in the buffer:
// 255 bytes stay free, well above the 22 that the JSON escaping loop needs for one step.
constexpr size_t MinBufSize = 256;
// Automatic growth: a buffer smaller than GrowBelow switches to GrowTo once
// more than GrowAfter bytes went through it.
constexpr size_t GrowBelow = 49152;
// Also the ceiling for the buffer that MaterializeBuffer keeps once it has emptied a larger one.
constexpr size_t GrowTo = 65536;
// Counted from the stream position at attachment, so the text a stream already held does not
// trigger the growth.
constexpr int64_t GrowAfter = 262144;


// Copied by the constructor, so a change reaches the writers created later and not the existing
// ones. Relaxed access is enough because no other data is published with this value.
std::atomic<TTextWriterOptions> gDefaultOptions{0};

// JSON escaping: 0 = copied, 1 = ends the text (byte 0), 2 = \u00XX,
// otherwise the letter written after the backslash.
constexpr auto MakeJsonEscapeTable() {
  std::array<uint8_t, 256> t{};
  t[0] = 1;
  // This loop has to run before the named escapes below, which overwrite some of its entries: byte
  // 10 gets 2 here, then 'n'. Bytes from 0x80 up stay 0, so UTF-8 sequences are copied unchanged.
  for (int i = 1; i < 32; i++) t[i] = 2;
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto JsonEscape = MakeJsonEscapeTable();

// Writes the escape of byte c (JsonEscape[c] >= 2) at dest; returns its length.
inline size_t WriteJsonEscape(char* dest, uint8_t c) {
  uint8_t e = JsonEscape[c];
  dest[0] = '\\';
  if (e != 2) {
    dest[1] = char(e);
    return 2;
  }
  dest[1] = 'u';
  dest[2] = '0';
  dest[3] = '0';
  dest[4] = HexChars[c >> 4];
  dest[5] = HexChars[c & 15];
  return 6;
}

// Two characters for each value from 00 to 99, built at compile time: entry 42 sits at offsets 84
// and 85 and holds '4' and '2'.
constexpr auto MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[size_t(i) * 2] = char('0' + i / 10);
    t[size_t(i) * 2 + 1] = char('0' + i % 10);
  }
  return t;
}
constexpr auto DigitPairs = MakeDigitPairs();

// v must be below 100, as the table is indexed without a check; the callers reduce or clamp their
// values first.
inline void TwoDigits(char* dest, unsigned v) { memcpy(dest, &DigitPairs[v * 2], 2); }

// v must be at most 9999: 2024 is written as 20 then 24.
inline void FourDigits(char* dest, unsigned v) {
  TwoDigits(dest, v / 100);
  TwoDigits(dest + 2, v % 100);
}

// A writer may have no stream; its text then counts from 0.
int64_t StreamPosition(TStream* s) { return s ? s->Position() : 0; }

// Without a stream the bytes are dropped, but WriteOut still adds them to fTotalFileSize, so
// GetTextLength keeps counting them.
void StreamWrite(TStream* s, const char* p, size_t n) {
  if (s && n) s->Write(p, n);
}

// Moves the stream back to aPos and cuts everything after it.
void StreamTruncate(TStream* s, int64_t aPos) {
  // Position and size are both reset: the first decides where the next write lands, the second
  // removes old bytes that a shorter new text would leave behind it.
  if (!s) return;
  s->SetPosition(aPos);
  s->SetSize(aPos);
}

// Null means that CreateJSONWriter falls back to TJSONSerializer.
std::atomic<TTextWriter::TJSONWriterFactory> gJSONWriterFactory{nullptr};

}  // namespace

// ---------------------------------------------------------------- lifetime

TTextWriter::TTextWriter(TStream* aStream, size_t aBufSize) {
  // The buffer must exist before AttachStream, which points B at its start.
  fCustomOptions = gDefaultOptions.load(std::memory_order_relaxed);
  AllocateBuffer(aBufSize);
  AttachStream(aStream);
}

// Delegates with a null stream, then attaches the real one through the owning SetStream, the place
// where ownership and the in-memory mode are set up.
TTextWriter::TTextWriter(std::unique_ptr<TStream> aStream, size_t aBufSize)
    : TTextWriter(static_cast<TStream*>(nullptr), aBufSize) {
  SetStream(std::move(aStream));
}

// A new TRawByteStringStream is at position 0, so the writer starts in in-memory mode: text stays
// in the buffer, which grows, until Stream() asks for it.
std::unique_ptr<TTextWriter> TTextWriter::CreateOwnedStream(size_t aBufSize) {
  return std::make_unique<TTextWriter>(std::make_unique<TRawByteStringStream>(), aBufSize);
}

std::unique_ptr<TTextWriter> TTextWriter::CreateOwnedFileStream(const RawUTF8& aFileName,
                                                                size_t aBufSize) {
  // Removing the name first makes fmCreate build a new file. A process that still has the old file
  // open keeps its content, where a plain truncation would empty it. A missing file makes unlink
  // fail, which is harmless here.
  unlink(aFileName.c_str());
  return std::make_unique<TTextWriter>(
      std::make_unique<TFileStream>(aFileName, TFileMode::fmCreate), aBufSize);
}

// Nothing is flushed on destruction: bytes still in the buffer are lost unless FlushFinal or
// FlushToStream ran before.
TTextWriter::~TTextWriter() = default;

// The buffer comes from realloc, so it has to go back through free and not delete.
void TTextWriter::TFreeDeleter::operator()(char* p) const { free(p); }

// Resizes the buffer, keeping its pending bytes.
void TTextWriter::AllocateBuffer(size_t aBufSize) {
  // When shrinking, aBufSize must still hold the pending bytes, since B is put back at the same
  // offset. MaterializeBuffer therefore empties the buffer before it calls this.
  aBufSize = std::max(aBufSize, MinBufSize);
  size_t pending = fTempBuf ? PendingBytes() : 0;
  char* buf = static_cast<char*>(realloc(fTempBuf.get(), aBufSize));
  if (!buf) throw std::bad_alloc();
  // Ownership is given up only after realloc succeeded. On failure the old block is still valid
  // and stays owned, so the writer is unchanged when bad_alloc is thrown. Releasing is needed
  // because realloc has already freed or moved the old block.
  fTempBuf.release();
  fTempBuf.reset(buf);
  fTempBufSize = aBufSize;
  B = fTempBuf.get() + pending;
  BEnd = fTempBuf.get() + aBufSize;
}

// Starts a new text at the stream's current position. Pending bytes are dropped with B going back
// to the start, so a caller that wants them in the former stream must flush first. Registered echo
// callbacks are kept, but their partial line is cleared.
void TTextWriter::AttachStream(TStream* aStream) {
  fInMemory = false;
  fStream = aStream;
  fInitialStreamPosition = StreamPosition(aStream);
  fTotalFileSize = fInitialStreamPosition;
  B = fTempBuf.get();
  fEchoStart = 0;
  fEchoBuf.clear();
}

void TTextWriter::SetStream(TStream* aStream) {
  // A stream owned so far is destroyed here, so a pointer obtained earlier from Stream() ends with
  // it.
  fOwnedStream.reset();
  fCustomOptions &= ~TTextWriterOptions(twoStreamIsOwned);
  AttachStream(aStream);
}

void TTextWriter::SetStream(std::unique_ptr<TStream> aStream) {
  // The raw-pointer overload runs first because it clears the old ownership and its flag; the new
  // ownership is recorded after it.
  SetStream(aStream.get());
  fOwnedStream = std::move(aStream);
  fCustomOptions |= twoStreamIsOwned;
  // In-memory mode requires a string stream starting at offset 0, because SetText then takes the
  // stream part from the first byte of the string and casts without a check.
  fInMemory =
      fInitialStreamPosition == 0 && dynamic_cast<TRawByteStringStream*>(fStream) != nullptr;
}

void TTextWriter::SetDefaultCustomOptions(TTextWriterOptions aOptions) {
  gDefaultOptions.store(aOptions, std::memory_order_relaxed);
}

TTextWriterOptions TTextWriter::DefaultCustomOptions() {
  return gDefaultOptions.load(std::memory_order_relaxed);
}

std::unique_ptr<TTextWriter> TTextWriter::CreateJSONWriter(size_t aBufSize) {
  // The pointer is loaded once into a local, so the value tested is the value called even if
  // another thread replaces the factory in between.
  if (TJSONWriterFactory factory = gJSONWriterFactory.load()) return factory(aBufSize);
  return TJSONSerializer::CreateOwnedStream(aBufSize);
}

void TTextWriter::SetDefaultJSONClass(TJSONWriterFactory aFactory) {
  gJSONWriterFactory.store(aFactory);
}

// One helper writer is created on first use and then reused, emptied at each call. Its text is
// therefore valid until the next call, and two nested uses would share the same content.
TTextWriter& TTextWriter::InternalJSONWriter() {
  if (!fInternalJSONWriter)
    fInternalJSONWriter = CreateJSONWriter(4096);
  else
    fInternalJSONWriter->CancelAll();
  return *fInternalJSONWriter;
}

// ---------------------------------------------------------------- flushing

void TTextWriter::WriteOut(size_t n, bool keepLast) {
  // n is the number of pending bytes and must be at least 1 when keepLast is set. With n = 1
  // nothing goes out and the single byte stays where it is.
  size_t out = keepLast ? n - 1 : n;
  // Bytes of an unfinished echo line are about to leave the buffer, so they are saved in fEchoBuf.
  // If the line starts beyond the bytes sent, only its offset moves: start 100 with 60 bytes sent
  // becomes 40.
  if (!fEchos.empty()) {
    if (fEchoStart < out) {
      fEchoBuf.append(fTempBuf.get() + fEchoStart, out - fEchoStart);
      fEchoStart = 0;
    } else {
      fEchoStart -= out;
    }
  } else {
    fEchoStart = 0;
  }
  StreamWrite(fStream, fTempBuf.get(), out);
  fTotalFileSize += int64_t(out);
  // The kept byte moves to the front before B is set; it is counted in fTotalFileSize when it
  // leaves in a later flush.
  if (keepLast) fTempBuf.get()[0] = fTempBuf.get()[out];
  B = fTempBuf.get() + (keepLast ? 1 : 0);
  // Done after B was reset, so AllocateBuffer carries over at most the one kept byte. With a
  // 4096-byte buffer the switch comes at the first flush that takes the total past 262144 bytes.
  if (!(fCustomOptions & twoFlushToStreamNoAutoResize) && fTempBufSize < GrowBelow &&
      fTotalFileSize - fInitialStreamPosition > GrowAfter)
    AllocateBuffer(GrowTo);
}

// Does nothing in in-memory mode, where the text is meant to stay in the buffer; MaterializeBuffer
// is the way to move it to the stream.
void TTextWriter::FlushToStream() {
  size_t n = PendingBytes();
  if (n && !fInMemory) WriteOut(n, false);
}

// Used when an operation needs room: everything but the last byte goes out,
// so that a trailing "," can still be cancelled after the flush. An
// in-memory writer doubles its buffer instead.
void TTextWriter::FlushToStreamKeepLast() {
  size_t n = PendingBytes();
  if (fInMemory) {
    // Growth here is by half: 4096 becomes 6144, then 9216. Nothing is written to the stream, and
    // AllocateBuffer updates B and BEnd, so pointers into the old buffer must not be kept across
    // this call.
    if (!(fCustomOptions & twoFlushToStreamNoAutoResize)) {
      AllocateBuffer(fTempBufSize + fTempBufSize / 2);
      return;
    }
    fInMemory = false;  // a fixed buffer: from now on the stream is written
  }
  if (n) WriteOut(n, true);
}

void TTextWriter::MaterializeBuffer() {
  // Outside in-memory mode this does nothing, so Stream() alone does not write pending bytes to a
  // file or a foreign stream.
  if (!fInMemory) return;
  size_t n = PendingBytes();
  fInMemory = false;
  if (n) WriteOut(n, false);
  // Once empty, a buffer that grew large is cut back: 1 MB becomes 65536 bytes, while 4096 stays
  // as it is.
  AllocateBuffer(std::min(fTempBufSize, GrowTo));
  // The mode is restored, so later text gathers in the buffer again. SetText joins both parts, the
  // bytes now in the stream followed by the pending ones.
  fInMemory = true;
}

TStream* TTextWriter::Stream() {
  MaterializeBuffer();
  return fStream;
}

void TTextWriter::FlushFinal() {
  // The option stays set afterwards. It keeps WriteOut from enlarging a buffer at the very end of
  // the text, where the new space would serve no purpose.
  fCustomOptions |= twoFlushToStreamNoAutoResize;
  FlushToStream();
}

int64_t TTextWriter::GetTextLength() const {
  // Text written by this writer only: sent bytes plus pending ones, without what the stream held
  // at attachment. A stream at 100 that received 50 bytes, with 20 pending, gives 70.
  return fTotalFileSize - fInitialStreamPosition + int64_t(PendingBytes());
}

void TTextWriter::SetText(RawUTF8& aText) {
  aText.clear();
  if (fInMemory) {
    // Reading the text is taken as its end, so the buffer stops growing. If more text follows and
    // fills it, FlushToStreamKeepLast leaves in-memory mode and writes to the stream.
    fCustomOptions |= twoFlushToStreamNoAutoResize;
    const RawByteString& data = static_cast<TRawByteStringStream*>(fStream)->DataString();
    aText.reserve(size_t(GetTextLength()));
    // fTotalFileSize is the size of the stream part here because this mode starts at position 0.
    // It is 0 as long as MaterializeBuffer has not moved anything.
    aText.append(data.data(), size_t(fTotalFileSize));
    aText.append(fTempBuf.get(), PendingBytes());
    return;
  }
  FlushFinal();
  int64_t len = fTotalFileSize - fInitialStreamPosition;
  // Without a stream the flushed bytes are gone, so the result stays empty even though
  // GetTextLength may be above 0.
  if (len <= 0 || !fStream) return;
  if (auto* raw = dynamic_cast<TRawByteStringStream*>(fStream)) {
    const RawByteString& data = raw->DataString();
    // The text before fInitialStreamPosition belongs to someone else and is skipped.
    aText.assign(data.data() + fInitialStreamPosition, size_t(len));
    return;
  }
  if (auto* mem = dynamic_cast<TMemoryStream*>(fStream)) {
    aText.assign(static_cast<const char*>(mem->Memory()) + fInitialStreamPosition, size_t(len));
    return;
  }
  // Any other stream is read back, then left at its end again.
  aText.resize(size_t(len));
  fStream->SetPosition(fInitialStreamPosition);
  size_t got = fStream->Read(aText.data(), size_t(len));
  // A short read cuts the result to the bytes received, so no filler zeros remain at its end.
  aText.resize(got);
  fStream->SetPosition(fTotalFileSize);
}

RawUTF8 TTextWriter::Text() {
  RawUTF8 result;
  SetText(result);
  return result;
}

void TTextWriter::CancelAll() {
  // The stream is touched only if something was sent to it. Text that was there before the writer
  // attached is kept.
  if (fTotalFileSize != fInitialStreamPosition) {
    StreamTruncate(fStream, fInitialStreamPosition);
    fTotalFileSize = fInitialStreamPosition;
  }
  B = fTempBuf.get();
  fEchoStart = 0;
  fEchoBuf.clear();
}

void TTextWriter::CancelLastChar() {
  // Works on buffered bytes alone. The last byte survives a flush made for room, but not
  // FlushToStream, after which there is nothing to cancel.
  if (B > fTempBuf.get()) {
    B--;
    // Keeps fEchoStart at or below the pending count. AddEndOfLine subtracts the two as unsigned
    // values, which would wrap if the start lay beyond B.
    fEchoStart = std::min(fEchoStart, PendingBytes());
  }
}

bool TTextWriter::CancelLastChar(char aChar) {
  if (B > fTempBuf.get() && B[-1] == aChar) {
    CancelLastChar();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- numbers

void TTextWriter::Add(int64_t value) {
  Ensure(MaxInt64Chars);
  B += Int64ToChars(B, value);
}

void TTextWriter::AddQ(uint64_t value) {
  // The largest unsigned value has 20 digits, as many characters as the lowest int64_t with its
  // sign, so one limit serves both.
  Ensure(MaxInt64Chars);
  B += UInt64ToChars(B, value);
}

void TTextWriter::Add(bool value) {
  Ensure(5);
  if (value) {
    memcpy(B, "true", 4);
    B += 4;
  } else {
    memcpy(B, "false", 5);
    B += 5;
  }
}

namespace {

// DoubleToChars for the common case, with a single shortest-digits
// conversion: when the shortest round-trip digits S of a normal value are
// more than `digits` (<= 15), rounding S to `digits` places gives the value
// correctly rounded, unless S ends exactly on the half ("...5" one place
// beyond), where only the exact binary value can decide. A midpoint lying
// between the value and S would round-trip with fewer digits than S, or be
// closer to the value than S, and S would not be the shortest. Returns 0
// when it cannot decide; DoubleToChars then does the exact rounding.
size_t FastDoubleToChars(char* dest, double value, int digits) {
  // Zero, infinities, NaN and precisions outside 1 to 15 are left to DoubleToChars.
  if (digits < 1 || digits > 15 || !std::isfinite(value) || value == 0) return 0;
  char* p = dest;
  double m = std::fabs(value);
  // Subnormal values carry fewer significant bits, so the argument about shortest digits is not
  // applied to them.
  if (m < std::numeric_limits<double>::min()) return 0;
  // Values with up to 3 decimals (amounts, measures) and fewer than 15
  // digits: n / 10^k is the only decimal of that size within half an ulp of
  // the value, hence its rounding to `digits` places.
  if (digits == 15 && m < 1e12) {
    // Tries the value as an integer, then with 1, 2 and 3 decimals. For 12.5 the first step fails
    // and the second gives 125, written as 12.5. The bound of 1e12 keeps the scaled integer within
    // 15 digits.
    static constexpr double Scales[] = {1, 10, 100, 1000};
    for (int k = 0; k < 4; k++) {
      double scaled = m * Scales[k];
      double n = std::trunc(scaled);
      // The product may be rounded to an integer by the multiplication itself, so dividing back
      // must return the same value before the digits are accepted.
      if (n != scaled || n / Scales[k] != m) continue;
      uint64_t v = uint64_t(n);
      int decimals = k;
      while (decimals > 0 && v % 10 == 0) {
        v /= 10;
        decimals--;
      }
      if (value < 0) *p++ = '-';
      char digitsBuf[24];
      size_t len = UInt64ToChars(digitsBuf, v);
      if (decimals == 0) {
        // Whole number: no decimal point is written, so 42.0 gives 42.
        memcpy(p, digitsBuf, len);
        p += len;
      } else if (len > size_t(decimals)) {
        memcpy(p, digitsBuf, len - decimals);
        p += len - decimals;
        *p++ = '.';
        memcpy(p, digitsBuf + len - decimals, size_t(decimals));
        p += decimals;
      } else {
        *p++ = '0';
        *p++ = '.';
        // Fewer digits than decimals: 0.05 gives the digit 5 with 2 decimals, so one zero is
        // inserted after the point.
        memset(p, '0', decimals - len);
        p += decimals - len;
        memcpy(p, digitsBuf, len);
        p += len;
      }
      return size_t(p - dest);
    }
  }
  char buf[40];
  // The sign is left out here, as m is the absolute value, and is written just before the digits
  // in each path.
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), m, std::chars_format::scientific);
  if (r.ec != std::errc()) return 0;
  // "d[.ddd]e[+-]xx": the exponent is found from the end
  const char* s = r.ptr - 1;
  while (s > buf && *s != 'e') s--;
  if (*s != 'e') return 0;
  char d[24];
  d[0] = buf[0];
  int count = 1;
  // A single digit has no point, as in 5e+00. Otherwise the point takes one place: in 1.2345e+03
  // the 'e' is at index 6, which gives 5 digits.
  if (s - buf > 2) {
    count = int(s - buf) - 1;
    if (count > 20) return 0;
    memcpy(d + 1, buf + 2, size_t(count - 1));
  }
  s++;
  bool negExp = *s == '-';
  if (*s == '-' || *s == '+') s++;
  int x = 0;
  for (; s < r.ptr; s++) x = x * 10 + (*s - '0');
  // For 1234.5 the text is 1.2345e+03, so e is 4: four digits stand before the point. For 0.05 it
  // is -1, one zero after the point.
  int e = (negExp ? -x : x) + 1;  // value = 0.d1d2... * 10^e
  if (count > digits) {
    if (count == digits + 1 && d[digits] == '5') return 0;  // exact tie: undecidable here
    // With digits = 3, 1.2345 drops 45 and gives 1.23. A '5' followed by more digits is above the
    // half and rounds up.
    bool up = d[digits] >= '5';
    count = digits;
    if (up) {
      // The carry runs left over the nines, which drop out as trailing zeros. For 9.996 with 3
      // digits they are all nines: the digits become a single 1 and e goes from 1 to 2, which
      // prints 10.
      int i = count - 1;
      while (i >= 0 && d[i] == '9') i--;
      if (i < 0) {
        d[0] = '1';
        count = 1;
        e++;
      } else {
        d[i]++;
        count = i + 1;
      }
    }
  }
  while (count > 1 && d[count - 1] == '0') count--;
  if (value < 0) *p++ = '-';
  // Plain notation is kept while the integer part fits in the requested digits and at most 3 zeros
  // follow the point: 0.0001 has e = -3 and stays plain, while 0.00001 has e = -4 and becomes
  // 1E-5.
  if (e > digits || e < -3) {
    *p++ = d[0];
    if (count > 1) {
      *p++ = '.';
      memcpy(p, d + 1, size_t(count - 1));
      p += count - 1;
    }
    *p++ = 'E';
    // The exponent counts from the first digit, hence e - 1. No plus sign or padding is written:
    // 1e15 with 15 digits gives 1E15.
    p += Int32ToChars(p, e - 1);
  } else if (e >= 1) {
    // All digits lie before the point, so zeros fill the missing places: digit 1 with e = 3 gives
    // 100.
    if (count <= e) {
      memcpy(p, d, size_t(count));
      p += count;
      memset(p, '0', size_t(e - count));
      p += e - count;
    } else {
      memcpy(p, d, size_t(e));
      p += e;
      *p++ = '.';
      memcpy(p, d + e, size_t(count - e));
      p += count - e;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    memset(p, '0', size_t(-e));
    p += -e;
    memcpy(p, d, size_t(count));
    p += count;
  }
  return size_t(p - dest);
}

}  // namespace

void TTextWriter::Add(double value, int precision) {
  Ensure(MaxDoubleChars);
  // Both converters write at B, and 0 is no valid length, so it can signal that the slower exact
  // conversion must run over the same place.
  size_t n = FastDoubleToChars(B, value, precision);
  B += n ? n : DoubleToChars(B, value, precision);
}

void TTextWriter::AddCurr64(int64_t value) {
  Ensure(MaxCurrencyChars);
  B += Currency64ToJSONChars(B, value);
}

void TTextWriter::AddFloatStr(std::string_view text) {
  // An empty or overlong text is replaced by 0, so a value is present in the output in any case.
  // The characters themselves are not checked to form a number.
  if (text.empty() || text.size() >= 31) {
    Add('0');
    return;
  }
  Ensure(34);
  // JSON does not allow a number to start with a point: .5 becomes 0.5, and -.5 becomes -0.5 by
  // writing "-0" and then the text without its sign.
  if (text[0] == '.') {
    *B++ = '0';
  } else if (text.size() > 1 && text[0] == '-' && text[1] == '.') {
    *B++ = '-';
    *B++ = '0';
    text.remove_prefix(1);
  }
  memcpy(B, text.data(), text.size());
  B += text.size();
}

// ---------------------------------------------------------------- dates

void TTextWriter::AddDateTime(TDateTime value, char aFirstTimeChar, char aQuoteChar) {
  Ensure(MaxIso8601Chars + 2);
  // A quote character of 0 writes the date without quotes; the two extra bytes asked for above
  // cover the quoted case.
  if (aQuoteChar) *B++ = aQuoteChar;
  B += DateTimeToIso8601(B, value, aFirstTimeChar);
  if (aQuoteChar) *B++ = aQuoteChar;
}

void TTextWriter::AddTimeLog(TTimeLog value) {
  Ensure(MaxIso8601Chars);
  B += TTimeLogBits{value}.Text(B, true, 'T');
}

namespace {

// The 17 bytes of a log time stamp, kept per thread and per time kind.
struct TLogTimeCache {
  // No real tick is negative, so -1 forces the first use in each thread to format the text.
  int64_t Tick = -1;
  char Text[17];
};
// One slot for UTC and one for local time, so alternating between them does not invalidate the
// cache. Being per thread, they need no lock.
thread_local TLogTimeCache tLogTimeCache[2];

// Writes exactly 17 bytes and no terminator: YYYYMMDD, a space, HHMMSS, then two digits.
void FormatLogTime(char* dest, bool local) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm t;
  if (local)
    localtime_r(&secs, &t);
  else
    gmtime_r(&secs, &t);
  FourDigits(dest, unsigned(std::clamp(t.tm_year + 1900, 0, 9999)));
  TwoDigits(dest + 4, unsigned(t.tm_mon + 1));
  TwoDigits(dest + 6, unsigned(t.tm_mday));
  dest[8] = ' ';
  TwoDigits(dest + 9, unsigned(t.tm_hour));
  TwoDigits(dest + 11, unsigned(t.tm_min));
  // A leap second, reported as 60, is shown as 59.
  TwoDigits(dest + 13, unsigned(std::min(t.tm_sec, 59)));
  // The last two digits count steps of 16 ms and not hundredths: 500 ms gives 31 and 999 ms gives
  // 62.
  TwoDigits(dest + 15, unsigned(ts.tv_nsec / 1000000 / 16));
}

}  // namespace

void TTextWriter::AddCurrentLogTime(bool aLocalTime, bool aUseCache) {
  Ensure(17);
  if (!aUseCache) {
    FormatLogTime(B, aLocalTime);
  } else {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Milliseconds divided by 16, the same step as the last two digits of the text, so the text is
    // rebuilt at most once per step. The key comes from a monotonic clock, so setting the wall
    // clock back cannot make an old entry match again.
    int64_t tick = (int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) >> 4;
    TLogTimeCache& cache = tLogTimeCache[aLocalTime ? 1 : 0];
    if (cache.Tick != tick) {
      FormatLogTime(cache.Text, aLocalTime);
      cache.Tick = tick;
    }
    memcpy(B, cache.Text, 17);
  }
  B += 17;
}

void TTextWriter::AddMicroSec(uint64_t microSec) {
  Ensure(10);
  // Seconds are capped to keep the width at 10 characters, while the fraction is left as it is:
  // 1234567 gives 01.234.567, and 100.5 seconds gives 99.500.000.
  unsigned secs = unsigned(std::min<uint64_t>(microSec / 1000000u, 99u));
  unsigned rest = unsigned(microSec % 1000000u);
  TwoDigits(B, secs);
  B[2] = '.';
  B[3] = char('0' + rest / 100000);
  TwoDigits(B + 4, rest / 1000 % 100);
  B[6] = '.';
  B[7] = char('0' + rest / 100 % 10);
  TwoDigits(B + 8, rest % 100);
  B += 10;
}

// ---------------------------------------------------------------- hexadecimal

void TTextWriter::AddPointer(const void* p) {
  uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(p));
  // Written from the last byte in memory to the first, which on a little-endian machine shows the
  // address in its usual reading order, with 16 digits.
  AddBinToHexDisplay(&v, sizeof(v));
}

// Two digits per byte in memory order. Input longer than the free space goes out in pieces, each a
// whole number of bytes, so a digit pair is not split between two flushes.
void TTextWriter::AddBinToHex(const void* data, size_t len) {
  auto* s = static_cast<const uint8_t*>(data);
  while (len) {
    if (BEnd - B < 2) FlushToStreamKeepLast();
    size_t n = std::min(len, size_t(BEnd - B) / 2);
    for (size_t i = 0; i < n; i++) {
      B[0] = HexChars[s[i] >> 4];
      B[1] = HexChars[s[i] & 15];
      B += 2;
    }
    s += n;
    len -= n;
  }
}

void TTextWriter::AddBinToHexDisplay(const void* data, size_t len) {
  auto* s = static_cast<const uint8_t*>(data);
  while (len) {
    if (BEnd - B < 2) FlushToStreamKeepLast();
    size_t n = std::min(len, size_t(BEnd - B) / 2);
    for (size_t i = 0; i < n; i++) {
      // The input is read backwards: len shrinks by the bytes already written, so index len - 1 -
      // i continues where the last piece stopped. The bytes 12 34 come out as 3412.
      uint8_t c = s[len - 1 - i];
      B[0] = HexChars[c >> 4];
      B[1] = HexChars[c & 15];
      B += 2;
    }
    len -= n;
  }
}

void TTextWriter::AddByteToHex(uint8_t value) { Add(HexChars[value >> 4], HexChars[value & 15]); }

// ---------------------------------------------------------------- plain text

void TTextWriter::AddNoJSONEscapeLong(const char* p, size_t len) {
  if (len == 0) return;  // p may then be null: memcpy must not see it
  if (len <= size_t(BEnd - B)) {
    memcpy(B, p, len);
    B += len;
    return;
  }
  // Longer than the free space: written in buffer-sized pieces.
  while (len) {
    if (B == BEnd) FlushToStreamKeepLast();
    // After a flush at least one byte is free, so each pass moves forward; a text much larger than
    // the buffer takes several passes.
    size_t n = std::min(len, size_t(BEnd - B));
    memcpy(B, p, n);
    B += n;
    p += n;
    len -= n;
  }
}

void TTextWriter::AddNoJSONEscapeW(const char16_t* p, size_t aCount) { AddUtf16(p, aCount, false); }

// Units below 0x80 are copied (or escaped); the others are UTF-8 encoded,
// a surrogate pair being combined and a lone surrogate written as U+FFFD.
void TTextWriter::AddUtf16(const char16_t* p, size_t aCount, bool escape) {
  // A null pointer writes nothing. A count of 0 means that the text runs up to its terminating 0
  // unit, so a caller with an empty text that has no terminator must not call this.
  if (!p) return;
  if (aCount == 0)
    while (p[aCount]) aCount++;
  const char16_t* end = p + aCount;
  while (p < end) {
    Ensure(8);
    uint32_t u = *p++;
    if (u < 0x80) {
      // A 0 unit ends the text even when aCount goes further.
      if (u == 0) return;
      if (escape && JsonEscape[u] >= 2)
        B += WriteJsonEscape(B, uint8_t(u));
      else
        *B++ = char(u);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (u <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
        // Each half gives 10 bits. The pair D83D DE00 gives 0x3D shifted left by 10, plus 0x200,
        // plus 0x10000, which is U+1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(*p++) - 0xDC00);
      } else {
        u = 0xFFFD;
      }
    }
    B += Utf8EncodeCodePoint(B, u);
  }
}

void TTextWriter::Add(std::string_view text, TTextWriterKind kind) {
  switch (kind) {
    case twJSONEscape:
      AddJSONEscapeBuffer(text.data(), text.size());
      break;
    case twOnSameLine:
      AddOnSameLine(text);
      break;
    default:
      AddNoJSONEscape(text.data(), text.size());
  }
}

// Control characters, line breaks and tabs among them, become one space each, so the length is
// unchanged. Bytes from 0x80 up are compared as unsigned and pass through.
void TTextWriter::AddOnSameLine(std::string_view text) {
  const char* p = text.data();
  size_t len = text.size();
  while (len) {
    if (B == BEnd) FlushToStreamKeepLast();
    size_t n = std::min(len, size_t(BEnd - B));
    for (size_t i = 0; i < n; i++) {
      unsigned char c = p[i];
      B[i] = c < 32 ? ' ' : char(c);
    }
    B += n;
    p += n;
    len -= n;
  }
}

void TTextWriter::AddQuotedStr(std::string_view text, char quote, size_t maxLen) {
  size_t len = text.size();
  bool cut = maxLen > 0 && len > maxLen;
  if (cut) {
    // Room is left for the dots: with maxLen 10, a text of 20 letters keeps 7 of them and adds
    // "...". With maxLen of 3 or less just the dots remain. The quotes, and those doubled below,
    // are not counted.
    len = maxLen > 3 ? maxLen - 3 : 0;
    // never split a UTF-8 sequence
    while (len > 0 && (uint8_t(text[len]) & 0xC0) == 0x80) len--;
  }
  Add(quote);
  const char* p = text.data();
  const char* end = p + len;
  while (p < end) {
    const char* q = static_cast<const char*>(memchr(p, quote, size_t(end - p)));
    if (!q) {
      AddNoJSONEscape(p, size_t(end - p));
      break;
    }
    // The piece includes the quote it found, and a second one follows: with ' as the quote, O'Neil
    // is written as 'O''Neil'.
    AddNoJSONEscape(p, size_t(q - p + 1));
    Add(quote);
    p = q + 1;
  }
  if (cut) AddShort("...");
  Add(quote);
}

void TTextWriter::AddPropName(std::string_view name) {
  // Names go unquoted when the extended option is set without the standard one; if both are set,
  // the standard form with quotes wins. The unquoted form is not escaped.
  if ((fCustomOptions & (twoForceJSONExtended | twoForceJSONStandard)) == twoForceJSONExtended) {
    AddNoJSONEscape(name.data(), name.size());
    Add(':');
  } else {
    AddFieldName(name);
  }
}

void TTextWriter::AddFieldName(std::string_view name) {
  Add('"');
  AddJSONEscapeBuffer(name.data(), name.size());
  Add('"', ':');
}

void TTextWriter::AddTrimLeftLowerCase(std::string_view name) {
  // Drops a lowercase prefix as used in enumeration names: soCurrent gives Current. A name made
  // only of lowercase letters is written whole, as nothing would be left of it.
  size_t i = 0;
  while (i < name.size() && name[i] >= 'a' && name[i] <= 'z') i++;
  if (i == name.size()) i = 0;
  AddShort(name.substr(i));
}

void TTextWriter::AddChars(char c, size_t count) {
  // A count of the buffer size or more writes nothing at all and does not fill up to a limit.
  if (count < 1 || count >= fTempBufSize) return;
  while (count) {
    if (B == BEnd) FlushToStreamKeepLast();
    size_t n = std::min(count, size_t(BEnd - B));
    memset(B, c, n);
    B += n;
    count -= n;
  }
}

void TTextWriter::AddCRAndIndent() {
  // A tab as the last character means the line is already indented, so two calls in a row do not
  // produce an empty line. At level 0 no tab is written, so this test does not catch that case.
  if (LastChar() == '\t') return;
  size_t level = size_t(std::max(fHumanReadableLevel, 0));
  if (level >= fTempBufSize) return;
  AddCR();
  AddChars('\t', level);
}

void TTextWriter::AddEndOfLine(int level) {
  size_t eolLen;
  // The length of the line end is kept because it is cut from the line passed to the callbacks.
  if (fCustomOptions & twoEndOfLineCRLF) {
    AddCR();
    eolLen = 2;
  } else {
    Add('\n');
    eolLen = 1;
  }
  if (fEchos.empty()) return;
  size_t pos = PendingBytes();
  std::string_view line;
  // If no flush came in the middle, the line is still whole in the buffer and is viewed there
  // without a copy. Otherwise its first part waits in fEchoBuf and the rest is joined to it.
  if (fEchoBuf.empty()) {
    line = std::string_view(fTempBuf.get() + fEchoStart, pos - fEchoStart);
  } else {
    fEchoBuf.append(fTempBuf.get() + fEchoStart, pos - fEchoStart);
    line = fEchoBuf;
  }
  line.remove_suffix(std::min(eolLen, line.size()));
  // The last registered callback runs first; one that throws is dropped.
  for (size_t i = fEchos.size(); i-- > 0;) {
    // A callback may remove others, or all of them through EchoReset, so the index is checked
    // against the current size on each pass.
    if (i >= fEchos.size()) continue;
    // This copy keeps the function alive while it runs, even if it removes its own entry.
    std::shared_ptr<TOnTextWriterEcho> callback = fEchos[i].Callback;
    try {
      (*callback)(*this, level, line);
    } catch (...) {
      // The list may have changed during the call, so the entry is erased only if it is still the
      // same callback.
      if (i < fEchos.size() && fEchos[i].Callback == callback) fEchos.erase(fEchos.begin() + i);
    }
  }
  fEchoBuf.clear();
  fEchoStart = PendingBytes();
}

size_t TTextWriter::EchoAdd(TOnTextWriterEcho aEcho) {
  // 0 stands for "not registered" when an empty function is passed.
  if (!aEcho) return 0;
  if (fEchos.empty()) {
    // The first line echoed starts here.
    fEchoStart = PendingBytes();
    fEchoBuf.clear();
  }
  size_t handle = fEchoNextHandle++;
  fEchos.push_back({handle, std::make_shared<TOnTextWriterEcho>(std::move(aEcho))});
  return handle;
}

void TTextWriter::EchoRemove(size_t aHandle) {
  std::erase_if(fEchos, [aHandle](const TEcho& e) { return e.Handle == aHandle; });
}

void TTextWriter::EchoReset() { fEchos.clear(); }

// ---------------------------------------------------------------- escaping

namespace {

// High bit of each byte of v that is below 0x20, '"' or '\\'. The lowest
// flag is exact; flags above a true one may be false.
inline uint64_t JsonEscapeFlags(uint64_t v) {
  // Subtracting 0x20 from a byte sets its high bit if the byte was smaller, and the "& ~v" leaves
  // out bytes that had it already. A quote or backslash is first turned into 0 by the xor, then
  // found the same way with 1. Borrows travel upwards, which is why the flag above a true one can
  // be wrong.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
  return (((v - ones * 0x20) & ~v) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
}

}  // namespace

void TTextWriter::AddJSONEscapeBuffer(const char* p, size_t len) {
  // The length is required here, with no search for a terminator, unlike in AddUtf16.
  if (!p || len == 0) return;
  if (len <= 16 && BEnd - B >= 16) {
    // Short texts (names, small values): one word test, then one copy. A
    // flag exists only when some byte truly needs escaping.
    uint64_t flags;
    // Two overlapping reads cover each length without a loop: 10 bytes are tested as 0 to 7 and 2
    // to 9. Testing a byte twice does no harm.
    if (len >= 8) {
      uint64_t a, b;
      memcpy(&a, p, 8);
      memcpy(&b, p + len - 8, 8);
      flags = JsonEscapeFlags(a) | JsonEscapeFlags(b);
    } else if (len >= 4) {
      uint32_t a, b;
      memcpy(&a, p, 4);
      memcpy(&b, p + len - 4, 4);
      flags = JsonEscapeFlags(uint64_t(a) | uint64_t(b) << 32);
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      // For 1 to 3 bytes the indexes 0, len / 2 and len - 1 reach each of them. The unused places
      // hold 'a', since zeros would count as control characters and raise a flag.
      flags = JsonEscapeFlags(0x6161616161000000ull | uint64_t(u[0]) | uint64_t(u[len >> 1]) << 8 |
                              uint64_t(u[len - 1]) << 16);
    }
    if (!flags) {
      CopySmall(B, p, len);
      B += len;
      return;
    }
  }
  auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char* const start = s;
  const unsigned char* const end = s + len;
  while (s < end) {
    // 16 bytes of a clean run plus one escape always fit after this.
    if (BEnd - B < 22) FlushToStreamKeepLast();
    const size_t n = size_t(end - s);
#if defined(__SSE2__)
    if (n >= 16) {
      // Store 16 bytes, then keep only those before the first byte that
      // needs escaping.
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      // The 16 bytes are stored before they are tested. Those past the first match are overwritten
      // later, because B advances only over the clean ones.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(B), v);
      // The unsigned maximum with 31 equals 31 just for bytes from 0 to 31, so bytes from 0x80 up
      // are not taken for control characters.
      __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(31)), _mm_set1_epi8(31));
      __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      __m128i bslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      unsigned mask = unsigned(_mm_movemask_epi8(_mm_or_si128(ctrl, _mm_or_si128(quote, bslash))));
      if (mask == 0) {
        s += 16;
        B += 16;
        continue;
      }
      // Bit i of the mask stands for byte i, so the count of trailing zeros is the number of clean
      // bytes. For abc" it is 3, and s then points at the quote.
      unsigned k = unsigned(__builtin_ctz(mask));
      s += k;
      B += k;
    } else
#endif
        if (n >= 8) {
      // the same for 8 bytes in a 64-bit word
      uint64_t v;
      memcpy(&v, s, 8);
      memcpy(B, &v, 8);
      uint64_t mask = JsonEscapeFlags(v);
      if (mask == 0) {
        s += 8;
        B += 8;
        continue;
      }
      // The flag is the top bit of its byte, so dividing by 8 gives the byte index: byte 3 sets
      // bit 31, and 31 / 8 is 3. This relies on little-endian order.
      unsigned k = unsigned(__builtin_ctzll(mask)) >> 3;
      s += k;
      B += k;
    } else if (size_t(end - start) >= 8) {
      // A short tail: test the last 8 bytes of the text, dropping the flags
      // of those already written.
      uint64_t v;
      memcpy(&v, end - 8, 8);
      // With n = 3, five of the 8 bytes were handled before, so the mask is shifted by 40 bits.
      // The text has at least 8 bytes here, so reading from end - 8 stays inside it.
      uint64_t mask = JsonEscapeFlags(v) >> ((8 - n) * 8);
      size_t k = mask ? size_t(__builtin_ctzll(mask)) >> 3 : n;
      CopySmall(B, reinterpret_cast<const char*>(s), k);
      s += k;
      B += k;
      if (k == n) break;
    } else {
      while (s < end && JsonEscape[*s] == 0) *B++ = char(*s++);
      if (s == end) break;
    }
    unsigned char c = *s++;
    // The table decides for this byte. It matters after the tail case, where the shift may remove
    // a true flag and leave a false one as the lowest.
    if (JsonEscape[c] == 0) {
      *B++ = char(c);  // a flag above an earlier escape may be false
      continue;
    }
    // A 0 byte ends the text, whatever len says.
    if (c == 0) return;
    B += WriteJsonEscape(B, c);
  }
}

void TTextWriter::AddJSONEscapeW(const char16_t* p, size_t aCount) { AddUtf16(p, aCount, true); }

void TTextWriter::AddJSONEscapeAnsiString(const WinAnsiString& text) {
  // Code page 1252: bytes 0x80-0x9F differ from Latin-1.
  static constexpr char16_t Cp1252High[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  // a 0 byte ends the text
  const unsigned char* end = s + strnlen(text.data(), text.size());
  while (s < end) {
    const unsigned char* run = s;
    while (s < end && *s < 0x80) s++;
    // ASCII runs go through the escaping routine; what follows needs no escaping, as its code
    // points start at 0x80.
    if (s > run) AddJSONEscapeBuffer(reinterpret_cast<const char*>(run), size_t(s - run));
    while (s < end && *s >= 0x80) {
      Ensure(4);
      unsigned char c = *s++;
      // From 0xA0 up the code page matches Latin-1, so the byte is its own code point. Byte 0x80
      // goes through the table and becomes U+20AC, three bytes in UTF-8.
      B += Utf8EncodeCodePoint(B, c < 0xA0 ? Cp1252High[c - 0x80] : c);
    }
  }
}

void TTextWriter::AddHtmlEscape(std::string_view text, TTextWriterHTMLFormat fmt) {
  for (unsigned char c : text) {
    // 6 is the length of the longest replacement, so one request covers each case.
    Ensure(6);
    switch (c) {
      case '"':
        // The break leaves the switch and falls to the plain copy below it, while continue skips
        // that copy after a replacement. Quotes matter inside attributes, and angle brackets in
        // the text outside them.
        if (fmt == hfOutsideAttributes) break;
        memcpy(B, "&quot;", 6);
        B += 6;
        continue;
      case '&':
        memcpy(B, "&amp;", 5);
        B += 5;
        continue;
      case '<':
        if (fmt == hfWithinAttributes) break;
        memcpy(B, "&lt;", 4);
        B += 4;
        continue;
      case '>':
        if (fmt == hfWithinAttributes) break;
        memcpy(B, "&gt;", 4);
        B += 4;
        continue;
      default:
        break;
    }
    *B++ = char(c);
  }
}

void TTextWriter::AddXmlEscape(std::string_view text) {
  for (unsigned char c : text) {
    Ensure(6);
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
        // Tab and line breaks are legal in XML, but a parser turns them into spaces inside
        // attribute values. Written as a character reference, a tab becomes &#x09; and survives.
        memcpy(B, "&#x", 3);
        B[3] = HexChars[c >> 4];
        B[4] = HexChars[c & 15];
        B[5] = ';';
        B += 6;
        break;
      case '"':
        memcpy(B, "&quot;", 6);
        B += 6;
        break;
      case '&':
        memcpy(B, "&amp;", 5);
        B += 5;
        break;
      case '\'':
        memcpy(B, "&apos;", 6);
        B += 6;
        break;
      case '<':
        memcpy(B, "&lt;", 4);
        B += 4;
        break;
      case '>':
        memcpy(B, "&gt;", 4);
        B += 4;
        break;
      default:
        if (c >= 32) *B++ = char(c);  // other control bytes are dropped
    }
  }
}

// ---------------------------------------------------------------- objects

void TTextWriter::AddInstanceName(const TObject* aObject, char aSeparator) {
  Add('"');
  if (aObject)
    AddShort(aObject->ClassName());
  else
    AddShort("void");
  Add('(');
  AddPointer(aObject);
  Add(')', '"');
  if (aSeparator) Add(aSeparator);
}

void TTextWriter::Add(const TVarRec& arg, TTextWriterKind kind) {
  switch (arg.VType) {
    case TVarRecKind::vtInteger:
      Add(int64_t(arg.VInteger));
      break;
    case TVarRecKind::vtInt64:
      Add(arg.VInt64);
      break;
    case TVarRecKind::vtUInt64:
      AddQ(arg.VUInt64);
      break;
    case TVarRecKind::vtBoolean:
      // Plain text shows a boolean as 1 or 0; AddJSONEscape handles this kind itself to write true
      // or false.
      Add(arg.VBoolean ? '1' : '0');
      break;
    case TVarRecKind::vtExtended:
      AddDouble(arg.VExtended);
      break;
    case TVarRecKind::vtCurrency:
      AddCurr64(arg.VCurrency);
      break;
    case TVarRecKind::vtChar:
      Add(std::string_view(&arg.VChar, 1), kind);
      break;
    case TVarRecKind::vtText:
      if (arg.VText.P) Add(std::string_view(arg.VText.P, arg.VText.Len), kind);
      break;
    case TVarRecKind::vtWideChar:
    case TVarRecKind::vtWideText: {
      // For a single character the pointer leads into arg itself, which lives for the whole call.
      const char16_t* p = arg.VType == TVarRecKind::vtWideChar ? &arg.VWideChar : arg.VWideText.P;
      size_t n = arg.VType == TVarRecKind::vtWideChar ? 1 : arg.VWideText.Len;
      if (!p || n == 0) break;
      // The JSON case escapes straight from UTF-16; other kinds need a temporary UTF-8 copy so
      // that the shared Add can treat them.
      if (kind == twJSONEscape) {
        AddJSONEscapeW(p, n);
      } else {
        RawUTF8 utf8 = Utf16ToUtf8(p, n);
        Add(std::string_view(utf8), kind);
      }
      break;
    }
    case TVarRecKind::vtObject:
      WriteObject(arg.VObject, woFullExpand);
      break;
    case TVarRecKind::vtClass:
      if (arg.VClass) AddShort(arg.VClass->Name);
      break;
    case TVarRecKind::vtVariant:
      if (arg.VVariant) AddVariant(*arg.VVariant, kind);
      break;
    case TVarRecKind::vtPointer:
      AddPointer(arg.VPointer);
      break;
    case TVarRecKind::vtInterface:
      AddPointer(arg.VInterface);
      break;
  }
}

void TTextWriter::AddJSONEscape(const TVarRec& arg) {
  switch (arg.VType) {
    case TVarRecKind::vtBoolean:
      Add(arg.VBoolean);
      break;
    case TVarRecKind::vtPointer:
      // An address has no meaning in JSON, so null is written in its place.
      AddShort("null");
      break;
    case TVarRecKind::vtObject:
      WriteObject(arg.VObject, woDontStoreDefault);
      break;
    case TVarRecKind::vtVariant:
      if (arg.VVariant)
        AddVariant(*arg.VVariant, twJSONEscape);
      else
        AddShort("null");
      break;
    case TVarRecKind::vtInterface:
      break;
    case TVarRecKind::vtChar:
    case TVarRecKind::vtText:
    case TVarRecKind::vtWideChar:
    case TVarRecKind::vtWideText:
    case TVarRecKind::vtClass:
      // Text kinds get their quotes here, as Add writes the escaped content alone. A null text or
      // class therefore gives an empty string and not null.
      Add('"');
      Add(arg, twJSONEscape);
      Add('"');
      break;
    default:
      Add(arg, twNone);
  }
}

void TTextWriter::Add(std::string_view format, std::initializer_list<TVarRec> args,
                      TTextWriterKind kind) {
  Add(format, args.begin(), args.size(), kind);
}

void TTextWriter::Add(std::string_view format, const TVarRec* args, size_t argCount,
                      TTextWriterKind kind) {
  // A lone placeholder skips the scan; with no argument it writes nothing, as the loop would.
  if (format == "%") {
    if (argCount) Add(args[0], kind);
    return;
  }
  size_t next = 0;
  const char* p = format.data();
  const char* end = p + format.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '%' && *p != '\r') p++;
    if (p > run) AddNoJSONEscape(run, size_t(p - run));
    if (p == end) break;
    if (*p == '%') {
      // A placeholder without an argument is dropped, and surplus arguments are ignored: "a=%,b=%"
      // with the single value 1 gives "a=1,b=".
      if (next < argCount) Add(args[next++], kind);
    } else {
      AddCR();
    }
    p++;
  }
}

void TTextWriter::AddClassName(const TObject* aObject) {
  if (aObject) AddShort(aObject->ClassName());
}

namespace {

// The value of a variant payload, direct or by reference.
template <class T>
T VariantValue(const TVarData& v) {
  T result;
  // T must have the size of the payload named by VType. The copy through memcpy avoids reading the
  // storage through a pointer of another type or alignment.
  memcpy(&result, (v.VType & varByRef) ? v.VPointer : static_cast<const void*>(&v.VAny), sizeof(T));
  return result;
}

}  // namespace

void TTextWriter::AddVariant(const Variant& value, TTextWriterKind kind) {
  AddVariant(value.Data(), kind);
}

void TTextWriter::AddVariant(const TVarData& value, TTextWriterKind kind) {
  // References to another variant are followed first; a reference to a plain value keeps varByRef,
  // which the cases below handle through VariantValue.
  const TVarData& v = VarDeref(value);
  const uint16_t code = uint16_t(v.VType & ~varByRef);
  // A null reference is written as null before any case could read through it.
  if ((v.VType & varByRef) && !v.VPointer && code > varNull) {
    AddShort("null");
    return;
  }
  switch (code) {
    case varEmpty:
    case varNull:
      AddShort("null");
      return;
    case varSmallint:
      Add(int64_t(VariantValue<int16_t>(v)));
      return;
    case varInteger:
      Add(int64_t(VariantValue<int32_t>(v)));
      return;
    case varShortInt:
      Add(int64_t(VariantValue<int8_t>(v)));
      return;
    case varByte:
      Add(int64_t(VariantValue<uint8_t>(v)));
      return;
    case varWord:
      Add(int64_t(VariantValue<uint16_t>(v)));
      return;
    case varLongWord:
      Add(int64_t(VariantValue<uint32_t>(v)));
      return;
    case varInt64:
      Add(VariantValue<int64_t>(v));
      return;
    case varUInt64:
      AddQ(VariantValue<uint64_t>(v));
      return;  // unsigned, never "-1"
    case varSingle:
      AddSingle(VariantValue<float>(v));
      return;
    case varDouble:
      AddDouble(VariantValue<double>(v));
      return;
    case varCurrency:
      AddCurr64(VariantValue<int64_t>(v));
      return;
    case varDate:
      // A date is quoted whatever the kind, unlike strings, which get quotes for JSON alone.
      AddDateTime(VariantValue<double>(v), 'T', '"');
      return;
    case varBoolean:
      // Any nonzero value counts as true, including 0xFFFF, the usual form of true in a variant.
      Add(VariantValue<uint16_t>(v) != 0);
      return;
    case varString: {
      const auto* s = static_cast<const RawUTF8*>((v.VType & varByRef) ? v.VPointer : v.VAny);
      // The quotes are written even if the string pointer is null, so JSON receives an empty
      // string.
      if (kind == twJSONEscape) Add('"');
      if (s) Add(std::string_view(*s), kind);
      if (kind == twJSONEscape) Add('"');
      return;
    }
    case varOleStr:
    case varUString: {
      const auto* s = static_cast<const KavUnicode*>((v.VType & varByRef) ? v.VPointer : v.VAny);
      if (kind == twJSONEscape) Add('"');
      if (s) {
        if (kind == twNone) {
          AddNoJSONEscapeW(s->data(), s->size());
        } else {
          RawUTF8 utf8 = Utf16ToUtf8(s->data(), s->size());
          Add(std::string_view(utf8), kind);
        }
      }
      if (kind == twJSONEscape) Add('"');
      return;
    }
    default:
      // Registered types are looked up after the built-in codes, so they cannot replace one of
      // those. The type writes into this same writer.
      if (const TCustomVariantType* custom = FindCustomVariantType(code)) {
        custom->ToJSON(v, *this);
        return;
      }
  }
  throw EKavException(RawUTF8(ClassName()) + ".AddVariant(VType=" + std::to_string(v.VType) + ")");
}

void TTextWriter::WriteObject(const TObject* aObject, TTextWriterWriteObjectOptions aOptions) {
  if (!aObject) {
    AddShort("null");
    return;
  }
  // An exception becomes an object with one member, its class name, holding the message:
  // {"EStreamError":"text"}.
  if (const auto* e = dynamic_cast<const Exception*>(aObject)) {
    Add('{', '"');
    AddShort(e->ClassName());
    AddShort("\":\"");
    AddJSONEscape(e->Message());
    Add('"', '}');
    return;
  }
  if (const auto* list = dynamic_cast<const TRawUTF8List*>(aObject)) {
    Add('[');
    for (int i = 0; i < list->Count(); i++) {
      Add('"');
      AddJSONEscape(list->Get(i));
      Add('"', ',');
    }
    // A comma follows each item and the last is taken back here. That works across a flush because
    // the last byte stays in the buffer. An empty list ends with '[' and gives [].
    CancelLastComma();
    Add(']');
    return;
  }
  AddShort("null");
}

// ---------------------------------------------------------------- Base64

void TTextWriter::WrBase64(const void* data, size_t len, bool withMagic) {
  if (withMagic) {
    // With the marker asked for, empty data is written as null without quotes; without it, empty
    // data writes nothing.
    if (len == 0) {
      AddShort("null");
      return;
    }
    Add('"');
    AddShort(Base64BlobMarker);
  }
  auto* s = static_cast<const uint8_t*>(data);
  while (len) {
    if (BEnd - B < 8) FlushToStreamKeepLast();
    // A piece is a multiple of 3 bytes, except the last one.
    size_t n = std::min(len, size_t(BEnd - B) / 4 * 3);
    B = Base64EncodeBuffer(B, s, n);
    s += n;
    len -= n;
  }
  if (withMagic) Add('"');
}

}  // namespace kav
