// Log, task memory, handles, time stamps and the stopwatch.
#include <fstream>
#include <iterator>
#include <thread>

#include "opc_client.h"
#include "platform/cp1251.h"

namespace opcda::testing {
namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which counts
// as zero lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using LogTest = OpcTest;

// The interval is the number of calls buffered before a flush. With 1, every call writes (1, 2, 3
// lines). With 3, nothing appears until the third call writes all three. The clock moves one
// second after each call, and the expected stamps are 12:00:00, 12:00:01 and 12:00:02, so each
// line keeps the time of its own call rather than the flush time.
TEST_F(LogTest, LinesAreWrittenPerIntervalInCallOrderWithTheirOwnTimeStamps) {
  struct Case {
    int interval;
    std::vector<size_t> bytes_after_each;  // lines in the file after each of three calls
  };
  for (const Case& c : {Case{1, {1, 2, 3}}, Case{3, {0, 0, 3}}}) {
    const std::string file = dir_.file("log" + std::to_string(c.interval) + ".txt");
    TLogging log(file);
    log.WriteWithTimeStamp(true);
    log.SetWriteIntervall(c.interval);
    const std::vector<std::string> texts = {orv::W("Первая"), "second", "third"};
    for (size_t i = 0; i < 3; ++i) {
      log.WriteIntoFile(texts[i]);
      clock_.advance_ms(1000);
      const std::string content = ReadFile(file);
      size_t lines = 0;
      // Counts CR LF pairs, stepping two bytes past each match.
      for (size_t p = content.find("\r\n"); p != std::string::npos; p = content.find("\r\n", p + 2))
        ++lines;
      EXPECT_EQ(lines, c.bytes_after_each[i]) << "interval " << c.interval << " call " << i;
    }
    // Windows-1251 bytes, CR LF, each line stamped at its own call.
    const std::string expected =
        "01.03.2024 12:00:00->\xCF\xE5\xF0\xE2\xE0\xFF\r\n"
        "01.03.2024 12:00:01->second\r\n"
        "01.03.2024 12:00:02->third\r\n";
    EXPECT_EQ(ReadFile(file), expected) << "interval " << c.interval;
    // Sets the clock back to the start so the next case produces the same expected text.
    clock_.set(orv::EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  }
}

// With interval 3, "a" and "b" are buffered. "lost" fills the buffer and triggers a flush into a
// missing directory, which fails. "lost" is dropped but "a" and "b" are kept, so once the
// directory exists, "c" brings the count to three again and all three land in the file.
TEST_F(LogTest, AnUnopenableFileShowsOneBoxAndLosesOnlyTheNewLine) {
  RecordingPresenter presenter;
  SetMessagePresenter(&presenter);
  const std::string sub = dir_.file("later");
  TLogging log(sub + "/log.txt");
  log.SetWriteIntervall(3);
  log.WriteIntoFile("a");
  log.WriteIntoFile("b");
  log.WriteIntoFile("lost");
  ASSERT_EQ(presenter.all().size(), 1u);
  // The box carries the error number from the failed open, is a confirmation, and offers only Yes.
  EXPECT_EQ(presenter.all()[0], "WriteToLogFile 4 Error: " + std::to_string(ENOENT));
  EXPECT_EQ(presenter.types[0], TMsgDlgType::mtConfirmation);
  EXPECT_EQ(presenter.button_sets[0], unsigned{mbYes});
  std::filesystem::create_directory(sub);
  log.WriteIntoFile("c");
  EXPECT_EQ(ReadFile(sub + "/log.txt"), "a\r\nb\r\nc\r\n");
  // The later successful flush raises no further box.
  EXPECT_EQ(presenter.all().size(), 1u);
}

// The box runs on a "GUI thread" that also logs while a worker waits for its box.
class GuiThreadPresenter : public MessagePresenter {
 public:
  // Acts like a modal box. It queues the message, wakes waiters, then blocks until shown reaches
  // the queue length. After 20 s it records timed_out instead. It always answers Yes.
  uint16_t Show(const std::string& msg, TMsgDlgType, unsigned, int) override {
    std::unique_lock lock(mu);
    queue.push_back(msg);
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return shown >= queue.size(); }))
      timed_out = true;
    return mrYes;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> queue;
  size_t shown = 0;
  bool timed_out = false;
};

// The worker's log write fails on the missing directory and blocks inside Show. The main thread
// waits until the message is queued, so the worker is known to be inside its box. The GUI thread
// then logs and dismisses the box. If the worker kept the log locked while its box was up, the GUI
// thread would block, never set shown, and the worker would time out.
TEST_F(LogTest, AWorkerWaitingForItsBoxDoesNotBlockTheGuiThreadsOwnLogging) {
  GuiThreadPresenter presenter;
  SetMessagePresenter(&presenter);
  auto log = std::make_shared<TLogging>(dir_.file("missing/log.txt"));
  SetLoggingInstance(log);
  std::thread worker([] { WriteLog("from worker"); });
  {
    std::unique_lock lock(presenter.mu);
    ASSERT_TRUE(presenter.cv.wait_for(lock, std::chrono::seconds(20),
                                      [&] { return !presenter.queue.empty(); }));
  }
  // The GUI thread logs while the worker is blocked in its box.
  std::thread gui([&] {
    // Interval 2 makes the GUI's line a buffered write, so it does not try the missing file and
    // raise a box of its own.
    log->SetWriteIntervall(2);
    WriteLog("from gui");  // buffered: needs the log's lock only
    std::lock_guard lock(presenter.mu);
    presenter.shown = presenter.queue.size();
    presenter.cv.notify_all();
  });
  gui.join();
  worker.join();
  EXPECT_FALSE(presenter.timed_out);
  // Clears the global instance so later tests do not log into this file.
  SetLoggingInstance(nullptr);
}

// Kind 3 is a single structure whatever the count. Kind 10 has element size 0, and a count of 0
// allocates no bytes, yet both still return a non-null block. The live-block count must match
// before and after, so every block is freed.
TEST(TaskMemory, EveryKindHasItsSizeAndIsZeroFilled) {
  struct Case {
    uint8_t kind;
    size_t count;
    size_t bytes;
  };
  const Case cases[] = {
      {0, 3, 3 * sizeof(HRESULT)},
      {1, 2, 2 * sizeof(OPCITEMSTATE)},
      {2, 2, 2 * sizeof(OPCITEMRESULT)},
      {3, 5, sizeof(OPCSERVERSTATUS)},
      {4, 4, 4 * sizeof(DWORD)},
      {5, 2, 2 * sizeof(void*)},
      {6, 3, 3 * sizeof(VARTYPE)},
      {7, 2, 2 * sizeof(VARIANT)},
      {8, 5, 5 * sizeof(WORD)},
      {9, 2, 2 * sizeof(FILETIME)},
      {10, 7, 0},
      {0, 0, 0},
  };
  const int64_t live = com::TaskMemLiveBlocks();
  for (const Case& c : cases) {
    EXPECT_EQ(TaskMemElementSize(c.kind) * (c.kind == 3 ? 1 : c.count), c.bytes);
    HRESULT hr = S_OK;
    auto* p = static_cast<uint8_t*>(AllocTaskMem(c.count, c.kind, hr));
    ASSERT_NE(p, nullptr) << int(c.kind);
    EXPECT_EQ(hr, S_OK);
    for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(p[i], 0) << int(c.kind);
    FreeTaskMem(p);
  }
  EXPECT_EQ(com::TaskMemLiveBlocks(), live);
}

// Injected failure and an oversized request both return null with E_OUTOFMEMORY.
TEST(TaskMemory, FailureAndOverflowGiveOutOfMemory) {
  HRESULT hr = S_OK;
  com::TaskMemFailAfter(1);
  EXPECT_EQ(AllocTaskMem(2, 0, hr), nullptr);
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  hr = S_OK;
  // The request is 2^31 VARIANTs.
  EXPECT_EQ(AllocTaskMem(size_t{1} << 31, 7, hr), nullptr);
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  // Disarms the failure injection so later allocations in the process succeed.
  com::TaskMemFailAfter(0);
}

// The three counters are independent and each begins at 2. SetForTest sets the last value handed
// out: Group goes from 0xFFFFFFFE to 0xFFFFFFFF, then wraps to 2. Item and CancelID, set to
// 0xFFFFFFFF, wrap straight to 2. Zero and one are never issued.
TEST(Handles, StartAtTwoAndWrapToTwo) {
  sCreateHandles h;
  EXPECT_EQ(h.Group(), 2u);
  EXPECT_EQ(h.Item(), 2u);
  EXPECT_EQ(h.CancelID(), 2u);
  EXPECT_EQ(h.Group(), 3u);
  h.SetForTest(0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(h.Group(), 0xFFFFFFFFu);
  EXPECT_EQ(h.Group(), 2u);
  EXPECT_EQ(h.Item(), 2u);
  EXPECT_EQ(h.CancelID(), 2u);
}

// UTC 00:00 and MSK-3 03:00 are the same instant, so both give the same ticks. UTC 01:00 is one
// hour later, which is 3600 s × 10^7 hundred-nanosecond ticks = 36000000000. The caller's TZ is
// restored afterwards.
TEST(FileTime, LocalTimesBecomeUtcFileTimes) {
  const std::string old = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
  struct Case {
    const char* tz;
    int hour;  // local hour on 2000-01-01
    uint64_t ticks;
  };
  for (const Case& c :
       {Case{"UTC0", 0, 125911584000000000ull}, Case{"MSK-3", 3, 125911584000000000ull},
        Case{"UTC0", 1, 125911584000000000ull + 36000000000ull}}) {
    // tzset makes the C library reread TZ before the conversion.
    setenv("TZ", c.tz, 1);
    tzset();
    const FILETIME ft = DateTimeToFileTimeUTC(orv::EncodeDateTime(2000, 1, 1, c.hour, 0, 0, 0));
    EXPECT_EQ(FileTimeTicks(ft), c.ticks) << c.tz;
  }
  if (old.empty())
    unsetenv("TZ");
  else
    setenv("TZ", old.c_str(), 1);
  tzset();
  // A date-time of 0.0 maps to zero ticks.
  EXPECT_EQ(FileTimeTicks(DateTimeToFileTimeUTC(0.0)), 0u);
}

// ScopedClock routes the timer to the manual clock, so elapsed times are exact.
TEST(Stopwatch, MeasuresOnTheProcessClock) {
  orv::ManualClock clock;
  orv::ScopedClock scoped(clock);
  sTimer t(true);
  const int64_t start = t.StartCount();
  clock.advance_ms(120);
  EXPECT_DOUBLE_EQ(t.msTime(), 120.0);
  EXPECT_EQ(t.ElapsedMs(start), 120);
  // After Stop, later clock movement is not counted: elapsed stays 120 ms.
  t.Stop();
  clock.advance_ms(50);
  EXPECT_EQ(t.ElapsedMs(start), 120);
  // A stop before the start given counts nothing.
  EXPECT_EQ(t.ElapsedTicks(start + 500), 0);
}

}  // namespace
}  // namespace opcda::testing
