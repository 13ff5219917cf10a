// HTTP content encodings "kavlz" and "gzip", the zlib helpers and CRC-32.
#include <gtest/gtest.h>
#include <zlib.h>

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

// Emits the high nibble first, so byte 0x1F gives "1F". The loop variable is unsigned because a
// signed char of 0x80 or more would index digits with a negative number.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Names repeat every 37 rows while the IDs keep changing, so the text packs well without being one
// constant run. The tests rely on that: one expects a packed size under a third of the input.
std::string Json(size_t rows) {
  std::string s = "{\"fieldCount\":2,\"values\":[\"ID\",\"Name\"";
  for (size_t i = 0; i < rows; ++i)
    s += "," + std::to_string(i) + ",\"name " + std::to_string(i % 37) + "\"";
  return s + "]}";
}

// Writes v in the host's byte order over four existing bytes. It never grows the string, so at + 4
// must not exceed s.size().
void Store32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// A "kavlz" body with valid checksums around an arbitrary raw block: what a
// hostile client can send.
std::string ForgedKavLZ(const std::string& block, const std::string& claimedPlain) {
  // Eight bytes precede the block: the checksum of the plain data at 0, then that of the packed
  // block at 4. As both match, a refusal has to come from decoding the block itself.
  std::string body(8, '\0');
  Store32(body, 0, ChecksumHash32(claimedPlain.data(), claimedPlain.size()));
  Store32(body, 4, ChecksumHash32(block.data(), block.size()));
  return body + block;
}

class HttpCodecs : public testing::Test {
 protected:
  // MaximumDecodedSizeApplies lowers the limit, and the setting would outlive it. Restoring it
  // here also covers a test that ends early on a failed ASSERT.
  void TearDown() override { SetHttpCodecMaxDecodedSize(HTTP_CODEC_DEFAULT_MAX_DECODED_SIZE); }
};

TEST_F(HttpCodecs, GzipMemberLayout) {
  std::string data = "hello";
  ASSERT_EQ(GZipHttpCodec(data, true), "gzip");
  // Magic 1F8B, method 08 (deflate), then zero flags, time, extra flags and OS byte, which keeps
  // the output reproducible.
  EXPECT_EQ(Hex(data.substr(0, 10)), "1F8B0800000000000000");
  // The trailer is little-endian: CRC-32 0x3610A686 is stored as 86A61036, followed by the plain
  // length 5 as 05000000.
  EXPECT_EQ(Hex(data.substr(data.size() - 8)), "86A6103605000000");
  ASSERT_EQ(GZipHttpCodec(data, false), "gzip");
  EXPECT_EQ(data, "hello");
}

TEST_F(HttpCodecs, RoundTripsAndPeerInterop) {
  const std::string json = Json(3000);
  // Both codecs share one signature: true packs the string in place, false unpacks it, and the
  // result is the encoding name, or an empty string on refusal.
  for (THttpSocketCompress codec : {&KavLZHttpCodec, &GZipHttpCodec}) {
    std::string data = json;
    const RawUTF8 name = codec(data, true);
    EXPECT_LT(data.size(), json.size() / 3) << name;
    EXPECT_EQ(codec(data, false), name);
    EXPECT_EQ(data, json) << name;
    // Empty data still reports the encoding name but stays empty, with no header or checksum
    // added.
    std::string empty;
    EXPECT_EQ(codec(empty, true), name);
    EXPECT_TRUE(empty.empty());
  }
  // zlib's own gzip reader accepts our member, and we accept zlib's.
  std::string ours = json;
  GZipHttpCodec(ours, true);
  std::string plain(json.size(), '\0');
  z_stream z{};
  // Window bits 31 mean 15 for the largest window plus 16 for a gzip wrapper, so a zlib or raw
  // stream would fail here.
  ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(ours.data());
  z.avail_in = uInt(ours.size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = uInt(plain.size());
  // Z_STREAM_END is returned only after zlib has checked the CRC and length in the trailer, so
  // this covers the trailer as well as the data.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(plain, json);

  std::string theirs(json.size() + 1024, '\0');
  z = z_stream{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
  z.avail_in = uInt(json.size());
  z.next_out = reinterpret_cast<Bytef*>(theirs.data());
  z.avail_out = uInt(theirs.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was allocated larger than needed. Without this cut the codec would look for the
  // gzip trailer in the zero padding.
  theirs.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_EQ(GZipHttpCodec(theirs, false), "gzip");
  EXPECT_EQ(theirs, json);
}

TEST_F(HttpCodecs, GzipRefusesMembersItDoesNotAccept) {
  std::string good = Json(100);
  GZipHttpCodec(good, true);
  struct Case {
    const char* name;
    void (*damage)(std::string&);
  };
  // Each entry breaks one property of a valid member. The last four bytes hold the length and the
  // four before them the CRC. The shortened case keeps the first and last 20 bytes, so header and
  // trailer stay intact; 18 bytes is a 10-byte header plus an 8-byte trailer's worth, with no room
  // for data.
  const Case cases[] = {
      {"FNAME flag set", [](std::string& s) { s[3] = 0x08; }},
      {"not gzip", [](std::string& s) { s[0] = 'x'; }},
      {"size field 0", [](std::string& s) { Store32(s, s.size() - 4, 0); }},
      {"size one too large",
       [](std::string& s) {
         uint32_t n;
         std::memcpy(&n, s.data() + s.size() - 4, 4);
         Store32(s, s.size() - 4, n + 1);
       }},
      {"size one too small",
       [](std::string& s) {
         uint32_t n;
         std::memcpy(&n, s.data() + s.size() - 4, 4);
         Store32(s, s.size() - 4, n - 1);
       }},
      {"announces 4 GB", [](std::string& s) { Store32(s, s.size() - 4, 0xFFFFFFFF); }},
      {"CRC mismatch", [](std::string& s) { s[s.size() - 8] ^= 1; }},
      {"corrupt deflate data",
       [](std::string& s) {
         // Offset 10 is the first deflate byte. The low three bits of 0xFF announce a final block
         // of reserved type 3, which no decoder may accept.
         for (size_t i = 10; i < 30; ++i) s[i] = char(0xFF);
       }},
      {"deflate data cut short", [](std::string& s) { s.erase(20, s.size() - 40); }},
      {"18 bytes", [](std::string& s) { s.resize(18); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    // Taken after the damage, since the codec works in place and a refusal must leave the caller's
    // body byte for byte as it was.
    const std::string before = bad;
    EXPECT_EQ(GZipHttpCodec(bad, false), "");
    EXPECT_EQ(bad, before);
  }
}

TEST_F(HttpCodecs, KavLZRefusesDamagedAndForgedBodies) {
  const std::string json = Json(500);
  std::string good = json;
  ASSERT_EQ(KavLZHttpCodec(good, true), "kavlz");
  struct Case {
    const char* name;
    std::string body;
  };
  // The 8-byte body is a header without a block, and the 9-byte one has half of the block's 2-byte
  // length. The forged strings pass explicit sizes because they contain zero bytes that would
  // otherwise end the literal.
  const Case cases[] = {
      {"8 bytes", good.substr(0, 8)},
      {"9 bytes", good.substr(0, 9)},
      {"block checksum wrong",
       [&] {
         std::string s = good;
         s[4] ^= 1;
         return s;
       }()},
      {"data checksum wrong",
       [&] {
         // Only the checksum of the plain data is changed, so the block still passes its own
         // checksum and the mismatch concerns the decoded result.
         std::string s = good;
         s[0] ^= 1;
         return s;
       }()},
      {"cut short", good.substr(0, good.size() - 1)},
      // Valid checksums, hostile items: a match naming an empty slot.
      {"forged match on an empty slot", ForgedKavLZ(std::string("\x06\x00\x08\x00\x00\x00"
                                                                "abc"
                                                                "\x31\x12",
                                                                11),
                                                    "abcabc")},
      // Valid checksums, a 15-byte body announcing 2 GB: refused before any
      // allocation.
      {"forged huge length", ForgedKavLZ(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00"
                                                     "abc",
                                                     11),
                                         "")},
      {"forged length header cut short", ForgedKavLZ(std::string("\x00\x80", 2), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    EXPECT_EQ(KavLZHttpCodec(body, false), "");
    EXPECT_EQ(body, c.body);
  }
  // A forged block that is well formed is just data.
  std::string fine = ForgedKavLZ(std::string("\x06\x00\x08\x00\x00\x00"
                                             "abc"
                                             "\x71\x45",
                                             11),
                                 "abcabc");
  // Control word 8 sets bit 3, so three literals are followed by a match. Its word 0x4571 means
  // slot 0x457 and length 1 + 2 = 3. "abc" reads as 0x636261, and 0x261 ^ 0x636 = 0x457, the slot
  // those literals filled. The refused twin uses 0x1231, slot 0x123, which nothing filled.
  EXPECT_EQ(KavLZHttpCodec(fine, false), "kavlz");
  EXPECT_EQ(fine, "abcabc");
}

TEST_F(HttpCodecs, MaximumDecodedSizeApplies) {
  const std::string json = Json(2000);
  std::string kav = json, gz = json;
  KavLZHttpCodec(kav, true);
  GZipHttpCodec(gz, true);
  // One byte under the real size must refuse, and the exact size must pass, so the limit is
  // inclusive. The same two strings are decoded again below, which works only because a refusal
  // leaves them unchanged.
  SetHttpCodecMaxDecodedSize(json.size() - 1);
  EXPECT_EQ(KavLZHttpCodec(kav, false), "");
  EXPECT_EQ(GZipHttpCodec(gz, false), "");
  SetHttpCodecMaxDecodedSize(json.size());
  EXPECT_EQ(KavLZHttpCodec(kav, false), "kavlz");
  EXPECT_EQ(GZipHttpCodec(gz, false), "gzip");
  EXPECT_EQ(kav, json);
  EXPECT_EQ(gz, json);
}

TEST(KavZip, Crc32MatchesZlib) {
  EXPECT_EQ(Crc32(0, "hello", 5), 0x3610A686u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
  // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::string data(3000, '\0');
  for (auto& c : data) c = char(rng());
  for (size_t offset : {0, 1, 3, 7}) {
    // Lengths on both sides of 8 and 16, combined with odd starting offsets, exercise short tails
    // and unaligned starts. The furthest read ends at 7 + 2990 = 2997, inside the 3000 bytes.
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 64, 1000, 2990}) {
      const auto* p = reinterpret_cast<const Bytef*>(data.data() + offset);
      ASSERT_EQ(Crc32(0, p, n), crc32(0, p, uInt(n))) << offset << "+" << n;
    }
  }
  // Chaining equals one pass.
  EXPECT_EQ(Crc32(Crc32(0, data.data(), 1001), data.data() + 1001, 999),
            Crc32(0, data.data(), 2000));
}

TEST(KavZip, OneShotHelpersReportIncompleteResults) {
  const std::string json = Json(1000);
  for (bool zlibFormat : {true, false}) {
    SCOPED_TRACE(zlibFormat ? "zlib format" : "raw");
    // Giving the output only the input's size is enough because this JSON shrinks; data that does
    // not compress could need more.
    std::string packed(json.size(), '\0');
    const size_t n =
        DeflateBuffer(json.data(), packed.data(), json.size(), packed.size(), 1, zlibFormat);
    // Sized exactly to the result, so inflating must succeed with no spare byte; the check below
    // with one byte less must throw.
    std::string plain(json.size(), '\0');
    EXPECT_EQ(InflateBuffer(packed.data(), plain.data(), n, plain.size(), zlibFormat), json.size());
    EXPECT_EQ(plain, json);
    // Too small an output: an error, never a truncated result.
    EXPECT_THROW(DeflateBuffer(json.data(), packed.data(), json.size(), 10, 1, zlibFormat),
                 EKavZipException);
    EXPECT_THROW(InflateBuffer(packed.data(), plain.data(), n, plain.size() - 1, zlibFormat),
                 EKavZipException);
    // Truncated input.
    EXPECT_THROW(InflateBuffer(packed.data(), plain.data(), n / 2, plain.size(), zlibFormat),
                 EKavZipException);
  }
  // In raw format there is no header to reject, so the error has to come from the deflate data:
  // 0xFF again starts a block of the reserved type.
  const std::string garbage(100, '\xFF');
  std::string out(1000, '\0');
  try {
    InflateBuffer(garbage.data(), out.data(), garbage.size(), out.size(), false);
    FAIL() << "corrupt data accepted";
  } catch (const EKavZipException& e) {
    // Z_DATA_ERROR is -3, the number the message must also carry. A try block is used because
    // EXPECT_THROW checks only the type, not the code or text.
    EXPECT_EQ(e.ZlibCode(), Z_DATA_ERROR);
    EXPECT_STREQ(e.what(), "Error -3 during zip/deflate process");
  }
}

}  // namespace
}  // namespace kav
