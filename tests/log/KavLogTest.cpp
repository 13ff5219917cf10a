// Log lines, levels, headers, file names, scopes, console echo, exceptions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/KavLogClock.h"
#include "tests/log/LogTestSupport.h"

using namespace kav;
using namespace kav::testing;

namespace {

// The virtual destructor makes the type polymorphic, so a log call can find its class at run time.
// It declares no unit name of its own. UnitNameOnlyWithTheObjectAwareWriter gives it one through
// KavLogRegisterUnitName.
struct TSampleObject {
  virtual ~TSampleObject() = default;
};
// Has no virtual method and carries its unit name as a static constant. The tests expect the name
// in front of the class name in the object-aware log, and no trace of it in the plain one.
struct TUnitObject {
  static constexpr const char* KavUnitName = "TabrixSQLite3";
};

// A framework class: its names come from its descriptor.
class TSampleServerDB : public TObject {
  KAV_CLASS(TSampleServerDB, TObject, "TabrixSQLite3")
 public:
  // The default value is part of the JSON that FrameworkObjectsAndExceptions expects from the ORM
  // log, so the two must change together.
  RawUTF8 Name = "main";
  KAV_PUBLISH(Name)
};

// Builds the address form that the expected lines contain: 16 upper-case digits, padded with
// zeros, so 0x7ffe12 gives 00000000007FFE12. The buffer of 20 holds the digits and the closing
// zero byte.
std::string Hex16(const void* p) {
  char buf[20];
  snprintf(buf, sizeof(buf), "%016llX", (unsigned long long)(uintptr_t)p);
  return buf;
}

// Sets a family up in its own folder, every level on.
std::string Prepare(TKavLogFamily& f, const std::string& name, TKavLogInfos levels = LOG_VERBOSE) {
  // Tests append file names straight to the returned path, as in dir + "busy.log", so the folder
  // name must end with a separator.
  f.DestinationPath = TempFolder(name);
  f.StackTraceLevel = 0;  // lines compared whole; traces have a test of their own
  f.SetLevel(levels);
  return f.DestinationPath;
}

// Flushes first, because lines may still be waiting in the log's buffer. The whole file is read
// again on each call, so a second call returns the earlier lines too and the indexes keep counting
// up.
std::vector<std::string> Body(TKavLog* log) {
  log->Flush();
  return BodyLines(ReadFile(log->FileName()));
}

// There is one family per log class and its settings last as long as the process. Tests therefore
// use log classes of their own, so that levels, file names and echoes set in one do not leak into
// another.
KAV_TEST_LOG(TLayoutLog);
KAV_TEST_LOG(TObjectLog);
// Written out to pass true as the third template argument. With it the tests expect a unit name
// before the class name, which the logs made by KAV_TEST_LOG do not print.
class TObjectAwareLog : public TKavLogClass<TObjectAwareLog, TKavLog, true> {
 public:
  static constexpr const char* LogClassName = "TObjectAwareLog";
  using TKavLogClass::TKavLogClass;
};

// The calls below and the expected list run in the same order, one entry for each line written.
// LogLines is the exception: its single call gives two entries.
TEST(KavLogLines, LayoutOfEachKindOfCall) {
  std::string dir = Prepare(TLayoutLog::Family(), "layout");
  TKavLog* log = TLayoutLog::Add();
  TSampleObject object;
  // The text has 15 bytes: ten letters, two for the accented one and three more. A cut at 11 would
  // leave half a character, so only ten bytes are kept, while the length reported is still the
  // full 15.
  const std::string big = "abcdefghij\xC3\xA9xyz";  // 'é' straddles the cut at 11
  log->Log(sllInfo, "n=% s=% d=% b=% c=%", 42, std::string("two"), 2.5, true, 'x');
  // The last % has no argument left and must give nothing. The unsigned value is the largest of 64
  // bits, which would show as -1 if it were treated as signed.
  log->Log(sllDebug, "neg=% u=% extra=%", -7, 18446744073709551615ull);
  // Control characters in the format and in the argument each become one space. Otherwise a single
  // call could spread over several lines of the file and break readers that expect a time at each
  // line start.
  log->Log(sllWarning, "line\nbreak\tand tab %", "arg\rwith\ncontrols");
  log->Log(sllError, &object, "failed %", 3);
  log->LogText(sllTrace, big, {}, 11);
  // Shorter than the limit of 11, so it is written unchanged and without the truncation mark.
  log->LogText(sllTrace, "short", {}, 11);
  // Both \n and \r\n end a line, a line starting with the given "--" is dropped, and the final
  // line break adds no empty line. Three lines go in and two come out.
  log->LogLines(sllSQL, "SELECT 1\n-- comment\r\nSELECT 2\n", {}, "--");
  // Set directly before the call, since other library calls in between could change it. The logged
  // line adds the system's text and the number to "open".
  errno = ENOENT;
  log->Log(sllLastError, "open");
  EXPECT_EQ(errno, ENOENT) << "the last error is restored";
  std::runtime_error failure("bad \"thing\"");
  // An exception given without a text is written as a JSON pair of class with address and message,
  // so the quotes inside the message come out escaped.
  log->Log(sllFail, &failure);
  log->Log(sllMemory, "usage");

  // Holds what follows the time. The last entry is only the start of its line, because the memory
  // figures differ from run to run. It counts for the number of lines and is checked by a pattern
  // after the loop.
  const std::vector<std::string> expected = {
      " info  n=42 s=two d=2.5 b=1 c=x",
      " debug neg=-7 u=18446744073709551615 extra=",
      " warn  line break and tab arg with controls",
      " ERROR TSampleObject(" + Hex16(&object) + ") failed 3",
      " trace abcdefghij... (truncated) length=15",
      " trace short",
      " SQL   SELECT 1",
      " SQL   SELECT 2",
      " OSERR open \"No such file or directory\" (2) ",
      " fail  \"runtime_error(" + Hex16(&failure) + ")\":\"bad \\\"thing\\\"\"",
      " mem   usage AddrSpace=",
  };
  std::vector<std::string> body = Body(log);
  // An assertion that ends the test, since the loop below indexes body by the size of expected.
  ASSERT_EQ(body.size(), expected.size());
  // Eight digits of date, a space and eight digits of time make the 17 characters that are cut
  // from the line for this check.
  const std::regex stamp("^[0-9]{8} [0-9]{8}$");
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_TRUE(std::regex_match(body[i].substr(0, 17), stamp)) << body[i];
    if (i + 1 < expected.size()) {
      EXPECT_EQ(AfterTime(body[i]), expected[i]);
    }
  }
  EXPECT_TRUE(std::regex_match(
      AfterTime(body.back()),
      std::regex(
          " mem   usage AddrSpace=[0-9]+ Uncommitted=[0-9]+ Committed=[0-9]+ Allocated=[0-9]+ "
          "Free=[0-9]+ FreeSmall=[0-9]+ FreeBig=[0-9]+ Unused=[0-9]+ Overheap=[0-9]+ ")))
      << body.back();
  std::filesystem::remove_all(dir);
}

KAV_TEST_LOG(TValueLog);

struct TLoggedPoint {
  int32_t X = 0;
  RawUTF8 Label;
};
// The field names given here become the JSON keys. The expected text has them in this same order.
KAV_RECORD(TLoggedPoint, X, Label);

// Inside a JSON value the line break in Label is escaped as \n, unlike in plain text, where it
// turns into a space. Either way the call fills a single line.
TEST(KavLogLines, TypedValuesAsJSON) {
  std::string dir = Prepare(TValueLog::Family(), "values");
  TKavLog* log = TValueLog::Add();
  TLoggedPoint point{3, "a\nb"};
  std::vector<int32_t> list{1, 2, 3};
  log->LogValue(sllDebug, "point", point);
  log->LogValue(sllDebug, "list", list);
  std::vector<std::string> body = Body(log);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[0]), " debug \"point\":{\"X\":3,\"Label\":\"a\\nb\"}");
  EXPECT_EQ(AfterTime(body[1]), " debug \"list\":[1,2,3]");
  std::filesystem::remove_all(dir);
}

KAV_TEST_LOG(TLongLineLog);

TEST(KavLogLines, LongArgumentsAreWrittenWhole) {
  std::string dir = Prepare(TLongLineLog::Family(), "long");
  TKavLog* log = TLongLineLog::Add();
  // The two lines go together: the first shows that nothing of the 70000 characters is lost, the
  // second that no rest of them turns up in the next line.
  const std::string huge(70000, 'h');
  log->Log(sllInfo, "[%]", huge);
  log->Log(sllInfo, "[%]", "short after a long one");
  std::vector<std::string> body = Body(log);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[0]), " info  [" + huge + "]");
  EXPECT_EQ(AfterTime(body[1]), " info  [short after a long one]");
  std::filesystem::remove_all(dir);
}

TEST(KavLogLines, UnitNameOnlyWithTheObjectAwareWriter) {
  TUnitObject unit;
  TSampleObject registered;
  // Registration goes by type, so it also serves a class that has no KavUnitName. The expected
  // result is SampleUnit.TSampleObject in the object-aware log.
  KavLogRegisterUnitName(typeid(TSampleObject), "SampleUnit");
  struct Case {
    TKavLog* Log;
    std::string Expected;
  };
  std::string d1 = Prepare(TObjectLog::Family(), "unit-plain");
  std::string d2 = Prepare(TObjectAwareLog::Family(), "unit-aware");
  const Case cases[] = {
      {TObjectLog::Add(), " info  TUnitObject(" + Hex16(&unit) + ") text"},
      {TObjectAwareLog::Add(), " info  TabrixSQLite3.TUnitObject(" + Hex16(&unit) + ") text"},
  };
  // Each log gets both objects, but only the first line is compared here. The second is checked
  // after the loop for the object-aware log alone.
  for (const Case& c : cases) {
    c.Log->Log(sllInfo, &unit, "text");
    c.Log->Log(sllInfo, &registered, "text");
    std::vector<std::string> body = Body(c.Log);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(AfterTime(body[0]), c.Expected);
  }
  EXPECT_EQ(AfterTime(Body(cases[1].Log)[1]),
            " info  SampleUnit.TSampleObject(" + Hex16(&registered) + ") text");
  // Switched after the log has already written. The next line goes to the same file as the third
  // one, index 2, and must lack the unit name, so the setting works without opening a new log.
  TObjectAwareLog::Family().WithUnitName = false;
  cases[1].Log->Log(sllInfo, &unit, "text");
  EXPECT_EQ(AfterTime(Body(cases[1].Log)[2]), " info  TUnitObject(" + Hex16(&unit) + ") text");
  std::filesystem::remove_all(d1);
  std::filesystem::remove_all(d2);
}

KAV_TEST_LOG(TTimeLog1);
KAV_TEST_LOG(TIdentLog);
KAV_TEST_LOG(TCrlfLog);
KAV_TEST_LOG(TOneContextLog);

KAV_TEST_LOG(TFrameworkLog);

TEST(KavLogLines, FrameworkObjectsAndExceptions) {
  TSampleServerDB server;
  EKavException error("disk \"full\"");
  struct Case {
    TKavLog* Log;
    std::vector<std::string> Expected;
  };
  std::string d1 = Prepare(TFrameworkLog::Family(), "framework-plain");
  // TSQLLog is not a log class made for this test, so its level is emptied again at the end. Its
  // family outlives the test, while the folder it writes to is removed.
  std::string d2 = Prepare(TSQLLog::Family(), "framework-sql");
  // The addresses are put into the expected texts, so both objects must stay where they are until
  // the lines have been compared.
  const std::string at = Hex16(&server), eat = Hex16(&error);
  const Case cases[] = {
      // the basic writer knows no published properties: an unknown object is null
      {TFrameworkLog::Add(),
       {" info  TSampleServerDB(" + at + ") started", " debug null",
        " ERROR \"EKavException(" + eat + ")\":{\"EKavException\":\"disk \\\"full\\\"\"}"}},
      // the ORM log's writer is the object-aware one
      {TSQLLog::Add(),
       {" info  TabrixSQLite3.TSampleServerDB(" + at + ") started",
        " debug {\"TSampleServerDB(" + at + ")\":{\"Name\":\"main\"}}",
        " ERROR \"EKavException(" + eat + ")\":"}},
  };
  for (const Case& c : cases) {
    c.Log->Log(sllInfo, &server, "started");
    c.Log->Log(sllDebug, &server);
    c.Log->Log(sllError, &error);
    std::vector<std::string> body = Body(c.Log);
    ASSERT_EQ(body.size(), 3u);
    // Compares only as many characters as the expected text has. That lets the ORM log's exception
    // entry stop after the colon and leave the value open.
    for (size_t i = 0; i < 3; i++)
      EXPECT_EQ(AfterTime(body[i]).substr(0, c.Expected[i].size()), c.Expected[i]) << body[i];
  }
  TSQLLog::Family().SetLevel({});
  std::filesystem::remove_all(d1);
  std::filesystem::remove_all(d2);
}

TEST(KavLogLines, TimestampThreadIndexAndLineEndOptions) {
  {
    TKavLogFamily& f = TTimeLog1::Family();
    // The time becomes one number of 16 hexadecimal digits in place of date and time. The line is
    // therefore matched whole, without AfterTime.
    f.HighResolutionTimeStamp = true;
    std::string dir = Prepare(f, "hires");
    TTimeLog1::Add()->Log(sllInfo, "x");
    std::vector<std::string> body = Body(TTimeLog1::Add());
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(std::regex_match(body[0], std::regex("^[0-9A-F]{16} info  x$"))) << body[0];
    std::filesystem::remove_all(dir);
  }
  {
    TKavLogFamily& f = TIdentLog::Family();
    // In this mode a three-digit thread index follows the time directly, so AfterTime leaves it at
    // the front of the text, as in "001 info  main".
    f.SetPerThreadLog(ptIdentifiedInOnFile);
    std::string dir = Prepare(f, "ident");
    TKavLog* log = TIdentLog::Add();
    log->Log(sllInfo, "main");
    // Joining at once fixes the order of the lines. It also ends the thread before the next one
    // starts, which frees index 002 for reuse.
    std::thread([log] { log->Log(sllInfo, "other"); }).join();
    log->Log(sllInfo, "main again");
    // the ended thread's index is given to the next new thread
    std::thread([log] { log->Log(sllInfo, "third"); }).join();
    std::vector<std::string> body = Body(log);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(AfterTime(body[0]), "001 info  main");
    EXPECT_EQ(AfterTime(body[1]), "002 info  other");
    EXPECT_EQ(AfterTime(body[2]), "001 info  main again");
    EXPECT_EQ(AfterTime(body[3]), "002 info  third");
    std::filesystem::remove_all(dir);
  }
  {
    // one context for every thread: a scope opened on one thread indents
    // the lines of another
    TKavLogFamily& f = TOneContextLog::Family();
    f.SetPerThreadLog(ptNoThreadProcess);
    std::string dir = Prepare(f, "onecontext");
    TKavLog* log = TOneContextLog::Add();
    // The scope stays open until the end of the block. Body therefore finds its enter line and the
    // other thread's line, but no leave line yet, which makes two.
    auto scope = TOneContextLog::Enter("Shared");
    std::thread([log] { log->Log(sllInfo, "other"); }).join();
    std::vector<std::string> body = Body(log);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(AfterTime(body[1]), " info  \tother");
    std::filesystem::remove_all(dir);
  }
  {
    TKavLogFamily& f = TCrlfLog::Family();
    f.EndOfLineCRLF = true;
    std::string dir = Prepare(f, "crlf");
    TCrlfLog::Add()->Log(sllInfo, "x");
    TCrlfLog::Add()->Flush();
    // The text is searched unsplit, because the line end itself is what is being tested.
    std::string text = ReadFile(TCrlfLog::Add()->FileName());
    EXPECT_NE(text.find(" info  x\r\n"), std::string::npos);
    std::filesystem::remove_all(dir);
  }
}

// ---------------------------------------------------------------- levels

KAV_TEST_LOG(TLevelLog);
KAV_TEST_LOG(TLiveLevelLog);

TEST(KavLogLevels, TextsColoursAndSets) {
  // Equal width keeps the texts after the level in one column. Other tests count on it too: the
  // scope tests look for the indenting tabs directly after these seven characters.
  for (int i = 0; i < KAV_LOG_LEVEL_COUNT; i++) EXPECT_EQ(std::strlen(LOG_LEVEL_TEXT[i]), 7u) << i;
  EXPECT_EQ(LogLevelText(sllException), " EXC   ");
  EXPECT_EQ(LogLevelText(sllMonitoring), " mon   ");
  // All 32 bits except the lowest are set.
  EXPECT_EQ(LOG_VERBOSE.Mask(), 0xFFFFFFFEu);
  EXPECT_EQ((TKavLogInfos{sllError, sllLastError, sllException, sllExceptionOS, sllStackTrace,
                          sllFail, sllDDDError}),
            LOG_STACKTRACE);
  // palette (blue = bit 0) to ANSI (red = bit 0)
  const std::pair<uint8_t, std::string_view> colours[] = {
      {12, "\x1b[91m"}, {9, "\x1b[94m"}, {6, "\x1b[33m"}, {15, "\x1b[97m"}, {2, "\x1b[32m"},
      {1, "\x1b[34m"},  {4, "\x1b[31m"}, {3, "\x1b[36m"}, {7, "\x1b[37m"}};
  // Bit 3 means bright, and bits 0 and 2 change places. For 12, 8 + 4, bright red becomes ANSI 1,
  // so 90 + 1 = 91. For 9, 8 + 1, bright blue becomes 4, so 94. For 6 no bright bit is set and 6
  // becomes 3, so 33.
  for (auto [palette, ansi] : colours) EXPECT_EQ(LogConsoleColorEscape(palette), ansi);
}

TEST(KavLogLevels, EnterAndLeaveGoTogetherAndDisabledLevelsWriteNothing) {
  TKavLogFamily& f = TLevelLog::Family();
  // Either one of enter and leave brings in the other, so that a scope cannot show its start
  // without its end. A set that has neither stays as it was given.
  const std::pair<TKavLogInfos, TKavLogInfos> cases[] = {
      {{sllEnter}, {sllEnter, sllLeave}},
      {{sllLeave}, {sllEnter, sllLeave}},
      {{sllInfo, sllLeave}, {sllInfo, sllEnter, sllLeave}},
      {{sllInfo}, {sllInfo}},
  };
  for (auto [given, result] : cases) {
    f.SetLevel(given);
    EXPECT_EQ(f.Level(), result);
  }
  std::string dir = Prepare(f, "levels", {sllInfo, sllError});
  TKavLog* log = TLevelLog::Add();
  log->Log(sllDebug, "hidden %", 1);
  log->LogText(sllWarning, "hidden");
  log->Log(sllInfo, "shown");
  log->Log(sllError, "shown too");
  { auto scope = TLevelLog::Enter("NotTraced"); }
  std::vector<std::string> body = Body(log);
  // Of the five calls above only the two with enabled levels count. The scope leaves no line
  // either, because this set has neither enter nor leave.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[0]), " info  shown");
  EXPECT_EQ(AfterTime(body[1]), " ERROR shown too");
  std::filesystem::remove_all(dir);
}

TEST(KavLogLevels, ChangeReachesARunningThread) {
  TKavLogFamily& f = TLiveLevelLog::Family();
  std::string dir = Prepare(f, "live", {sllInfo});
  TKavLog* log = TLiveLevelLog::Add();
  // Phase 0 means the old level is in force, 1 that the level has been changed, and 2 that the
  // worker should stop. afterChange counts the rounds that began in phase 1.
  std::atomic<int> phase{0};
  std::atomic<int> afterChange{0};
  std::thread worker([&] {
    while (phase.load() < 2) {
      // Read before the two log calls, so that a round is counted only if it began after SetLevel
      // had returned. Ten counted rounds then mean ten chances for a debug line.
      bool changed = phase.load() == 1;
      log->Log(sllDebug, "debug");
      log->Log(sllInfo, "info");
      if (changed) afterChange++;
    }
  });
  // Gives the worker time to write info lines under the old level. Without them the first debug
  // line could be at index 0 and the last check would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before phase is set to 1, or rounds could be counted that still ran with the old
  // level.
  f.SetLevel({sllInfo, sllDebug});
  phase = 1;
  while (afterChange.load() < 10) std::this_thread::yield();
  phase = 2;
  worker.join();
  std::vector<std::string> body = Body(log);
  // Starting at the size means "not found", which the assertion after the loop reports.
  size_t firstDebug = body.size();
  for (size_t i = 0; i < body.size(); i++)
    if (AfterTime(body[i]) == " debug debug") {
      firstDebug = i;
      break;
    }
  ASSERT_LT(firstDebug, body.size()) << "the worker never saw the new level";
  EXPECT_GT(firstDebug, 0u) << "debug lines appeared before the change";
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- header and names

KAV_TEST_LOG(THeaderLog);
KAV_TEST_LOG(TEnvLog);
KAV_TEST_LOG(TAppendLog);
KAV_TEST_LOG(TNameLog);
KAV_TEST_LOG(TRotNameLog);
KAV_TEST_LOG(THostNameLog);
KAV_TEST_LOG(TBusyLog);

TEST(KavLogHeader, NewFileHeaderHasRealSystemDataAndNoEnvironment) {
  // Set only to be looked for later: by default its value must appear nowhere in the file.
  setenv("KAVLOG_TEST_API_TOKEN", "s3cr3t-value", 1);
  std::string dir = Prepare(THeaderLog::Family(), "header");
  THeaderLog::Add()->Log(sllInfo, "first");
  THeaderLog::Add()->Flush();
  std::vector<std::string> lines = SplitLines(ReadFile(THeaderLog::Add()->FileName()));
  // Three header lines and an empty one come before the first log line, which is therefore at
  // index 4.
  ASSERT_GE(lines.size(), 5u);
  char exe[4096];
  // readlink does not add a closing zero byte, so the name is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(std::string(exe, size_t(n)) +
                           " [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9]{4}-[0-9]{2}-[0-9]{2} "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)")))
      << lines[0];
  char host[256];
  gethostname(host, sizeof(host));
  // rfind with position 0 looks at the start of the line only, so this is a test for a prefix.
  EXPECT_EQ(lines[1].rfind(std::string("Host=") + host + " User=", 0), 0u) << lines[1];
  EXPECT_TRUE(std::regex_search(
      lines[1], std::regex(" CPU=[0-9]+\\*[0-9]+-[0-9]+-[0-9]+:[0-9A-F]{26} OS=0\\.0=[0-9]+\\."
                           "[0-9]+\\.[0-9]+ Wow64=0 Freq=1000000000$")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("THeaderLog [0-9.]+ FTS3 [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}")))
      << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(AfterTime(lines[4]), " info  first");
  EXPECT_EQ(ReadFile(THeaderLog::Add()->FileName()).find("s3cr3t"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(KavLogHeader, EnvironmentWhenAskedForHasSecretsMasked) {
  setenv("KAVLOG_TEST_API_TOKEN", "s3cr3t-value", 1);
  setenv("KAVLOG_TEST_PLAIN", "visible-value", 1);
  // Must be set before the first line is logged, because the header is written when the file is
  // started. The variables then take index 2 of the header.
  TEnvLog::Family().NoEnvironmentVariable = false;
  std::string dir = Prepare(TEnvLog::Family(), "env");
  TEnvLog::Add()->Log(sllInfo, "x");
  TEnvLog::Add()->Flush();
  std::vector<std::string> lines = SplitLines(ReadFile(TEnvLog::Add()->FileName()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Environment variables=", 0), 0u);
  EXPECT_NE(lines[2].find("KAVLOG_TEST_PLAIN=visible-value"), std::string::npos);
  // The name remains readable and only the value is replaced, which the next check confirms by
  // looking for part of the value.
  EXPECT_NE(lines[2].find("KAVLOG_TEST_API_TOKEN=***"), std::string::npos);
  EXPECT_EQ(lines[2].find("s3cr3t"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(KavLogHeader, AppendWritesAContinuationHeader) {
  TKavLogFamily& f = TAppendLog::Family();
  f.FileExistsAction = acAppend;
  f.CustomFileName = "appended";
  f.RotateFileCount = 2;  // a name without time, the same for both runs
  // Far more than this test writes, so the size limit cannot start a rotation between the two
  // runs.
  f.RotateFileSizeKB = 100000;
  std::string dir = Prepare(f, "append");
  TKavLog* log = TAppendLog::Add();
  log->Log(sllInfo, "run one");
  // Stands for the end of the first run. The next call opens a file of the same name again and,
  // with acAppend, continues it under a new header.
  log->CloseLogFile();
  log->Log(sllInfo, "run two");
  log->Flush();
  std::vector<std::string> lines = SplitLines(ReadFile(dir + "appended.log"));
  size_t sep = 0;
  while (sep < lines.size() && lines[sep].find(std::string(50, '=')) == std::string::npos) sep++;
  // Besides the separator itself, four lines are needed after it: three of the header and the one
  // from the second run.
  ASSERT_LT(sep + 4, lines.size());
  EXPECT_EQ(AfterTime(lines[sep - 1]), " info  run one");
  // Header lines inside a continued file have a time like other lines and seven blanks where the
  // level would be. They thus keep the column layout and cannot be taken for a level.
  EXPECT_EQ(AfterTime(lines[sep]), "       " + std::string(50, '='));
  EXPECT_EQ(AfterTime(lines[sep + 1]).substr(0, 7), "       ");
  EXPECT_EQ(AfterTime(lines[sep + 3]).rfind("       TAppendLog ", 0), 0u) << lines[sep + 3];
  EXPECT_EQ(AfterTime(lines.back()), " info  run two");
  std::filesystem::remove_all(dir);
}

TEST(KavLogHeader, FileNames) {
  TKavLogFamily& plain = TNameLog::Family();
  std::string d1 = Prepare(plain, "names1");
  TNameLog::Add()->Log(sllInfo, "x");
  std::string name = std::filesystem::path(TNameLog::Add()->FileName()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(".+ [0-9]{8} [0-9]{6}\\.log"))) << name;

  TKavLogFamily& host = THostNameLog::Family();
  host.IncludeComputerNameInFileName = true;
  host.CustomFileName = "";
  std::string d3 = Prepare(host, "names3");
  THostNameLog::Add()->Log(sllInfo, "x");
  char computer[256];
  gethostname(computer, sizeof(computer));
  EXPECT_NE(THostNameLog::Add()->FileName().find(std::string(" (") + computer + ") "),
            std::string::npos)
      << THostNameLog::Add()->FileName();
  std::filesystem::remove_all(d3);

  TKavLogFamily& rotated = TRotNameLog::Family();
  // With a count and a size the name carries no date and time, so the result is exactly the custom
  // name and the extension. The plain family above, without them, gets both.
  rotated.RotateFileCount = 3;
  rotated.RotateFileSizeKB = 1024;
  rotated.CustomFileName = "Prog";
  rotated.DefaultExtension = ".txt";
  std::string d2 = Prepare(rotated, "names2");
  TRotNameLog::Add()->Log(sllInfo, "x");
  EXPECT_EQ(TRotNameLog::Add()->FileName(), d2 + "Prog.txt");
  std::filesystem::remove_all(d1);
  std::filesystem::remove_all(d2);
}

TEST(KavLogHeader, FileInUseFallsBackToDashName) {
  TKavLogFamily& f = TBusyLog::Family();
  f.CustomFileName = "busy";
  f.RotateFileCount = 2;
  f.RotateFileSizeKB = 100000;
  std::string dir = Prepare(f, "busy");
  // A flock lock belongs to the opened file, not to the process. This separate open therefore
  // blocks the log just as another program would, although both are in one process.
  int other = open((dir + "busy.log").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // as another process would
  TBusyLog::Add()->Log(sllInfo, "x");
  EXPECT_EQ(TBusyLog::Add()->FileName(), dir + "busy-.log");
  // Closing also releases the lock, so it has to wait until the log has chosen its other name.
  close(other);
  std::filesystem::remove_all(dir);
}

TEST(KavLogHeader, DailyRotationTime) {
  struct Case {
    TKavLogDateTime Now;
    int Hour;
    int64_t Wait;
  };
  // The wait is in milliseconds. From 9:30 to 23:00 it is 13 * 60 + 30 = 810 minutes, or 48600000.
  // At the exact hour the answer is a whole day and not 0, and one millisecond past it a day less
  // one.
  const Case cases[] = {
      {{2026, 12, 21, 9, 30, 0, 0}, 23, (13 * 60 + 30) * 60000},  // later today
      {{2026, 12, 21, 23, 0, 0, 0}, 23, 86400000},                // now: tomorrow
      {{2026, 12, 21, 23, 59, 59, 999}, 0, 1},                    // just after midnight
      {{2026, 12, 21, 10, 0, 0, 1}, 10, 86400000 - 1},            // just missed
  };
  for (const Case& c : cases) EXPECT_EQ(KavLogMsUntilDailyHour(c.Now, c.Hour), c.Wait) << c.Hour;
}

TEST(KavLogFamilies, OneFamilyPerClass) {
  EXPECT_EQ(&TLayoutLog::Family(), &TLayoutLog::Family());
  EXPECT_NE(&TLayoutLog::Family(), &TObjectLog::Family());
  try {
    TKavLogFamily::Create(TLayoutLog::ClassInfo());
    // Ends the test by returning, not by throwing, so the handler below cannot hide this failure.
    FAIL() << "a second family was created";
  } catch (const EKavException& e) {
    EXPECT_STREQ(e.what(), "TLayoutLog.AutoTable VMT entry already set");
  }
  EXPECT_TRUE(TKavLog::Void()->GenericFamily().Level().Empty());
}

// ---------------------------------------------------------------- scopes

KAV_TEST_LOG(TScopeLog);
KAV_TEST_LOG(TStackDumpLog);
KAV_TEST_LOG(TStackTraceLog);

// The return address of the deepest FailDeep into its caller, as the log's own
// trace must show it: taken from the call itself rather than from code
// addresses, which optimisation clones and moves (constant propagation, splitting).
void* gFailDeepReturn = nullptr;

// No sibling calls: with optimisation the recursion would otherwise become a
// loop or a jump, and these frames would not be on the stack.
[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] void FailDeep(TKavLog* log,
                                                                            int depth) {
  // A call with depth 3 runs at depths 3, 2, 1 and 0, which puts four of these frames on the
  // stack. Only the innermost one reaches the lines that store the address and log.
  if (depth > 0) {
    FailDeep(log, depth - 1);
    asm volatile("");  // keeps the call from being the last instruction
    return;
  }
  // The return address itself, not a frame of backtrace(): a sanitizer's
  // interceptor adds a frame of its own to what backtrace() reports.
  gFailDeepReturn = __builtin_return_address(0);
  log->Log(sllError, "deep failure");
}

TEST(KavLogScopes, StackTraceLevelsCarryABackTrace) {
  TKavLogFamily& f = TStackTraceLog::Family();
  Prepare(f, "stacktrace", {sllError, sllInfo});
  // Has to follow Prepare, which sets this to 0. The same 30 is the upper limit of frames in the
  // pattern below; the lower limit of 5 is met by the four FailDeep frames and the test itself.
  f.StackTraceLevel = 30;
  TKavLog* log = TStackTraceLog::Add();
  FailDeep(log, 3);
  log->Log(sllInfo, "no trace");
  std::vector<std::string> body = Body(log);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      AfterTime(body[0]), std::regex(" ERROR deep failure stack trace API ([0-9A-F]{16} ){5,30}")))
      << body[0];
  EXPECT_EQ(AfterTime(body[1]), " info  no trace");
  // one of the frames is the return into the caller of the function that logged
  ASSERT_NE(gFailDeepReturn, nullptr);
  const std::string trace = AfterTime(body[0]).substr(AfterTime(body[0]).find("API ") + 4);
  EXPECT_NE(trace.find(Hex16(gFailDeepReturn)), std::string::npos)
      << Hex16(gFailDeepReturn) << " in " << trace;
  std::filesystem::remove_all(f.DestinationPath);
}

// The returned scope also serves as the log for the line inside. When the function ends it goes
// out of scope, and its leave line with the elapsed time is written.
void Inner(TSampleObject* object) {
  auto scope = TScopeLog::Enter(object, "Inner");
  scope->Log(sllDebug, "inside");
}

TEST(KavLogScopes, NestedScopesIndentAndTime) {
  std::string dir = Prepare(TScopeLog::Family(), "scopes");
  TSampleObject object;
  {
    auto outer = TScopeLog::Enter("Outer");
    {
      IKavLog copy = outer;  // a second reference writes nothing
    }
    Inner(&object);
    {
      auto formatted = TScopeLog::Add()->EnterFormat(nullptr, "Load(%)", 12);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    { auto unnamed = TScopeLog::Enter(); }
  }
  std::vector<std::string> body = Body(TScopeLog::Add());
  const std::string at = "TSampleObject(" + Hex16(&object) + ").Inner";
  // Enter and leave of one scope have the same indent, and lines between them have one tab more.
  // Outer has none, Inner one, and "inside" two. The copied reference adds neither an enter nor a
  // leave line, so there are nine in all.
  const std::vector<std::string> expected = {
      "  +    Outer", "  +    \t" + at, " debug \t\tinside", "  -    \t", "  +    \tLoad(12)",
      "  -    \t",    "  +    \t",      "  -    \t",         "  -    ",
  };
  ASSERT_EQ(body.size(), expected.size());
  const std::regex elapsed("[0-9]{2}\\.[0-9]{3}\\.[0-9]{3}");
  for (size_t i = 0; i < expected.size(); i++) {
    std::string text = AfterTime(body[i]);
    EXPECT_EQ(text.substr(0, expected[i].size()), expected[i]) << i;
    // Leave lines end with seconds, milliseconds and microseconds, such as 00.015.120. They vary,
    // so only their form is checked.
    if (expected[i].rfind("  -", 0) == 0) {
      EXPECT_TRUE(std::regex_match(text.substr(expected[i].size()), elapsed)) << text;
    }
  }
  // the formatted scope slept 15 ms
  std::string slept = AfterTime(body[5]).substr(8);
  // Characters 3 to 5 are the milliseconds: 00.015.120 gives 015, or 15. A sleep may take longer
  // than asked but not less, hence a lower limit only.
  EXPECT_GE(std::stoi(slept.substr(3, 3)), 15) << slept;
  // an unnamed scope shows the caller's code address
  EXPECT_TRUE(std::regex_match(AfterTime(body[6]), std::regex("  \\+    \t[0-9A-F]{16}")))
      << body[6];
  std::filesystem::remove_all(dir);
}

TEST(KavLogScopes, EachThreadHasItsOwnStack) {
  std::string dir = Prepare(TScopeLog::Family(), "scopes-threads");
  TKavLog* log = TScopeLog::Add();
  // NestedScopesIndentAndTime uses the same log class and may have left its file open. Closing it
  // makes the next line start a file in the folder set just above.
  log->CloseLogFile();
  std::atomic<int> inside{0};
  auto body = [&](const char* name) {
    auto a = TScopeLog::Enter(name);
    auto b = TScopeLog::Enter(name);
    // Each thread waits here until the other has opened its two scopes as well. The info lines are
    // then written while both stacks are in use at the same time.
    inside++;
    while (inside.load() < 2) std::this_thread::yield();
    log->Log(sllInfo, "%", name);
  };
  std::thread t1(body, "one"), t2(body, "two");
  t1.join();
  t2.join();
  for (const std::string& line : Body(log)) {
    std::string text = AfterTime(line);
    // Enter and leave lines of the two threads may mix in any order, so only the info lines are
    // examined.
    if (text.rfind(" info ", 0) == 0) {
      EXPECT_EQ(text.substr(7, 2), "\t\t") << text;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(KavLogScopes, StackTraceLevelShowsScopesWhenEnterIsNotLogged) {
  TKavLogFamily& f = TStackDumpLog::Family();
  std::string dir = Prepare(f, "stackdump", {sllEnter, sllError, sllInfo});
  {
    auto scope = TStackDumpLog::Enter("Work");
    // The scope was entered and recorded while enter was on. Turning it off now also means that no
    // leave line follows, which is why four lines are expected.
    f.SetLevel({sllError, sllInfo});
    TStackDumpLog::Add()->Log(sllInfo, "plain");
    TStackDumpLog::Add()->Log(sllError, "failed");
  }
  std::vector<std::string> body = Body(TStackDumpLog::Add());
  ASSERT_EQ(body.size(), 4u);
  EXPECT_EQ(AfterTime(body[0]), "  +    Work");
  EXPECT_EQ(AfterTime(body[1]), " info  \tplain");
  // The open scope is listed only before the error line, not before the info line. The 24 blanks
  // stand for the 17 characters of time and the 7 of the level, so the name starts in the text
  // column.
  EXPECT_EQ(body[2], std::string(24, ' ') + "Work");
  EXPECT_EQ(AfterTime(body[3]), " ERROR \tfailed");
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- echoes

KAV_TEST_LOG(TPipeEchoLog);
KAV_TEST_LOG(TPtyEchoLog);
KAV_TEST_LOG(TNoEchoLog);
KAV_TEST_LOG(TCustomEchoLog);

// Runs body with standard output sent to writeFd, returns what reached readFd.
std::string CaptureStdout(int writeFd, int readFd, const std::function<void()>& body) {
  // Text already buffered by stdio must go to the old output, or it would turn up in the captured
  // text.
  fflush(stdout);
  int saved = dup(1);
  dup2(writeFd, 1);
  // Nothing is read until this returns, so what body prints must fit into the buffer of the pipe
  // or terminal. More would block the writing side for good.
  body();
  dup2(saved, 1);
  close(saved);
  // Read while the writing end is still open: a terminal drops what is
  // pending once its last writer goes.
  std::string out;
  char buf[4096];
  pollfd p{readFd, POLLIN, 0};
  // With the writing end still open there is no end of file to wait for. Reading stops when
  // nothing has arrived for 200 ms, which a silent body also has to wait out.
  while (poll(&p, 1, 200) == 1 && (p.revents & POLLIN) != 0) {
    ssize_t n = read(readFd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  // Both descriptors are closed here, so callers hand them over and must not use or close them
  // afterwards.
  close(writeFd);
  close(readFd);
  return out;
}

TEST(KavLogEcho, PipeGetsPlainLinesTerminalGetsColours) {
  struct Case {
    TKavLogFamily& Family;
    // A function pointer, because each log is a class of its own with its own static Add.
    TKavLog* (*Add)();
    bool Terminal;
  };
  Case cases[] = {{TPipeEchoLog::Family(), &TPipeEchoLog::Add, false},
                  {TPtyEchoLog::Family(), &TPtyEchoLog::Add, true}};
  for (Case& c : cases) {
    std::string dir = Prepare(c.Family, c.Terminal ? "echo-pty" : "echo-pipe");
    // The file takes all verbose levels but the console only these two. The debug line below must
    // therefore be missing from the captured output.
    c.Family.SetEchoToConsole({sllInfo, sllError});
    int fds[2];
    if (c.Terminal) {
      ASSERT_EQ(openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr), 0);
      // Raw mode passes the bytes on without line editing or conversion, so that the captured
      // lines can be compared exactly.
      termios raw;
      tcgetattr(fds[1], &raw);
      cfmakeraw(&raw);
      tcsetattr(fds[1], TCSANOW, &raw);
      std::swap(fds[0], fds[1]);  // fds[0] reads (master), fds[1] writes (slave)
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    int reader = fds[0], writer = fds[1];
    std::string out = CaptureStdout(writer, reader, [&] {
      c.Add()->Log(sllInfo, "hello");
      c.Add()->Log(sllDebug, "not echoed");
      c.Add()->Log(sllError, "bad");
      c.Add()->Flush();
    });
    std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    if (c.Terminal) {
      // The escape that starts the colour is five characters long and has to be removed before
      // AfterTime can find the time. The reset stands at the end of the line, before the line
      // break.
      EXPECT_EQ(lines[0].substr(0, 5), "\x1b[97m");
      EXPECT_EQ(AfterTime(lines[0].substr(5)), " info  hello\x1b[0m");
      EXPECT_EQ(lines[1].substr(0, 5), "\x1b[91m");
      EXPECT_EQ(AfterTime(lines[1].substr(5)), " ERROR bad\x1b[0m");
    } else {
      EXPECT_EQ(out.find('\x1b'), std::string::npos);
      EXPECT_EQ(AfterTime(lines[0]), " info  hello");
      EXPECT_EQ(AfterTime(lines[1]), " ERROR bad");
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(KavLogEcho, NoConsoleOutputWithoutEchoLevelsAndCustomEchoSeesEveryLine) {
  std::string d1 = Prepare(TNoEchoLog::Family(), "noecho");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out = CaptureStdout(fds[1], fds[0], [] {
    TNoEchoLog::Add()->Log(sllInfo, "quiet");
    TNoEchoLog::Add()->Log(sllError, "quiet");
  });
  EXPECT_EQ(out, "");

  std::vector<std::pair<TKavLogInfo, std::string>> seen;
  TKavLogFamily& f = TCustomEchoLog::Family();
  // Copies the text, since a view need not stay valid after the callback returns.
  f.EchoCustom = [&seen](TTextWriter&, int level, std::string_view text) {
    seen.emplace_back(TKavLogInfo(level), std::string(text));
  };
  f.NoFile = true;  // echoes work without a file
  std::string d2 = Prepare(f, "custom");
  TCustomEchoLog::Add()->Log(sllInfo, "a");
  TCustomEchoLog::Add()->LogText(sllWarning, std::string(9000, 'w'));  // spans buffer flushes
  // No flush comes before this check, so the custom echo must have received each line, even the
  // one of 9000 characters, in one piece during the call.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, sllInfo);
  EXPECT_EQ(AfterTime(seen[0].second), " info  a");
  EXPECT_EQ(AfterTime(seen[1].second), " warn  " + std::string(9000, 'w'));
  // An iterator equal to the default one is at its end, so the folder is empty.
  EXPECT_EQ(std::filesystem::directory_iterator(d2), std::filesystem::directory_iterator());
  f.SetLevel({});
  f.EchoCustom = nullptr;  // `seen` goes out of scope
  std::filesystem::remove_all(d1);
  std::filesystem::remove_all(d2);
}

KAV_TEST_LOG(TRemoteEchoLog);

// The log family owns the client and destroys it, so the results are kept outside, in variables of
// the test. These must live at least until EchoRemoteStop.
struct TRecordingClient : TKavLogRemoteClient {
  std::vector<std::string>* Lines;
  bool* Freed;
  TRecordingClient(std::vector<std::string>* lines, bool* freed) : Lines(lines), Freed(freed) {}
  ~TRecordingClient() override { *Freed = true; }
  void SendLine(TKavLogInfo, std::string_view text) override { Lines->emplace_back(text); }
};

TEST(KavLogEcho, RemoteEchoUntilStoppedThenAFarewellLine) {
  TKavLogFamily& f = TRemoteEchoLog::Family();
  std::string dir = Prepare(f, "remote");
  std::vector<std::string> lines;
  bool freed = false;
  f.EchoRemoteStart(std::make_unique<TRecordingClient>(&lines, &freed));
  TKavLog* log = TRemoteEchoLog::Add();
  log->Log(sllInfo, "sent");
  // Lines written while this is on are lost to the client, not saved for later: "held back" never
  // arrives, even after the echo is enabled again.
  log->DisableRemoteLog(true);
  log->Log(sllInfo, "held back");
  log->DisableRemoteLog(false);
  log->Log(sllWarning, "sent too");
  // Sends the farewell line and then frees the client. The three expected lines are the two sent
  // before and this one; "after stop" is not among them.
  f.EchoRemoteStop();
  log->Log(sllInfo, "after stop");
  EXPECT_TRUE(freed);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterTime(lines[0]), " info  sent");
  EXPECT_EQ(AfterTime(lines[1]), " warn  sent too");
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex("[0-9]{8} [0-9]{6}00 clnt      Remote Client TRemoteEchoLog Disconnected")))
      << lines[2];
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- exceptions

KAV_TEST_LOG(TExceptionLog);

struct ECustom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(KavLogExceptions, EveryRaisedExceptionIsLoggedOnce) {
  TKavLogFamily& f = TExceptionLog::Family();
  // The entry is matched by type. ECustom derives from runtime_error, yet runtime_error itself is
  // still logged. Keeping a pointer is fine because type_info objects last until the program ends.
  f.ExceptionIgnore.push_back(&typeid(ECustom));
  std::string dir = Prepare(f, "exceptions", {sllException, sllInfo});
  try {
    // Caught right away, which shows that the log records the raising itself and not just
    // exceptions that nobody handles.
    throw std::runtime_error("caught \"here\"");
  } catch (const std::exception&) {
  }
  try {
    std::vector<int> v(2);
    (void)v.at(5);  // raised inside the C++ library
  } catch (const std::out_of_range&) {
  }
  try {
    throw ECustom("ignored");
  } catch (...) {
  }
  try {
    // Not a class and without a message, so the line has just the type name and the address.
    throw 42;
  } catch (int) {
  }
  std::string text = ReadFile(TExceptionLog::Add()->FileName());  // flushed at once
  std::vector<std::string> body = BodyLines(text);
  // Four exceptions were raised and one type is ignored, which leaves three lines.
  ASSERT_EQ(body.size(), 3u) << text;
  EXPECT_TRUE(std::regex_match(AfterTime(body[0]),
                               std::regex(" EXC   runtime_error \\(\"caught \\\\\"here\\\\\"\"\\) "
                                          "at [0-9A-F]{16}")))
      << body[0];
  EXPECT_EQ(AfterTime(body[1]).rfind(" EXC   out_of_range (\"vector::_M_range_check", 0), 0u)
      << body[1];
  EXPECT_TRUE(std::regex_match(AfterTime(body[2]), std::regex(" EXC   int at [0-9A-F]{16}")))
      << body[2];
  // With the level gone the next exception must leave the count at three.
  f.SetLevel({sllInfo});
  try {
    throw std::runtime_error("not logged");
  } catch (...) {
  }
  EXPECT_EQ(BodyLines(ReadFile(TExceptionLog::Add()->FileName())).size(), 3u);
  std::filesystem::remove_all(dir);
}

KAV_TEST_LOG(TThrowingEchoLog);

TEST(KavLogExceptions, RaisedWhileLoggingIsNotLoggedAndTheFaultyEchoGoes) {
  TKavLogFamily& f = TThrowingEchoLog::Family();
  int calls = 0;
  f.EchoCustom = [&calls](TTextWriter&, int, std::string_view) {
    calls++;
    throw std::runtime_error("echo failed");
  };
  std::string dir = Prepare(f, "throwing-echo", {sllException, sllInfo});
  TThrowingEchoLog::Add()->Log(sllInfo, "one");  // would deadlock if the throw were logged
  TThrowingEchoLog::Add()->Log(sllInfo, "two");
  // Two lines were logged but the echo ran once: after it has thrown, it is not called again.
  EXPECT_EQ(calls, 1);
  std::vector<std::string> body = Body(TThrowingEchoLog::Add());
  // Both lines reach the file although the echo failed during the first. The exception from the
  // echo adds no line of its own, even with sllException on.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(AfterTime(body[0]), " info  one");
  EXPECT_EQ(AfterTime(body[1]), " info  two");
  // Stops this log from recording exceptions raised in later tests, once its folder is gone.
  f.SetLevel({});
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- reading back and flushing

KAV_TEST_LOG(TExistingLog);
KAV_TEST_LOG(TAutoFlushLog);

TEST(KavLogFiles, ExistingLogStartsAtALineStart) {
  std::string dir = Prepare(TExistingLog::Family(), "existing");
  TKavLog* log = TExistingLog::Add();
  for (int i = 0; i < 200; i++) log->Log(sllInfo, "line % of text", i);
  // Called without a flush, and still expected to include the newest lines. The limit is in KB and
  // far above the 8 KB or so written, so all 200 lines come back, without the file header.
  RawUTF8 all = TExistingLog::Family().GetExistingLog(1000);
  std::vector<std::string> lines = SplitLines(all);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(AfterTime(lines[0]), " info  line 0 of text");
  RawUTF8 tail = TExistingLog::Family().GetExistingLog(1);
  EXPECT_LE(tail.size(), 1024u);
  // The cut moves forward to the next line start. Lines near the end take 41 bytes: 17 of time, 7
  // of level, 16 of text and the line break. Of 1024 bytes 24 whole lines fit, which is 984.
  EXPECT_GT(tail.size(), 900u);
  EXPECT_TRUE(std::regex_match(tail.substr(0, 17), std::regex("[0-9]{8} [0-9]{8}"))) << tail;
  EXPECT_EQ(AfterTime(SplitLines(tail).back()), " info  line 199 of text");
  std::filesystem::remove_all(dir);
}

TEST(KavLogFiles, AutoFlushWritesWithoutAnExplicitFlush) {
  TKavLogFamily& f = TAutoFlushLog::Family();
  std::string dir = Prepare(f, "autoflush");
  f.SetAutoFlushTimeOut(1);
  TAutoFlushLog::Add()->Log(sllInfo, "eventually on disk");
  const std::string name = TAutoFlushLog::Add()->FileName();
  bool found = false;
  // Looks every 100 ms for up to 5 seconds and stops as soon as the text is found.
  for (int i = 0; i < 50 && !found; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reads the file directly, because Body would flush the log and hide whether the automatic
    // flush had worked.
    found = ReadFile(name).find("eventually on disk") != std::string::npos;
  }
  EXPECT_TRUE(found);
  std::filesystem::remove_all(dir);
}

}  // namespace
