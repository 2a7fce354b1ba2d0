#pragma once
// Fixture of the tests that run under a time zone of their choosing: TZ set to a POSIX zone
// rule, the previous zone back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/zone_state.h"

namespace orv::testing {

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    zone::reload();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    zone::reload();
  }

 private:
  std::optional<std::string> old_tz_;
};

}  // namespace orv::testing
