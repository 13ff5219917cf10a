// KavLZ file containers and the kavlz command: chunking, file times, damaged
// containers, and restores that never destroy an existing file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavLZTool.h"
#include "compress/KavZip.h"

namespace kav {
namespace {

// Every test works in its own new directory, so comparing Files() with an exact list also shows
// that a failed operation left nothing behind.
class KavLZFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavlz-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fDir = pattern;
  }
  void TearDown() override {
    // The entries go first because rmdir refuses a directory that is not empty. std::remove
    // deletes a symbolic link itself, not the file it points to.
    for (const std::string& name : Files()) std::remove((fDir + "/" + name).c_str());
    rmdir(fDir.c_str());
  }
  std::string Path(const char* name) const { return fDir + "/" + name; }
  // Skipping names that start with a dot drops "." and "..". readdir promises no order, so the
  // names are sorted to be comparable with a literal list.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(fDir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The stream is a temporary, so it is flushed and closed when the statement ends and the next
  // call sees the full content. An existing file is truncated in place and keeps its permissions.
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Builds the same text on every run: lines that repeat their wording but count upwards, such as
  // "20261221 0910 info  request 0 served in 0us". Whole lines are added until n is reached, then
  // the text is cut to exactly n bytes, so the last line may be partial.
  static std::string LogText(size_t n) {
    std::string s;
    s.reserve(n + 100);
    for (size_t i = 0; s.size() < n; ++i)
      s += "20261221 09" + std::to_string(10 + i % 50) + " info  request " + std::to_string(i) +
           " served in " + std::to_string(i % 997) + "us\n";
    s.resize(n);
    return s;
  }
  // Runs the command with its arguments; returns the exit code.
  int Tool(std::vector<std::string> args, std::string* message = nullptr) {
    // The command expects the program name as argv[0], as main gets it.
    args.insert(args.begin(), "kavlz");
    std::vector<const char*> argv;
    // The pointers refer into args, so they are taken after the insert, which may move the
    // strings, and args must stay unchanged until the command returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream err;
    const int rc = KavLZToolMain(int(argv.size()), argv.data(), err);
    if (message) *message = err.str();
    return rc;
  }

  std::string fDir;
};

TEST_F(KavLZFile, RoundTripKeepsContentAndTimes) {
  // Empty content is the lower limit: it must still give a container that checks, verifies and
  // restores to an empty file.
  for (const std::string& content : {std::string(), LogText(100000)}) {
    SCOPED_TRACE(content.size());
    Write(Path("app.log"), content);
    // The first entry is the access time and the second the modification time. They differ so that
    // a mix-up would show, and the nanoseconds show that the time is not cut to whole seconds.
    const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    // The times are set after Write, since writing would change the modification time again.
    ASSERT_EQ(utimensat(AT_FDCWD, Path("app.log").c_str(), times, 0), 0);
    RawUTF8 error;
    ASSERT_TRUE(KavLZFileCompress(Path("app.log"), Path("app.1.kavlz"), KAVLZ_MAGIC_LOG, &error))
        << error;
    EXPECT_TRUE(KavLZFileCheck(Path("app.1.kavlz"), KAVLZ_MAGIC_LOG));
    EXPECT_FALSE(KavLZFileCheck(Path("app.1.kavlz"), KAVLZ_MAGIC_BACKUP));
    EXPECT_TRUE(KavLZFileVerify(Path("app.1.kavlz"), KAVLZ_MAGIC_LOG));
    ASSERT_TRUE(KavLZFileDecompress(Path("app.1.kavlz"), Path("back.log"), KAVLZ_MAGIC_LOG, &error))
        << error;
    EXPECT_EQ(Read(Path("back.log")), content);
    // The container takes the time of its source, and the restored file takes it from the
    // container, so both steps have to carry it.
    for (const char* name : {"app.1.kavlz", "back.log"}) {
      struct stat info;
      ASSERT_EQ(stat(Path(name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mtim.tv_sec, 1500000000) << name;
      EXPECT_EQ(info.st_mtim.tv_nsec, 987654321) << name;
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"app.1.kavlz", "app.log", "back.log"}));
  }
}

TEST_F(KavLZFile, LargeFilesAreCutIn128MBChunks) {
  // One byte more than a chunk is the smallest input that needs a second one.
  const std::string content = LogText(KAVLZ_FILE_CHUNK_SIZE + 1);
  Write(Path("db"), content);
  ASSERT_TRUE(KavLZFileCompress(Path("db"), Path("db.kavlz"), KAVLZ_MAGIC_BACKUP));
  const std::string box = Read(Path("db.kavlz"));
  uint32_t stored, plain;
  // A chunk starts with a 20-byte header, with the stored size at offset 4 and the uncompressed
  // size at offset 12. The next header follows the body directly, at 20 + stored.
  std::memcpy(&stored, box.data() + 4, 4);
  std::memcpy(&plain, box.data() + 12, 4);
  EXPECT_EQ(plain, KAVLZ_FILE_CHUNK_SIZE);
  // The exact size also shows that nothing follows the last body. It is an ASSERT because the next
  // read relies on the second header being there.
  ASSERT_EQ(box.size(), 20 + stored + 20 + 7u);  // the second chunk holds 1 literal
  std::memcpy(&plain, box.data() + 20 + stored + 12, 4);
  EXPECT_EQ(plain, 1u);
  EXPECT_TRUE(KavLZFileCheck(Path("db.kavlz"), KAVLZ_MAGIC_BACKUP));
  ASSERT_TRUE(KavLZFileDecompress(Path("db.kavlz"), Path("db2"), KAVLZ_MAGIC_BACKUP));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both huge strings.
  EXPECT_TRUE(Read(Path("db2")) == content);
}

TEST_F(KavLZFile, DamagedContainersAreRefused) {
  Write(Path("a.log"), LogText(50000));
  ASSERT_TRUE(KavLZFileCompress(Path("a.log"), Path("a.kavlz"), KAVLZ_MAGIC_LOG));
  const std::string good = Read(Path("a.kavlz"));
  struct Case {
    const char* name;
    std::string content;
    bool structureOk;  // what the header-only check sees
  };
  // The middle of the file lies in the body of the only chunk, so the header and its sizes stay
  // intact and just the checksum can tell.
  std::string flipped = good;
  flipped[good.size() / 2] ^= 4;
  std::string sumBit = good;
  sumBit[8] ^= 1;
  // After a body the file must either end or go on with a full 20-byte header, so one extra byte
  // and a 19-byte piece both break the structure. The last two cases keep every size consistent,
  // which is why the header-only check accepts them and KavLZFileVerify does not.
  const Case cases[] = {
      {"empty file", "", false},
      {"cut short", good.substr(0, good.size() - 1), false},
      {"extra bytes", good + "x", false},
      {"trailing half header", good + good.substr(0, 19), false},
      {"body byte changed", flipped, true},
      {"stored checksum off by one bit", sumBit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Path("bad.kavlz"), c.content);
    EXPECT_EQ(KavLZFileCheck(Path("bad.kavlz"), KAVLZ_MAGIC_LOG), c.structureOk);
    EXPECT_FALSE(KavLZFileVerify(Path("bad.kavlz"), KAVLZ_MAGIC_LOG));
    // A failed restore leaves the existing file alone and no temporary file.
    Write(Path("current.log"), "precious");
    // The mode set in the last round is still there for the permission check after the loop. 0600
    // differs from the 0644 a new file gets under a common umask.
    ASSERT_EQ(chmod(Path("current.log").c_str(), 0600), 0);
    RawUTF8 error;
    EXPECT_FALSE(
        KavLZFileDecompress(Path("bad.kavlz"), Path("current.log"), KAVLZ_MAGIC_LOG, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Read(Path("current.log")), "precious");
    EXPECT_EQ(Files(), (std::vector<std::string>{"a.kavlz", "a.log", "bad.kavlz", "current.log"}));
  }
  // A successful restore over it keeps its permissions.
  ASSERT_TRUE(KavLZFileDecompress(Path("a.kavlz"), Path("current.log"), KAVLZ_MAGIC_LOG));
  struct stat info;
  ASSERT_EQ(stat(Path("current.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(Path("current.log")), Read(Path("a.log")));

  RawUTF8 error;
  EXPECT_FALSE(KavLZFileCompress(Path("missing"), Path("out"), KAVLZ_MAGIC_LOG, &error));
  // The text is the system's own for a missing file, so the cause has to reach the caller.
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(KavLZFileDecompress(Path("missing"), Path("out"), KAVLZ_MAGIC_LOG));
  EXPECT_FALSE(KavLZFileCheck(Path("missing"), KAVLZ_MAGIC_LOG));
  // Still the four files from the loop: "out" was not created, not even empty.
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(KavLZFile, DestinationsThatAreNotRegularFilesOrTheSourceAreRefused) {
  const std::string content = LogText(5000);
  Write(Path("f"), content);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  Write(Path("other"), "other");
  ASSERT_EQ(symlink(Path("other").c_str(), Path("link").c_str()), 0);
  // "hard" is the same file as "f" under a second name, and "self" leads to it through a link, so
  // comparing path strings would miss both.
  ASSERT_EQ(link(Path("f").c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(symlink(Path("f").c_str(), Path("self").c_str()), 0);
  struct Case {
    std::string dest;
    const char* says;
  };
  // "self" is a link and also the source, and must be reported as the source, so that test comes
  // first. "link" is refused although its target is a regular file, so the destination is judged
  // without following it.
  const Case cases[] = {
      {Path("f"), "is the source"},
      {Path("hard"), "is the source"},
      {Path("self"), "is the source"},
      {Path("link"), "not a regular file"},
      {Path("fifo"), "not a regular file"},
      {"/dev/full", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // "f" is not a container, yet -d must complain about the destination, so the destination is
    // examined before the source's format matters. A plain open of the FIFO for writing would
    // block here, as nobody reads from it.
    for (const char* mode : {"-c", "-d"}) {
      std::string message;
      EXPECT_EQ(Tool({mode, Path("f"), c.dest}, &message), 1);
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
  EXPECT_EQ(Read(Path("f")), content);
  EXPECT_EQ(Read(Path("other")), "other");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and not notice a link replaced by a
  // regular file.
  ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(Files(), (std::vector<std::string>{"f", "fifo", "hard", "link", "other", "self"}));
}

TEST_F(KavLZFile, CommandCompressesRestoresAndChecks) {
  const std::string content = LogText(20000);
  Write(Path("in.db"), content);
  // This call and the two below show that -m may come before or after the file names, and that its
  // value may have a 0x prefix and either letter case.
  EXPECT_EQ(Tool({"-m", "ABA5A5AB", "-c", Path("in.db"), Path("in.dbkavlz")}), 0);
  EXPECT_TRUE(KavLZFileCheck(Path("in.dbkavlz"), KAVLZ_MAGIC_BACKUP));
  EXPECT_EQ(Tool({"-t", Path("in.dbkavlz"), "-m", "0xaba5a5ab"}), 0);
  EXPECT_EQ(Tool({"-d", Path("in.dbkavlz"), Path("out.db"), "-m", "0xABA5A5AB"}), 0);
  EXPECT_EQ(Read(Path("out.db")), content);

  // Default magic: rotated logs.
  EXPECT_EQ(Tool({"-c", Path("in.db"), Path("in.kavlz")}), 0);
  EXPECT_TRUE(KavLZFileCheck(Path("in.kavlz"), KAVLZ_MAGIC_LOG));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  std::string damaged = Read(Path("in.kavlz"));
  // Offset 30 is 10 bytes into the first body, past the 20-byte header. The container is still
  // recognised, so the message is "is damaged" and not "not a KavLZ container".
  damaged[30] ^= 1;
  Write(Path("damaged.kavlz"), damaged);
  // Exit code 1 means the work on the files failed, 2 that the command line was not accepted.
  const Case cases[] = {
      {"damaged container", {"-t", Path("damaged.kavlz")}, 1, "is damaged"},
      {"other magic", {"-t", Path("in.dbkavlz")}, 1, "not a KavLZ container with magic 0xABA51051"},
      {"missing file", {"-d", Path("none"), Path("x")}, 1, "No such file"},
      {"no mode", {Path("in.db")}, 2, "usage"},
      {"missing output", {"-c", Path("in.db")}, 2, "usage"},
      {"bad magic text", {"-m", "xyz", "-t", Path("in.kavlz")}, 2, "hexadecimal"},
      {"two modes", {"-c", "-d", Path("in.db"), Path("y")}, 2, "only one"},
      {"unknown option", {"-z", Path("in.db")}, 2, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(Tool(c.args, &message), c.code);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // Each failure is reported as exactly one line, the usage text included.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  }
  // The failed restore from a missing source must not have created its output.
  EXPECT_FALSE(std::ifstream(Path("x")).good());
}

}  // namespace
}  // namespace kav
