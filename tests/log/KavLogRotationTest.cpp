// Rotation by size: the archive chain, its KavLZ containers read back with
// the kavlz command, thread names on a fresh file, the rotation callback,
// and a failed archive that must not lose the log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "compress/KavLZFile.h"
#include "tests/log/LogTestSupport.h"

using namespace kav;
using namespace kav::testing;
namespace fs = std::filesystem;

namespace {

KAV_TEST_LOG(TRotateLog);
KAV_TEST_LOG(TRotateNamesLog);
KAV_TEST_LOG(TRotateHookLog);
KAV_TEST_LOG(TRotateFailLog);

void SizeRotation(TKavLogFamily& f, const std::string& dir, uint32_t count, const char* name) {
  f.DestinationPath = dir;
  f.CustomFileName = name;
  f.RotateFileCount = count;
  f.RotateFileSizeKB = 1;
  f.SetLevel(LOG_VERBOSE);
}

// Restores an archive through the kavlz command (the library when the
// command was not built).
std::string Restore(const std::string& archive) {
  const std::string out = archive + ".txt";
  const std::string tool = std::string(TABRIX_BINARY_DIR) + "/bin/kavlz";
  if (fs::exists(tool)) {
    const std::string command = "'" + tool + "' -d '" + archive + "' '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  } else {
    EXPECT_TRUE(KavLZFileDecompress(archive, out, KAVLZ_MAGIC_LOG));
  }
  return ReadFile(out);
}

// The numbers of the "entry N" lines of a log text.
std::vector<int> Entries(const std::string& text) {
  std::vector<int> numbers;
  for (const std::string& line : SplitLines(text)) {
    size_t at = line.find(" info  entry ");
    if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 13)));
  }
  return numbers;
}

TEST(KavLogRotation, SizeRotatedSetKeepsCountMinusOneArchives) {
  const std::string dir = TempFolder("rotate");
  TKavLogFamily& f = TRotateLog::Family();
  SizeRotation(f, dir, 3, "rot");
  TKavLog* log = TRotateLog::Add();
  const int total = 400;  // about 20 rotations of 1 KB
  for (int i = 0; i < total; i++) log->Log(sllInfo, "entry % with some padding text", i);
  log->Flush();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rot.1.kavlz", "rot.2.kavlz", "rot.log"}));

  // Each archive is a whole log file with its header; together with the
  // current file they hold the last entries without a gap.
  const std::string older = Restore(dir + "rot.2.kavlz"), newer = Restore(dir + "rot.1.kavlz");
  const std::string current = ReadFile(dir + "rot.log");
  for (const std::string* text : {&older, &newer, &current}) {
    EXPECT_EQ(text->rfind(fs::read_symlink("/proc/self/exe").string() + " ", 0), 0u)
        << "starts with the program's header";
    EXPECT_NE(text->find("TRotateLog "), std::string::npos);
  }
  std::vector<int> all = Entries(older), part = Entries(newer), last = Entries(current);
  ASSERT_FALSE(all.empty());
  ASSERT_FALSE(part.empty());
  ASSERT_FALSE(last.empty());
  all.insert(all.end(), part.begin(), part.end());
  all.insert(all.end(), last.begin(), last.end());
  for (size_t i = 1; i < all.size(); i++) ASSERT_EQ(all[i], all[i - 1] + 1) << i;
  EXPECT_EQ(all.back(), total - 1);
  fs::remove_all(dir);
}

TEST(KavLogRotation, FreshFileNamesTheKnownThreadsAgain) {
  const std::string dir = TempFolder("rotate-names");
  TKavLogFamily& f = TRotateNamesLog::Family();
  SizeRotation(f, dir, 2, "names");
  f.SetPerThreadLog(ptOneFilePerThread);  // with rotation: one file, threads identified
  TKavLog* log = TRotateNamesLog::Add();
  EXPECT_EQ(f.PerThreadLog(), ptIdentifiedInOnFile);
  log->LogThreadName("main-thread");
  for (int i = 0; i < 40; i++) log->Log(sllInfo, "entry % with some padding text", i);
  log->Flush();
  const std::string current = ReadFile(dir + "names.log");
  const std::regex renamed(
      "\n[0-9]{8} [0-9]{8}001 info  SetThreadName [0-9]+=main-thread\n[0-9]{8} [0-9]{8}001 info  "
      "entry");
  EXPECT_TRUE(std::regex_search(current, renamed)) << current;
  fs::remove_all(dir);
}

TEST(KavLogRotation, CallbackCanTakeOverTheRotation) {
  const std::string dir = TempFolder("rotate-hook");
  TKavLogFamily& f = TRotateHookLog::Family();
  SizeRotation(f, dir, 3, "hook");
  int calls = 0;
  f.OnRotate = [&](TKavLog&, const RawUTF8& old) {
    EXPECT_EQ(old, dir + "hook.log");
    fs::rename(old, dir + "taken-" + std::to_string(++calls) + ".txt");
    return true;
  };
  TKavLog* log = TRotateHookLog::Add();
  for (int i = 0; i < 40; i++) log->Log(sllInfo, "entry % with some padding text", i);
  log->Flush();
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(fs::exists(dir + "taken-1.txt"));
  EXPECT_FALSE(fs::exists(dir + "hook.1.kavlz"));
  fs::remove_all(dir);
}

TEST(KavLogRotation, FailedArchiveKeepsTheLog) {
  const std::string dir = TempFolder("rotate-fail");
  TKavLogFamily& f = TRotateFailLog::Family();
  SizeRotation(f, dir, 2, "fail");
  // The archive's place is taken by a folder: the archive cannot be written.
  fs::create_directories(dir + "fail.1.kavlz/occupied");
  TKavLog* log = TRotateFailLog::Add();
  const int total = 60;
  for (int i = 0; i < total; i++) log->Log(sllInfo, "entry % with some padding text", i);
  log->Flush();
  std::vector<int> all;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) {
      std::vector<int> part = Entries(ReadFile(e.path()));
      all.insert(all.end(), part.begin(), part.end());
    }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(total)) << "every line is still on disk";
  for (int i = 0; i < total; i++) EXPECT_EQ(all[size_t(i)], i);
  fs::remove_all(dir);
}

}  // namespace
