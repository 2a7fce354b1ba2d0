/*
 * Gives each test a temporary program folder of its own. SetUp clears the global tables and points
 * Program_Path at "Dravelin" inside that folder, and TearDown clears the tables again. read_bytes
 * and write_bytes move whole files as raw bytes, with no change of line ends.
 */
#pragma once
// A program folder of its own for one test: fresh global tables, Program_Path inside it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/Arrays_and_varibles.h"
#include "platform/temp_dir.h"

namespace dravelin::test {

// A file that cannot be opened streams no bytes, so it reads as an empty string; callers cannot
// tell a missing file from an empty one.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Reset_Global_Tables();
    Program_Path = dir_.file("Dravelin");
  }
  void TearDown() override { Reset_Global_Tables(); }

  std::string file(const std::string& name) const { return dir_.file(name); }

  orv::testing::TempDir dir_;
};

}  // namespace dravelin::test
