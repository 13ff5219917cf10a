// Replacing files whole: content and permissions, abandoned writers,
// destinations that are refused, and a writer killed in the middle of a write.
#include "core/KavAtomicFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kav_test {
using namespace kav;

class KavAtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavatomicXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fDir = tmpl;
  }
  // remove_all also deletes the subfolder one test makes, and removes symbolic links without
  // following them.
  void TearDown() override { std::filesystem::remove_all(fDir); }
  std::string Path(const char* name) const { return fDir + "/" + name; }
  // Names starting with a dot are listed too, so a forgotten temporary file would show under any
  // name. The iteration order is unspecified, hence the sort.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fDir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string fDir;
};

TEST_F(KavAtomicFile, ReplacesWholeAndKeepsPermissions) {
  ASSERT_TRUE(FileFromString("old", Path("f")));
  // The replacement is a new file, so it has this mode only if the writer copies it from the old
  // one.
  ASSERT_EQ(chmod(Path("f").c_str(), 0600), 0);
  {
    TAtomicFileWriter out(Path("f"));
    out.WriteText("new ");
    EXPECT_EQ(StringFromFile(Path("f")), "old") << "nothing visible before Commit";
    out.WriteText("content");
    out.Commit();
  }
  EXPECT_EQ(StringFromFile(Path("f")), "new content");
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Leaving the block without Commit drops the written text: the destructor removes the
    // temporary file and "f" keeps its content.
    TAtomicFileWriter abandoned(Path("f"));
    abandoned.WriteText("never seen");
  }
  EXPECT_EQ(StringFromFile(Path("f")), "new content");
  EXPECT_EQ(Names(), std::vector<std::string>{"f"}) << "no temporary file is left behind";
  // The destination need not exist beforehand.
  ASSERT_TRUE(AtomicFileWrite("created", Path("g")));
  EXPECT_EQ(StringFromFile(Path("g")), "created");
}

TEST_F(KavAtomicFile, WritersOfOneFileNeverShareATemporary) {
  // A stale "<name>.tmp" of someone else is neither used nor removed.
  ASSERT_TRUE(FileFromString("someone else's", Path("f.tmp")));
  // Both writers are open at the same time. Each Commit replaces the whole file, so the later one
  // decides the content and the texts do not mix.
  TAtomicFileWriter first(Path("f")), second(Path("f"));
  EXPECT_NE(first.TemporaryName(), second.TemporaryName());
  first.WriteText("first");
  second.WriteText("second");
  first.Commit();
  second.Commit();
  EXPECT_EQ(StringFromFile(Path("f")), "second");
  ASSERT_TRUE(FileFromString("durable", Path("f"), true));
  EXPECT_EQ(StringFromFile(Path("f")), "durable");
  EXPECT_EQ(StringFromFile(Path("f.tmp")), "someone else's");
  EXPECT_EQ(Names(), (std::vector<std::string>{"f", "f.tmp"}));
}

TEST_F(KavAtomicFile, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(FileFromString("target", Path("target")));
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  // "link" is refused even though it leads to a regular file, and the last entry is refused
  // because no file name follows the slash.
  for (const std::string& dest :
       {Path("fifo"), Path("link"), Path("folder"), std::string("/dev/full"), fDir + "/"}) {
    SCOPED_TRACE(dest);
    // The constructor already refuses, before any data is written. The braces matter: with round
    // brackets the statement would declare a variable named dest.
    EXPECT_THROW(TAtomicFileWriter{dest}, EStreamError);
    std::string error;
    EXPECT_FALSE(AtomicFileWrite("x", dest, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FileFromString("x", dest, true));
  }
  struct stat st;
  ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(StringFromFile(Path("target")), "target");
  // Missing parent folders are an error and are not created.
  EXPECT_FALSE(AtomicFileWrite("x", Path("no/such/folder/f")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"fifo", "folder", "link", "target"}));
}

// Two versions of a file, each a single repeated letter: a mix of them, or a
// short file, shows a torn write.
bool IsWholeVersion(const std::string& text, size_t size) {
  // The size is compared first, so front() is not called on an empty text as long as the expected
  // size is not zero.
  return text.size() == size && (text.front() == 'A' || text.front() == 'B') &&
         text.find_first_not_of(text.front()) == std::string::npos;
}

TEST_F(KavAtomicFile, AWriterKilledMidWriteLeavesOneWholeVersion) {
  // 4 << 20 is 4,194,304 bytes, which the child writes as 1024 pieces of 4096, leaving much time
  // for the kill to land before a Commit.
  const size_t size = 4 << 20;
  const std::string dest = Path("data");
  // A whole version must exist before the first round, as the first kill may come before the
  // child's first Commit.
  ASSERT_TRUE(AtomicFileWrite(std::string(size, 'A'), dest));
  for (int round = 0; round < 12; round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child stays in this endless loop until it is killed, so it does not go on to run the
    // rest of the test.
    if (child == 0) {
      // Rewrites the file forever, alternating versions, in small pieces so
      // that the kill lands inside a write.
      std::string piece(4096, 'B');
      for (unsigned n = 0;; n++) {
        piece.assign(piece.size(), n % 2 ? 'A' : 'B');
        TAtomicFileWriter out(dest);
        for (size_t done = 0; done < size; done += piece.size())
          out.WriteBuffer(piece.data(), piece.size());
        out.Commit();
      }
    }
    // The delay grows from 5 ms in round 0 to 82 ms in round 11, so the kills hit different points
    // of the write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    // SIGKILL cannot be caught, so no destructor runs and a temporary file may remain. That is why
    // this test does not compare Names().
    kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone before the file is read, and leaves no zombie.
    waitpid(child, &status, 0);
    // A child that ended by itself, for example through an exception, would prove nothing about
    // being killed.
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string text = StringFromFile(dest);
    ASSERT_TRUE(IsWholeVersion(text, size)) << "round " << round << ": " << text.size()
                                            << " bytes";
  }
}

}  // namespace kav_test
