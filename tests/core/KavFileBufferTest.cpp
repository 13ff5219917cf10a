/*
 * Checks TFileBufferWriter and TFileBufferReader, a pair that stores numbers, texts, lists and
 * variants in a compact binary form. The writer collects bytes in a buffer and passes them to a
 * stream or file, so small buffers are used to force flushes in the middle of a value. The reader
 * must ask for values in the order they were written, since the form carries no field names. Some
 * tests fix the exact bytes, others write and read back, and the rest cover malformed input,
 * cancelling and direct access to the buffer.
 */
#include "core/KavFileBuffer.h"

#include <gtest/gtest.h>

#include "tests/support/HexText.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/KavException.h"
#include "core/KavRawUTF8List.h"
#include "core/KavVariant.h"

namespace kav {
namespace {

using kav::testkit::Hex;

// Runs body against a writer on a byte-string stream and returns the bytes.
template <class Body>
std::string Written(Body body, size_t bufferLength = 65536) {
  // The stream is declared outside the inner block so that it outlives the writer, which is
  // flushed and destroyed before the bytes are taken.
  TRawByteStringStream stream;
  {
    TFileBufferWriter writer(stream, bufferLength);
    body(writer);
    writer.Flush();
  }
  return stream.DataString();
}

TEST(TFileBufferWriter, ArrayLayoutsWriteTheDocumentedBytes) {
  // Each array starts with its count and a layout code, and an empty one consists of the count 0
  // alone. Layout 0 stores the raw four-byte values with no block length. The signed varint form
  // maps 1 to 01 and -1 to 02, so that small negative numbers stay short.
  struct Case {
    std::vector<int32_t> values;
    TFileBufferWriterKind layout;
    const char* hex;
  };
  // The sorted case reads as count 5, layout 3, block length 7, first value 5, then FF 03 for
  // three steps of one (6, 7, 8) and 0C for the step of 12 to 20. In the offset layout, 10, 20, 30
  // keeps only the first value and the common step 0A. For 10, 20, 25 the steps differ, so a 00
  // stands in place of the step and a block of 2 bytes holds 0A and 05.
  const Case cases[] = {
      {{5, 6, 7, 8, 20}, wkSorted, "05 03 07 00 00 00 05 00 00 00 FF 03 0C"},
      {{10, 20, 30}, wkOffsetU, "03 04 0A 0A"},
      {{10, 20, 25}, wkOffsetU, "03 04 0A 00 02 00 00 00 0A 05"},
      {{1, -1}, wkVarInt32, "02 02 02 00 00 00 01 02"},
      {{7}, wkUInt32, "01 00 07 00 00 00"},
      {{}, wkSorted, "00"},
      {{}, wkUInt32, "00"},
      {{}, wkOffsetI, "00"},
  };
  for (const Case& c : cases) {
    std::string bytes =
        Written([&](TFileBufferWriter& w) { w.WriteVarUInt32Array(c.values, c.layout); });
    EXPECT_EQ(Hex(bytes), c.hex) << int(c.layout);
  }
  // Texts of equal length store that length once, here 02, and then just their characters. When
  // the lengths differ, as in the next case, a 00 takes its place and each text has its own length
  // in front.
  EXPECT_EQ(Hex(Written([](TFileBufferWriter& w) {
              w.WriteRawUTF8DynArray({"ab", "cd"});
            })),
            "02 02 04 00 00 00 61 62 63 64");
  EXPECT_EQ(Hex(Written([](TFileBufferWriter& w) {
              w.WriteRawUTF8DynArray({"a", ""});
            })),
            "02 00 03 00 00 00 01 61 00");
  EXPECT_EQ(Hex(Written([](TFileBufferWriter& w) { w.WriteRawUTF8DynArray({}); })), "00");
  EXPECT_THROW(Written([](TFileBufferWriter& w) {
                 w.WriteVarUInt32Array({3, 2}, wkSorted);
               }),
               EKavException);
}

TEST(TFileBufferReader, EveryLayoutRoundTripsAcrossBlocksAndFlushes) {
  std::mt19937 random(42);
  std::vector<std::vector<int32_t>> arrays = {
      {INT32_MIN, 0, INT32_MAX, -1, 0x7fffffff},  // wrapping differences
      {1, 1, 1, 70000, 70001, 70002, 5000000},    // zero gaps and gaps above 16 bits
  };
  std::vector<int32_t> sorted, runs, noisy;
  // The steps lie between 0 and 299, so the values never fall and stay below 900000, far from
  // overflow. This array is the long input that wkSorted accepts.
  for (int i = 0, v = 0; i < 3000; i++) sorted.push_back(v += int(random() % 300));
  for (int i = 0; i < 70000; i++) runs.push_back(i);  // one run longer than 65535
  for (int i = 0; i < 500; i++) noisy.push_back(int32_t(random()));
  arrays.push_back(sorted);
  arrays.push_back(runs);
  arrays.push_back(noisy);
  // A buffer of 32 bytes splits the long arrays over many blocks and flushes, while 65536 holds
  // the short ones in one piece. The result must not depend on the size.
  for (size_t bufferLength : {size_t(32), size_t(100), size_t(65536)}) {
    for (const std::vector<int32_t>& values : arrays) {
      bool isSorted = std::is_sorted(values.begin(), values.end());
      for (TFileBufferWriterKind layout :
           {wkUInt32, wkVarUInt32, wkVarInt32, wkSorted, wkOffsetU, wkOffsetI}) {
        // The writer raises on values that are not in ascending order, so this combination cannot
        // take part in the round trip.
        if (layout == wkSorted && !isSorted) continue;
        std::string bytes = Written(
            [&](TFileBufferWriter& w) {
              w.WriteVarUInt32Array(values, layout);
              w.Write1(0xEE);
            },
            bufferLength);
        TFileBufferReader reader;
        reader.OpenFrom(bytes.data(), bytes.size());
        std::vector<int32_t> back;
        ASSERT_EQ(reader.ReadVarUInt32Array(back), int64_t(values.size()))
            << int(layout) << " buffer " << bufferLength;
        EXPECT_EQ(back, values) << int(layout) << " buffer " << bufferLength;
        EXPECT_EQ(reader.ReadByte(), 0xEE) << "reader and writer agree on where the array ends";
      }
    }
  }
}

TEST(TFileBufferReader, OtherFormsRoundTrip) {
  std::vector<int64_t> ids = {1, 2, 3, 4}, gaps = {5, 10, int64_t(1) << 40, 3, INT64_MIN};
  std::vector<RawUTF8> texts = {"", "one", std::string(300, 'x'), "\xC3\xA9t\xC3\xA9"};
  std::vector<RawUTF8> big = {"a", std::string(5000, 'b'), "c"};  // larger than the buffer
  TRawUTF8List list;
  list.Add("k=v");
  // The number 77 is stored as a pointer only to serve as a tag; no object exists there. It must
  // not be dereferenced or deleted.
  list.AddObject("tagged", reinterpret_cast<TObject*>(uintptr_t(77)));
  Variant number(int64_t(-5)), text("t\xC3\xA9xt"), null = Variant::Null();
  std::string bytes = Written(
      [&](TFileBufferWriter& w) {
        w.WriteVarUInt64DynArray(ids.data(), ids.size(), true);
        w.WriteVarUInt64DynArray(gaps.data(), gaps.size(), true);  // falls back: no truncation
        w.WriteRawUTF8DynArray(texts);
        w.WriteRawUTF8DynArray(big);
        w.WriteRawUTF8List(&list, true);
        w.Write("length-prefixed");
        w.WriteShort(std::string(300, 's'));
        w.Write4BigEndian(0x01020304);
        w.Write8(UINT64_MAX);
        w.WriteVarInt64(INT64_MIN);
        w.Write(number.Data());
        w.Write(text.Data());
        w.Write(null.Data());
      },
      64);
  // From here the reads mirror the writes above one by one. Leaving one out or swapping two would
  // shift the position and spoil each value after it.
  TFileBufferReader r;
  r.OpenFrom(bytes.data(), bytes.size());
  std::vector<int64_t> back64;
  EXPECT_EQ(r.ReadVarUInt64Array(back64), 4);
  EXPECT_EQ(back64, ids);
  back64.clear();
  EXPECT_EQ(r.ReadVarUInt64Array(back64), 5);
  EXPECT_EQ(back64, gaps);
  std::vector<RawUTF8> backTexts;
  EXPECT_EQ(r.ReadVarRawUTF8DynArray(backTexts), 4);
  EXPECT_EQ(backTexts, texts);
  backTexts.clear();
  EXPECT_EQ(r.ReadVarRawUTF8DynArray(backTexts), 3);
  EXPECT_EQ(backTexts, big);
  TRawUTF8List backList(/*aOwnObjects=*/true);  // tags read back are never owned
  ASSERT_TRUE(r.ReadRawUTF8List(&backList));
  EXPECT_EQ(backList.GetText(), "k=v\r\ntagged");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(backList.GetObject(1)), 77u);
  EXPECT_EQ(r.ReadRawUTF8(), "length-prefixed");
  // WriteShort has a single length byte, so the text of 300 characters was cut to 255. Reading
  // into a null pointer then skips those characters.
  EXPECT_EQ(r.ReadByte(), 255);
  r.Read(nullptr, 255);
  uint8_t be[4];
  r.Read(be, 4);
  EXPECT_EQ(be[0], 1);
  EXPECT_EQ(be[3], 4);
  uint64_t all = 0;
  r.Read(&all, 8);
  EXPECT_EQ(all, UINT64_MAX);
  EXPECT_EQ(r.ReadVarInt64(), INT64_MIN);
  // Variants follow: code and payload as the binary form gives them.
  EXPECT_EQ(r.ReadByte(), varInt64);
  EXPECT_EQ(r.ReadByte(), 0);
  int64_t n = 0;
  r.Read(&n, 8);
  EXPECT_EQ(n, -5);
  // The type code of a variant takes two bytes, the low one first. A string then follows with its
  // length in front, an integer as its eight raw bytes, and null has nothing more.
  EXPECT_EQ(r.ReadByte(), uint8_t(varString));
  EXPECT_EQ(r.ReadByte(), uint8_t(varString >> 8));
  EXPECT_EQ(r.ReadRawUTF8(), "t\xC3\xA9xt");
  EXPECT_EQ(r.ReadByte(), varNull);
  EXPECT_EQ(r.ReadByte(), 0);
  EXPECT_EQ(r.ReadVarUInt32(), 0u) << "reads past the end yield 0";
  EXPECT_EQ(r.CurrentPosition(), -1);
}

TEST(TFileBufferReader, FakeMarkerReturnsTheNegatedCount) {
  std::string bytes = Written([](TFileBufferWriter& w) {
    w.WriteVarUInt32(3);
    w.Write1(wkFakeMarker);
    w.Write1(0x42);
  });
  TFileBufferReader r;
  r.OpenFrom(bytes.data(), bytes.size());
  std::vector<int32_t> values;
  // The marker in place of a layout code tells the caller to read the values itself. The reader
  // gives back the count as a negative number and stops right behind the marker, at offset 2,
  // before the byte 42.
  EXPECT_EQ(r.ReadVarUInt32Array(values), -3);
  EXPECT_EQ(r.CurrentPosition(), 2);
}

TEST(TFileBufferReader, HostileInputRaisesBeforeAllocating) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each input promises something its few bytes cannot deliver. FF FF FF FF 0F is the count
  // 4294967295; the raw case claims 16 values, or 64 bytes, and has 4; the sorted run FF 09 would
  // add nine values where the count allows two in total; and the final byte 80 announces a further
  // varint byte that does not come.
  const Case cases[] = {
      {"4e9 values from a step layout", std::string("\xff\xff\xff\xff\x0f\x04\x01\x01", 8)},
      {"raw values beyond the input", std::string("\x10\x00\x01\x00\x00\x00", 6)},
      {"block longer than the input", std::string("\x02\x01\xff\x00\x00\x00\x01", 7)},
      {"block with more values than the count", std::string("\x01\x01\x02\x00\x00\x00\x01\x02", 8)},
      {"sorted run past the count",
       std::string("\x02\x03\x06\x00\x00\x00\x01\x00\x00\x00\xff\x09", 12)},
      {"unknown layout", std::string("\x01\x09", 2)},
      {"truncated varint in a block", std::string("\x01\x01\x01\x00\x00\x00\x80", 7)},
  };
  for (const Case& c : cases) {
    std::string input = c.bytes;  // on the heap, so ASan sees over-reads
    TFileBufferReader r;
    r.OpenFrom(input.data(), input.size());
    std::vector<int32_t> values;
    EXPECT_THROW(r.ReadVarUInt32Array(values), EKavException) << c.what;
    // The size stays at or below 16, the count claimed by the raw case, so memory for the billions
    // of values in the first case must not have been reserved as elements.
    EXPECT_LE(values.size(), 16u) << c.what;
  }
  std::string texts("\xff\xff\xff\x7f\x00", 5);  // 268M empty texts claimed by five bytes
  TFileBufferReader r;
  r.OpenFrom(texts.data(), texts.size());
  std::vector<RawUTF8> values;
  EXPECT_THROW(r.ReadVarRawUTF8DynArray(values), EKavException);
  // The literal is split because "\x05ab" would be read as one long hex escape. The text claims
  // five characters and has two.
  std::string shortText(
      "\x05"
      "ab",
      3);
  r.OpenFrom(shortText.data(), shortText.size());
  RawUTF8 text;
  EXPECT_THROW(r.Read(text), EKavException);
}

TEST(TFileBufferWriter, CancelAllKeepsWhatWasThereBefore) {
  std::string path = testing::TempDir() + "filebuffer_append.bin";
  {
    // The first writer must be flushed and gone before the second one opens the same file, or
    // "kept" might not be there to append to.
    TFileBufferWriter first(path);
    first.Write("kept");
    first.Flush();
  }
  {
    TFileBufferWriter second(path, 32, /*append=*/true);
    second.Write(std::string(100, 'x'));  // partly flushed already
    // The buffer holds 32 bytes, so part of the 100 characters has already reached the file.
    // CancelAll takes that part back too, but only to where this writer began, and Flush then
    // counts just the 4 bytes written afterwards.
    second.CancelAll();
    second.Write4(0x21212121);
    EXPECT_EQ(second.Flush(), 4);
  }
  EXPECT_EQ(StringFromFile(path), std::string("\x04kept!!!!"));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  TFileBufferReader reader;
  reader.Open(fd);
  EXPECT_EQ(reader.ReadRawUTF8(), "kept");
  EXPECT_EQ(reader.ReadCardinal(), 0x21212121u);
  reader.Close();
  ::close(fd);
  ::unlink(path.c_str());
}

TEST(TFileBufferWriter, DirectWritesGrowTheBufferWithinTheLimit) {
  std::string bytes = Written(
      [](TFileBufferWriter& w) {
        w.Write1('<');
        // The request for 1000 bytes exceeds the buffer of 64, so the buffer has to grow. Only the
        // 600 bytes reported to WriteDirectEnd count as written, which gives 1 + 600 + 1 = 602 in
        // total.
        uint8_t* p = w.WriteDirectStart(1000, "test");
        std::memset(p, 'd', 600);
        w.WriteDirectEnd(600);
        w.Write1('>');
        // The limit is 100 * 1024 * 1024 = 104857600 bytes, and this asks for one more. The
        // refusal leaves what was written before intact.
        EXPECT_THROW(w.WriteDirectStart(104857601, "huge"), EKavException);
        EXPECT_EQ(w.TotalWritten(), 602);
      },
      64);
  EXPECT_EQ(bytes, "<" + std::string(600, 'd') + ">");
}

}  // namespace
}  // namespace kav
