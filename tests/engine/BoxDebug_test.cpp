/*
 * Checks the debug output hook. DebugOut passes level, text and value to whatever hook is set and
 * does nothing when none is set. The tests also check that a hook's exceptions and its replacing
 * itself never reach the caller, including while other threads keep writing. The fixture removes
 * the hook after each test, so a hook that captures a test's locals never outlives them.
 */
#include "engine/BoxDebug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Line {
  int32_t level;
  std::string text;
  double value;
};

class BoxDebug : public ::testing::Test {
 protected:
  void TearDown() override { orv::set_debug_out_hook({}); }
};

TEST_F(BoxDebug, HookSeesEveryCallUntilRemoved) {
  DebugOut(1, "before", 0);  // no hook: nothing happens
  std::vector<Line> lines;
  orv::set_debug_out_hook([&](int32_t level, std::string_view text, double value) {
    lines.push_back({level, std::string(text), value});
  });
  DebugOut(4, "one", 1.5);
  // The text carries a zero byte and has length 9, which checks that it is passed by length rather
  // than cut at the first zero.
  DebugOut(32, std::string("two\0bytes", 9), 0);
  orv::set_debug_out_hook({});
  DebugOut(1, "after", 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[0].value, 1.5);
  EXPECT_EQ(lines[1].level, 32);
  EXPECT_EQ(lines[1].text, std::string("two\0bytes", 9));
}

TEST_F(BoxDebug, ThrowingHookNeverReachesTheCaller) {
  orv::set_debug_out_hook(
      [](int32_t, std::string_view, double) { throw std::runtime_error("hook failed"); });
  EXPECT_NO_THROW(DebugOut(1, "x", 0));
}

TEST_F(BoxDebug, HookMayReplaceItself) {
  int calls = 0;
  orv::set_debug_out_hook([&](int32_t, std::string_view, double) {
    ++calls;
    orv::set_debug_out_hook({});  // no deadlock, and the running hook stays alive
  });
  DebugOut(1, "x", 0);
  DebugOut(1, "y", 0);
  EXPECT_EQ(calls, 1);
}

// Polling threads write to the sink while a test installs and removes its hook.
TEST_F(BoxDebug, HookIsReplacedWhileOtherThreadsWrite) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop) DebugOut(1, "from a polling thread", 0);
    });
  }
  for (int i = 0; i < 500; ++i) {
    orv::set_debug_out_hook([&](int32_t level, std::string_view text, double) {
      if (level == 1 && text == "from a polling thread") ++seen;
    });
    std::this_thread::yield();
    orv::set_debug_out_hook({});
  }
  stop = true;
  for (auto& w : writers) w.join();
  // The writers have been joined and the hook removed, so one more call must leave the count
  // unchanged: a hook removed while threads were writing stays removed.
  const int after_removal = seen.load();
  DebugOut(1, "from a polling thread", 0);
  EXPECT_EQ(seen.load(), after_removal);
}

}  // namespace
