// KavLZ stream containers: stored and compressed forms, finding a container
// from the end, reading several in a row, and rejecting damaged ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"
#include "core/KavHash.h"

namespace kav {
namespace {

// Copies the four bytes because an offset such as 20 + stored need not be aligned for a direct
// 32-bit read. The caller makes sure that at + 4 lies within the string.
uint32_t Field(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
void SetField(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// The seed is fixed and the standard defines the output of mt19937, so a failure can be repeated
// with the same bytes. Such data has no repeats worth compressing.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The repeated keys make this compress well while the values keep changing: row 1 is
// {"ID":1,"Name":"user7","Age":21}.
std::string JsonRows(size_t rows) {
  std::string s = "{\"fieldCount\":3,\"values\":[\"ID\",\"Name\",\"Age\"";
  for (size_t i = 0; i < rows; ++i)
    s += ",{\"ID\":" + std::to_string(i) + ",\"Name\":\"user" + std::to_string(i * 7) +
         "\",\"Age\":" + std::to_string(20 + i % 50) + "}";
  return s + "]}";
}

// KavLZStreamWrite appends to out and returns the number of bytes it added, which equals the whole
// size only because out starts empty.
std::string Container(const std::string& data, uint32_t magic = KAVLZ_MAGIC_MEMSTORAGE) {
  std::string out;
  const size_t written = KavLZStreamWrite(data.data(), data.size(), out, magic);
  EXPECT_EQ(written, out.size());
  return out;
}

TEST(KavLZStream, StoredAndCompressedForms) {
  struct Case {
    const char* name;
    std::string data;
    bool stored;
  };
  const Case cases[] = {
      {"random bytes are stored", RandomBytes(1000, 1), true},
      {"empty data is stored", "", true},
      {"JSON is compressed", JsonRows(200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string box = Container(c.data);
    const uint32_t stored = Field(box, 4);
    // The 28 bytes around the body are a 20-byte header and an 8-byte trailer, so empty data gives
    // a container of 28 bytes.
    ASSERT_EQ(box.size(), stored + 28u);
    EXPECT_EQ(Field(box, 0), KAVLZ_MAGIC_MEMSTORAGE);
    EXPECT_EQ(Field(box, 12), c.data.size());
    EXPECT_EQ(Field(box, 16), ChecksumHash32(c.data.data(), c.data.size()));
    // The trailer repeats the total size and the magic, so that a reader starting at the end can
    // step back to the header. For 1000 stored bytes the container has 1028; offset 1020 holds
    // 1028 and offset 1024 the magic.
    EXPECT_EQ(Field(box, 20 + stored), stored + 28);
    EXPECT_EQ(Field(box, 24 + stored), KAVLZ_MAGIC_MEMSTORAGE);
    // Data is in stored form when both sizes agree and both checksums agree, since the body is
    // then the data itself.
    EXPECT_EQ(stored == c.data.size() && Field(box, 8) == Field(box, 16), c.stored);
    if (c.stored)
      EXPECT_EQ(box.substr(20, stored), c.data);
    else
      EXPECT_LT(stored, c.data.size() / 2);
    RawByteString back;
    ASSERT_TRUE(KavLZStreamRead(box, KAVLZ_MAGIC_MEMSTORAGE, back));
    EXPECT_EQ(back, c.data);
  }
}

TEST(KavLZStream, ReadsInSequenceAndFromTheEnd) {
  const std::string first = JsonRows(50), second = RandomBytes(300, 2);
  std::string data = Container(first);
  // Appended to the first container, directly after its trailer.
  KavLZStreamWrite(second.data(), second.size(), data, KAVLZ_MAGIC_MEMSTORAGE);
  size_t position = 0;
  RawByteString a, b;
  // position is both input and output: each successful read moves it past one container, trailer
  // included, so the second call starts at the second header.
  ASSERT_TRUE(KavLZStreamRead(data.data(), data.size(), position, KAVLZ_MAGIC_MEMSTORAGE, a));
  ASSERT_TRUE(KavLZStreamRead(data.data(), data.size(), position, KAVLZ_MAGIC_MEMSTORAGE, b));
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  EXPECT_EQ(position, data.size());

  // A container appended to other content (a symbol map after a program):
  // found through its trailer.
  const std::string program = RandomBytes(5000, 3) + Container(first, KAVLZ_MAGIC_SYMBOLMAP);
  RawByteString found;
  ASSERT_TRUE(KavLZStreamRead(program, KAVLZ_MAGIC_SYMBOLMAP, found));
  EXPECT_EQ(found, first);
  // The same container is there, but the magic asked for must match too.
  EXPECT_FALSE(KavLZStreamRead(program, KAVLZ_MAGIC_LOG, found));
}

TEST(KavLZStream, RejectsDamagedContainers) {
  const std::string good = Container(JsonRows(100));
  // Taken from the intact container, so the offsets used by the damage functions hold whatever
  // they change.
  const uint32_t stored = Field(good, 4);
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the stored size is passed
    // as a parameter.
    void (*damage)(std::string&, uint32_t stored);
  };
  // Cutting 9 bytes takes the 8-byte trailer and the last byte of the body, and 19 bytes are one
  // short of a header. Adding 100 to the stored size passes the end of the data, since only 8
  // bytes follow the body.
  const Case cases[] = {
      {"stored checksum off by one bit", [](std::string& s, uint32_t) { s[8] ^= 1; }},
      {"uncompressed checksum changed", [](std::string& s, uint32_t) { s[16] ^= 0x40; }},
      {"body byte changed", [](std::string& s, uint32_t n) { s[20 + n / 2] ^= 0x10; }},
      {"cut short", [](std::string& s, uint32_t) { s.resize(s.size() - 9); }},
      {"header only", [](std::string& s, uint32_t) { s.resize(19); }},
      {"uncompressed size differs from the block header",
       [](std::string& s, uint32_t) { SetField(s, 12, Field(s, 12) + 1); }},
      {"stored size beyond the data",
       [](std::string& s, uint32_t) { SetField(s, 4, Field(s, 4) + 100); }},
      {"other magic",
       [](std::string& s, uint32_t n) {
         // Header and trailer are both changed, so the container agrees with itself and is refused
         // only for its magic.
         SetField(s, 0, KAVLZ_MAGIC_LOG);
         SetField(s, 24 + n, KAVLZ_MAGIC_LOG);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad, stored);
    // The output starts with known text because a refused read must leave both it and the position
    // as they were.
    RawByteString out("unchanged");
    size_t position = 0;
    EXPECT_FALSE(KavLZStreamRead(bad.data(), bad.size(), position, KAVLZ_MAGIC_MEMSTORAGE, out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(position, 0u);
  }
}

// The stream forms, over a memory stream (read in place) and a file stream:
// sequential containers, a container found from the end, refusals that
// leave the position alone.
TEST(KavLZStream, StreamForms) {
  const std::string first = JsonRows(80), second = RandomBytes(200, 4);
  // Both sources are written to two destinations without a rewind in between, so KavLZStreamWrite
  // has to take the whole source whatever its position.
  TMemoryStream plain1, plain2;
  plain1.WriteBuffer(first.data(), first.size());
  plain2.WriteBuffer(second.data(), second.size());
  // Without a destination nothing is written and the result is 0, not an exception.
  EXPECT_EQ(KavLZStreamWrite(plain1, nullptr, KAVLZ_MAGIC_LOG), 0u);

  char pattern[] = "/tmp/kavlz-stream-XXXXXX";
  // Only the unique name is needed. The descriptor is closed and TFileStream opens the path
  // itself.
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string path = pattern;
  close(fd);
  {
    TMemoryStream memory;
    TFileStream file(path, TFileMode::fmCreate);
    for (TStream* dest : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
      dest->WriteText("prefix");
      const size_t n = KavLZStreamWrite(plain1, dest, KAVLZ_MAGIC_SYMBOLMAP);
      // The six bytes of "prefix" are not part of the count; they also place the first header at
      // offset 6.
      EXPECT_EQ(n, size_t(dest->Size()) - 6);
      KavLZStreamWrite(plain2, dest, KAVLZ_MAGIC_SYMBOLMAP);
    }
    for (TStream* source : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
      SCOPED_TRACE(source == &memory ? "memory stream" : "file stream");
      source->SetPosition(6);
      auto a = KavLZStreamRead(*source, KAVLZ_MAGIC_SYMBOLMAP);
      auto b = KavLZStreamRead(*source, KAVLZ_MAGIC_SYMBOLMAP);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(std::string(static_cast<const char*>(a->Memory()), size_t(a->Size())), first);
      EXPECT_EQ(std::string(static_cast<const char*>(b->Memory()), size_t(b->Size())), second);
      // The returned stream is rewound, so the caller can read it from its start at once.
      EXPECT_EQ(a->Position(), 0);
      EXPECT_EQ(source->Position(), source->Size());
      // From the start, where no header is: the last container, by its trailer.
      source->SetPosition(0);
      auto last = KavLZStreamRead(*source, KAVLZ_MAGIC_SYMBOLMAP);
      ASSERT_TRUE(last);
      EXPECT_EQ(size_t(last->Size()), second.size());
      source->SetPosition(6);
      // A valid container stands at this position, but with another magic, so the read gives null
      // and moves the position back.
      EXPECT_EQ(KavLZStreamRead(*source, KAVLZ_MAGIC_LOG), nullptr);
      EXPECT_EQ(source->Position(), 6);
    }
    // A damaged body: refused, position unchanged.
    file.SetPosition(6 + 20 + 5);
    // The position is past the prefix and the header, 5 bytes into the first body. The second
    // container is still whole, so the null below also shows that a matching header with a bad
    // body does not fall back to the search from the end.
    file.WriteText("\xFF\xFF");
    file.SetPosition(6);
    EXPECT_EQ(KavLZStreamRead(file, KAVLZ_MAGIC_SYMBOLMAP), nullptr);
    EXPECT_EQ(file.Position(), 6);
  }
  // The block above has ended, so the file stream is already closed.
  unlink(path.c_str());
}

TEST(KavLZStream, RefusesSourcesBeyondTheHeaderRange) {
  std::string out;
  // The null pointer works because the length is refused before any data is read, so no buffer of
  // that size is needed.
  EXPECT_THROW(KavLZStreamWrite(nullptr, KAVLZ_MAX_LENGTH + 1, out, KAVLZ_MAGIC_LOG),
               EKavException);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kav
