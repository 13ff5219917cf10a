/*
 * Runs one scenario over the memory, string and file streams to show that they behave alike, then
 * checks the functions that load, save, copy and map files. The fixture creates a temporary folder
 * before each file test and removes it with its contents afterwards, so these tests share no
 * files. Missing files raise an exception from a stream but give a plain result from the helpers
 * and the map.
 */
#include "core/KavStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kav_test {
using namespace kav;

class KavStreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavstreamXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fDir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(fDir); }
  std::string Path(const char* name) const { return fDir + "/" + name; }
  std::string fDir;
};

// The same scenario on every stream kind: write, seek, overwrite, read back.
void ExerciseStream(TStream& s) {
  // The stream has to be empty at this point, as the sizes and positions below count from 0.
  s.WriteText("hello world");
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Seek(6, TSeekOrigin::soBeginning), 6);
  s.WriteText("WORLD!");
  EXPECT_EQ(s.Size(), 12);
  // Six bytes written over the last five at offset 6 give a size of 12, and six back from there is
  // 6 again.
  EXPECT_EQ(s.Seek(-6, TSeekOrigin::soEnd), 6);
  char buf[16] = {};
  // Read returns what is left, here 6 of the 16 requested, whereas ReadBuffer throws unless it
  // gets the full count.
  EXPECT_EQ(s.Read(buf, sizeof(buf)), 6u);
  EXPECT_EQ(std::string(buf, 6), "WORLD!");
  EXPECT_EQ(s.Read(buf, 1), 0u);  // at the end
  s.SetPosition(0);
  char all[12];
  s.ReadBuffer(all, 12);
  EXPECT_EQ(std::string(all, 12), "hello WORLD!");
  s.SetPosition(10);
  EXPECT_THROW(s.ReadBuffer(buf, 5), EStreamError);  // short read
  s.SetSize(5);
  EXPECT_EQ(s.Size(), 5);
  // Writing past the end fills the gap with zeros.
  s.Seek(8, TSeekOrigin::soBeginning);
  s.WriteText("x");
  s.SetPosition(0);
  char gap[9];
  s.ReadBuffer(gap, 9);
  // The length is passed because the text contains zero bytes; without it the string would end
  // after "hello".
  EXPECT_EQ(std::string(gap, 9), std::string("hello\0\0\0x", 9));
}

TEST_F(KavStreamFiles, EveryStreamKindBehavesAlike) {
  TMemoryStream mem;
  ExerciseStream(mem);
  TRawByteStringStream str;
  ExerciseStream(str);
  EXPECT_EQ(str.DataString(), std::string("hello\0\0\0x", 9));
  TFileStream file(Path("a.bin"), TFileMode::fmCreate);
  ExerciseStream(file);
  EXPECT_TRUE(file.Flush());
}

TEST(KavStream, MemorySeekOutOfRangeIsRefused) {
  TMemoryStream mem;
  mem.WriteText("abc");
  // From position 3 this would land at -1, before the start. A refused seek returns -1 and does
  // not move the position.
  EXPECT_EQ(mem.Seek(-4, TSeekOrigin::soCurrent), -1);
  EXPECT_EQ(mem.Position(), 3);
  // Adding the size of 3 to the largest 64-bit value would overflow, so this must be refused as
  // well.
  EXPECT_EQ(mem.Seek(INT64_MAX, TSeekOrigin::soEnd), -1);
  TRawByteStringStream str(RawByteString("abc"));
  EXPECT_EQ(str.Seek(-1, TSeekOrigin::soBeginning), -1);
}

TEST_F(KavStreamFiles, FilesLoadSaveAndCopy) {
  EXPECT_THROW(TFileStream(Path("missing"), TFileMode::fmOpenRead), EStreamError);
  try {
    TFileStream f(Path("missing"), TFileMode::fmOpenRead);
  } catch (const EStreamError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
  std::string big(200000, 'z');
  // One odd byte far into the data would reveal a block that was lost or misplaced.
  big[123456] = 'A';
  ASSERT_TRUE(FileFromString(big, Path("big")));
  EXPECT_EQ(StringFromFile(Path("big")), big);
  EXPECT_EQ(StringFromFile(Path("missing")), "");

  TMemoryStream mem;
  mem.LoadFromFile(Path("big"));
  ASSERT_EQ(mem.Size(), int64_t(big.size()));
  EXPECT_EQ(static_cast<const char*>(mem.Memory())[123456], 'A');
  mem.SaveToFile(Path("copy"));
  EXPECT_EQ(StringFromFile(Path("copy")), big);

  TFileStream src(Path("big"), TFileMode::fmOpenRead);
  src.SetPosition(100000);
  TRawByteStringStream dst;
  EXPECT_EQ(dst.CopyFrom(src, 1000), 1000);
  EXPECT_EQ(dst.DataString(), big.substr(100000, 1000));
  // The source stands at 101000 after the first copy, so a count of 0 must also rewind it to get
  // all 200000 bytes. They are added after the 1000 already in dst.
  EXPECT_EQ(dst.CopyFrom(src, 0), int64_t(big.size()));  // 0: the whole source
  EXPECT_EQ(dst.DataString().substr(1000), big);
  src.SetPosition(int64_t(big.size()) - 10);
  // Only 10 bytes remain, so asking for 11 throws instead of copying less.
  EXPECT_THROW(dst.CopyFrom(src, 11), EStreamError);
}

TEST_F(KavStreamFiles, DurableWriteReplacesTheFileWhole) {
  ASSERT_TRUE(FileFromString("old", Path("f")));
  // The last argument asks for the durable way of writing, which must leave no .tmp file beside
  // the target.
  ASSERT_TRUE(FileFromString("new content", Path("f"), true));
  EXPECT_EQ(StringFromFile(Path("f")), "new content");
  EXPECT_FALSE(std::filesystem::exists(Path("f") + ".tmp"));
  EXPECT_FALSE(FileFromString("x", Path("no/such/dir/f"), true));
}

TEST_F(KavStreamFiles, MemoryMapReadsTheWholeFile) {
  ASSERT_TRUE(FileFromString("mapped bytes", Path("m")));
  TMemoryMap map;
  ASSERT_TRUE(map.Map(Path("m")));
  EXPECT_EQ(map.View(), "mapped bytes");
  ASSERT_TRUE(FileFromString("", Path("empty")));
  // The same object is mapped again without an explicit release. A file of size 0 counts as a
  // success, though mmap itself rejects a zero length.
  EXPECT_TRUE(map.Map(Path("empty")));
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(map.View(), "");
  EXPECT_FALSE(map.Map(Path("missing")));
  // A failed call leaves the object unmapped rather than still showing the previous file.
  EXPECT_FALSE(map.IsMapped());
  EXPECT_FALSE(map.Map(fDir));  // a folder is not mapped
}

}  // namespace kav_test
