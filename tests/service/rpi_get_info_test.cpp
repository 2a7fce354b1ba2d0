// Console log lines, the external-program runner and the text routines.

#include "service/rpi_get_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/temp_dir.h"
#include "service/Service_Log.h"

namespace {

using Lines = std::vector<std::string>;

// Points the console at a file for the lifetime of the object and reads back what was written.
class ConsoleCapture {
 public:
  // Opens a file in the temporary folder for reading and writing, emptied first, and makes it the
  // console. The descriptor the console had before is kept in old_ so the destructor can put it
  // back. O_CLOEXEC keeps this file out of the children started by call_external_prog.
  ConsoleCapture() {
    path_ = dir_.file("console.txt");
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    old_ = orv::set_console_fd(fd_);
  }
  // The earlier console descriptor goes back before fd_ is closed, so no later log line is written
  // to a closed descriptor.
  ~ConsoleCapture() {
    orv::set_console_fd(old_);
    ::close(fd_);
  }
  // Reads the whole file with pread from offset 0, so the reads never move the file position that
  // the console writes use. The loop stops at end of file (0) or on an error (-1).
  std::string text() const {
    std::string s;
    char buf[4096];
    ssize_t n = 0;
    off_t off = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }

 private:
  // Declared before path_, so the folder exists when the constructor asks it for a file name, and
  // it is removed only after the descriptor is closed.
  orv::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  int old_ = 1;
};

// A fixed clock so that the prefix is known.
class ConsoleTest : public ::testing::Test {
 protected:
  // Every test starts and ends with all levels shown, because ThresholdDropsLowerLevels raises the
  // threshold.
  void SetUp() override { Log_Threshold = LOG_All; }
  void TearDown() override { Log_Threshold = LOG_All; }
  // The time is fixed at 2026-12-11 06:24:09.000, which kStamp spells out. scoped_ is declared
  // after clock_, so it takes a clock that is already built.
  orv::ManualClock clock_{orv::EncodeDateTime(2026, 12, 11, 6, 24, 9, 0)};
  orv::ScopedClock scoped_{clock_};
};

constexpr const char* kStamp = "2026-12-11 06:24:09";

// A line is the stamp, the three-letter level name, the text and CR LF. LOG_All, LOG_NONE and the
// out-of-range level 9 all get three blanks. Byte 0xC0 passes through unchanged.
TEST_F(ConsoleTest, LineFormatPerLevel) {
  struct Case {
    t_ErrorLevel level;
    const char* name;
  };
  const Case cases[] = {{LOG_All, "   "},    {LOG_DEBUG, "DBG"},   {LOG_INFO, "INF"},
                        {Log_NOTICE, "SUC"}, {Log_WARNING, "WRN"}, {Log_ERROR, "ERR"},
                        {Log_URGENT, "URG"}, {LOG_NONE, "   "},    {t_ErrorLevel(9), "   "}};
  for (const Case& c : cases) {
    ConsoleCapture cap;
    Log_WriteLn(c.level, "text \xC0");
    EXPECT_EQ(cap.text(), std::string(kStamp) + " " + c.name + " text \xC0\r\n") << int(c.level);
    EXPECT_EQ(Level_Name(c.level), c.name);
  }
}

// In Log_Prefix an empty part is left out together with its blank, and the third part is put in
// brackets. Log_Write adds no line end, so the next stamp follows at once. Log_Output_List writes
// one stamped line per entry, the empty one too. Print_Lines writes bare lines ending in LF only.
TEST_F(ConsoleTest, PrefixPartsWriteWithoutLineEndListsAndPlainLines) {
  EXPECT_EQ(Log_Prefix("a", "b", "c", Log_ERROR), std::string(kStamp) + " a b [c] ERR ");
  EXPECT_EQ(Log_Prefix("", "b", "", LOG_INFO), std::string(kStamp) + " b INF ");
  EXPECT_EQ(Log_Prefix("", "", "c", LOG_INFO), std::string(kStamp) + " [c] INF ");
  ConsoleCapture cap;
  Log_Write(Log_WARNING, "no end");
  Log_Output_List(LOG_DEBUG, {"one", "", "three"});
  Print_Lines({"plain", "x"});
  const std::string s = kStamp;
  EXPECT_EQ(cap.text(), s + " WRN no end" + s + " DBG one\r\n" + s + " DBG \r\n" + s +
                            " DBG three\r\n" + "plain\nx\n");
}

// With the threshold at Log_WARNING, the INFO, NOTICE and DEBUG calls write nothing. Only the
// warning, the error and the service log's warning reach the console.
TEST_F(ConsoleTest, ThresholdDropsLowerLevels) {
  Log_Threshold = Log_WARNING;
  ConsoleCapture cap;
  Log_WriteLn(LOG_INFO, "info");
  Log_Write(Log_NOTICE, "notice");
  Log_Output_List(LOG_DEBUG, {"a", "b"});
  Log_WriteLn(Log_WARNING, "warn");
  Log_WriteLn(Log_ERROR, "err");
  orv::log_wrn("via service log");
  EXPECT_EQ(cap.text(), std::string(kStamp) + " WRN warn\r\n" + kStamp + " ERR err\r\n" + kStamp +
                            " WRN via service log\r\n");
}

TEST_F(ConsoleTest, ServiceLogLinesGoThroughTheConsole) {
  ConsoleCapture cap;
  orv::log_err("e");
  orv::log_wrn("w");
  EXPECT_EQ(cap.text(), std::string(kStamp) + " ERR e\r\n" + kStamp + " WRN w\r\n");
}

// The copy hook is a plain function pointer, so it can only reach a global list.
Lines copied_lines;
void copy_into_list(const std::string& line) {
  copied_lines.push_back(line);
}

// Only WRN, ERR and URG lines reach the copy, as "NAME text" without stamp or line end, and so
// does Log_Write. Once the hook is set to nullptr, "after" is no longer copied.
TEST_F(ConsoleTest, WarningsAndErrorsAlsoGoToTheLogCopy) {
  copied_lines.clear();
  orv::set_log_copy(&copy_into_list);
  {
    ConsoleCapture cap;
    for (const t_ErrorLevel level :
         {LOG_All, LOG_DEBUG, LOG_INFO, Log_NOTICE, Log_WARNING, Log_ERROR, Log_URGENT, LOG_NONE}) {
      Log_WriteLn(level, "line " + Level_Name(level));
    }
    Log_Write(Log_WARNING, "no end");
    orv::log_wrn("w");
    EXPECT_NE(cap.text().find(" WRN w\r\n"), std::string::npos);
  }
  orv::set_log_copy(nullptr);
  orv::log_err("after");
  EXPECT_EQ(copied_lines,
            (Lines{"WRN line WRN", "ERR line ERR", "URG line URG", "WRN no end", "WRN w"}));
}

// A console descriptor of -1 makes every write fail. The log calls must still return normally.
TEST_F(ConsoleTest, RefusedWritesAreDropped) {
  // Closed descriptor (EBADF).
  int old = orv::set_console_fd(-1);
  EXPECT_NO_THROW(Log_WriteLn(Log_ERROR, "lost"));
  // A pipe without reader (EPIPE; SIGPIPE ignored as in the worker).
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // With SIGPIPE ignored, a write to the pipe that has no reader fails with EPIPE instead of
  // ending the test process. The saved handler is put back afterwards.
  struct sigaction ign {
  }, saved{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &saved);
  orv::set_console_fd(p[1]);
  EXPECT_NO_THROW(Log_WriteLn(Log_ERROR, "lost too"));
  EXPECT_NO_THROW(Print_Lines({"x"}));
  ::sigaction(SIGPIPE, &saved, nullptr);
  // The old console goes back before the write end of the pipe is closed.
  orv::set_console_fd(old);
  ::close(p[1]);
}

TEST_F(ConsoleTest, LinesOfManyThreadsStayWhole) {
  ConsoleCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Log_WriteLn(Log_ERROR, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                   std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = cap.text();
  const std::string head = std::string(kStamp) + " ERR thread ";
  const std::string tail = std::string(100, 'x') + "\r";
  size_t count = 0;
  size_t start = 0;
  // Splits the text at LF. start reaches text.size() only if the text ends with LF, so a torn last
  // line also fails.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    const std::string l = text.substr(start, nl - start);
    EXPECT_TRUE(l.starts_with(head) && l.ends_with(tail) && l.find(" line ") == head.size() + 1 &&
                l.size() <= head.size() + 10 + tail.size())
        << l;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, 1600u);
}

std::string Stamped(const std::string& lvl, const std::string& text) {
  return std::string(kStamp) + " " + lvl + " " + text + "\r\n";
}

TEST_F(ConsoleTest, ShellRunnerCollectsLinesAndLogsFailures) {
  // 1666 + 1666 + 1665 bytes plus three LFs make 5000 bytes of output, which must come back as
  // exactly three lines.
  const std::string a(1666, 'a'), b(1666, 'b'), c(1665, 'c');  // 5000 bytes with the LFs
  const std::string big = "printf '" + a + "\\n" + b + "\\n" + c + "\\n'";
  struct Case {
    std::string name;
    t_ErrorLevel level;
    std::string cmd;
    int32_t status;
    Lines lines;
    std::string console;
  };
  const Lines before = {"old"};
  // lines is replaced, not added to. A non-zero status logs the command and then each line at the
  // caller's level. kill -9 gives 128 + 9 = 137, and a command the shell cannot find gives 127. An
  // empty command returns -1 and leaves "old" in place. It logs "empty cmdline" as ERR even at
  // Log_WARNING, but nothing at LOG_NONE.
  const std::vector<Case> cases = {
      {"5000 bytes over three lines", Log_ERROR, big, 0, {a, b, c}, ""},
      {"CR, LF and CR LF", Log_ERROR, "printf 'a\\rb\\nc\\r\\nd'", 0, {"a", "b", "c", "d"}, ""},
      {"empty line kept, final end adds none",
       Log_ERROR,
       "printf 'a\\n\\nb\\n'",
       0,
       {"a", "", "b"},
       ""},
      {"no output", Log_ERROR, "true", 0, {}, ""},
      {"standard input is empty", Log_ERROR, "cat", 0, {}, ""},
      {"non-zero status logged",
       Log_ERROR,
       "echo out1; echo out2; exit 3",
       3,
       {"out1", "out2"},
       Stamped("ERR", "call_external_prog: echo out1; echo out2; exit 3") + Stamped("ERR", "out1") +
           Stamped("ERR", "out2")},
      {"non-zero status at the caller's level",
       Log_WARNING,
       "exit 1",
       1,
       {},
       Stamped("WRN", "call_external_prog: exit 1")},
      {"silent at LOG_NONE", LOG_NONE, "echo out; exit 2", 2, {"out"}, ""},
      {"ended by a signal", LOG_NONE, "kill -9 $$", 137, {}, ""},
      {"unknown command", LOG_NONE, "/nonexistent/program", 127, {}, ""},
      {"empty command", Log_WARNING, "", -1, before,
       Stamped("ERR", "call_external_prog: empty cmdline ") +
           Stamped("WRN", "call_external_prog: ") + Stamped("WRN", "old")},
      {"empty command at LOG_NONE", LOG_NONE, "", -1, before, ""},
  };
  for (const Case& c : cases) {
    ConsoleCapture cap;
    Lines lines = before;
    EXPECT_EQ(call_external_prog(c.level, c.cmd, lines), c.status) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(cap.text(), c.console) << c.name;
  }
}

// The vector form runs without a shell, so ; $ and backquotes reach printf as plain text. A
// program that cannot be started gives -1 rather than 127, leaves "old" in place and is logged
// with it.
TEST_F(ConsoleTest, ArgumentVectorRunsWithoutShell) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int32_t status;
    Lines lines;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"shell characters stay text",
       {"printf", "%s\\n", "a b;c $HOME `id`"},
       0,
       {"a b;c $HOME `id`"},
       ""},
      {"exit status",
       {"sh", "-c", "echo x; exit 4"},
       4,
       {"x"},
       Stamped("ERR", "call_external_prog: sh -c echo x; exit 4") + Stamped("ERR", "x")},
      {"program not found",
       {"no-such-program-orv"},
       -1,
       {"old"},
       Stamped("ERR", "call_external_prog: no-such-program-orv") + Stamped("ERR", "old")},
      {"empty vector",
       {},
       -1,
       {"old"},
       Stamped("ERR", "call_external_prog: empty cmdline ") +
           Stamped("ERR", "call_external_prog: ") + Stamped("ERR", "old")},
  };
  for (const Case& c : cases) {
    ConsoleCapture cap;
    Lines lines = {"old"};
    EXPECT_EQ(call_external_prog(Log_ERROR, c.argv, lines), c.status) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(cap.text(), c.console) << c.name;
  }
  ConsoleCapture cap;
  Lines lines;
  // false ends with 1, and at LOG_NONE even a failure writes nothing.
  EXPECT_EQ(call_external_prog(LOG_NONE, std::vector<std::string>{"false"}, lines), 1);
  EXPECT_EQ(cap.text(), "");
}

// The call must return once the shell ends, even though the background sleep still holds the
// output pipe. lines[0] is the id of that sleep, which is killed at the end.
TEST_F(ConsoleTest, BackgroundChildKeepingThePipeDoesNotBlock) {
  Lines lines;
  const auto t0 = std::chrono::steady_clock::now();
  // The background child keeps the output pipe open (far longer than the bound below, which
  // only catches a wait for it) and tells its id.
  EXPECT_EQ(call_external_prog(LOG_NONE, "sleep 600 2>/dev/null & echo $!; echo hi", lines), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "hi");
  const pid_t child = static_cast<pid_t>(std::atoi(lines[0].c_str()));
  ASSERT_GT(child, 1);
  ::kill(child, SIGKILL);
}

// With SIGCHLD ignored, the system reaps the child, so its status cannot be collected and the call
// returns -1. The two output lines are still returned, and the old handler is put back.
TEST_F(ConsoleTest, IgnoredChildSignalKeepsTheOutput) {
  struct sigaction ign {
  }, saved{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &saved);
  Lines lines;
  // The system reaps the child itself: the status is unknown, the lines are there.
  const int32_t st = call_external_prog(LOG_NONE, "echo a; echo b", lines);
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(st, -1);
  EXPECT_EQ(lines, (Lines{"a", "b"}));
}

// The text form strips one trailing LF, so "a\nb\n\n" keeps "a\nb\n". A trailing NUL is dropped as
// well. At LOG_INFO even status 0 writes a line with status, command and result, and LOG_NONE
// writes nothing.
TEST_F(ConsoleTest, TextFormAndFirstOutputLine) {
  struct Case {
    t_ErrorLevel level;
    std::string cmd;
    int32_t status;
    std::string output;
    std::string console;
  };
  const std::vector<Case> cases = {
      {LOG_INFO, "printf 'abc\\n'", 0, "abc",
       Stamped("INF", "call_external_prog[0]:printf 'abc\\n':res:abc")},
      {LOG_NONE, "printf 'abc\\n\\000'", 0, "abc", ""},
      {LOG_NONE, "printf 'a\\nb\\n\\n'", 0, "a\nb\n", ""},
      {Log_ERROR, "echo x; exit 5", 5, "x",
       Stamped("ERR", "call_external_prog[5]:echo x; exit 5:res:x")},
  };
  for (const Case& c : cases) {
    ConsoleCapture cap;
    std::string out = "old";
    EXPECT_EQ(call_external_prog(c.level, c.cmd, out), c.status) << c.cmd;
    EXPECT_EQ(out, c.output) << c.cmd;
    EXPECT_EQ(cap.text(), c.console) << c.cmd;
  }
  // First_Output_Line gives the first line only on status 0. On a failure it gives "" even when
  // the command printed "x".
  EXPECT_EQ(First_Output_Line(LOG_NONE, "printf 'x\\ny\\n'"), "x");
  EXPECT_EQ(First_Output_Line(LOG_NONE, "echo x; exit 1"), "");
  EXPECT_EQ(First_Output_Line(LOG_NONE, "true"), "");
}

// Width pads on the left with blanks and never cuts the text: 12345 stays whole at width 2. Case
// changes touch ASCII letters only, so bytes 0xE0 and 0xC0 stay as they are.
TEST(ConsoleText, NumbersAndBlanks) {
  EXPECT_EQ(Int64_To_Str(-9223372036854775807LL - 1, 0), "-9223372036854775808");
  EXPECT_EQ(Int64_To_Str(42, 5), "   42");
  EXPECT_EQ(Int_To_Str(-7, 3), " -7");
  EXPECT_EQ(Int_To_Str(12345, 2), "12345");
  EXPECT_EQ(Card_To_Str(4294967295u, 12), "  4294967295");
  EXPECT_EQ(Float_To_Str(3.14159, 8, 2), "    3.14");
  EXPECT_EQ(Float_To_Str(-0.5, 0, 0), "-0");
  EXPECT_EQ(Float_To_Str(2.5, 0, 3), "2.500");
  EXPECT_EQ(Upper_Str("abz\xE0!Q"), "ABZ\xE0!Q");
  EXPECT_EQ(Lower_Str("ABZ\xC0!q"), "abz\xC0!q");

  struct Case {
    std::string in;
    uint8_t mode;
    std::string out;
  };
  // The modes shown: 0 keeps the text, 1 trims leading blanks (a leading tab stays), 2 trims
  // trailing blanks, and 3 trims both ends. Mode 4 also folds runs of blanks into one but keeps
  // tabs. Mode 5 also turns tabs into blanks. Mode 200 acts as 4.
  const std::string s = "  a   b\t c  ";
  const Case cases[] = {
      {s, 0, s},
      {s, 1, "a   b\t c  "},
      {s, 2, "  a   b\t c"},
      {s, 3, "a   b\t c"},
      {s, 4, "a b\t c"},
      {s, 5, "a b c"},
      {s, 200, "a b\t c"},
      {"one\ttwo", 5, "one two"},
      {"x     y", 4, "x y"},
      {"     ", 4, ""},
      {"", 5, ""},
      {"\tlead", 1, "\tlead"},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize_Blanks(c.in, c.mode), c.out) << int(c.mode);
  EXPECT_EQ(Collapse_Blanks("a     b"), "a b");
  EXPECT_EQ(Trim_Collapse_Blanks("  a  b  "), "a b");
  // Empty entries are skipped and the blanks around " b " are lost, leaving one blank between
  // words.
  EXPECT_EQ(Join_Words({"a", "", " b ", "", "", "c", "", "", "", ""}), "a b c");
  EXPECT_EQ(First_List_Line({}), "");
  EXPECT_EQ(First_List_Line({"x", "y"}), "x");
}

}  // namespace
