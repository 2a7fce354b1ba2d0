/*
 * Checks the engine's text-file helpers. OpenTextFile is tested in read, write and append modes,
 * for its error text and for the record of each attempt it adds to the FopList register. Other
 * tests cover the register's fixed capacity, path joining, time-stamped file names, and
 * CheckFileDir, which builds a path and reports a missing folder to the MessBuff ring when
 * MessMask allows. FopList, MessBuff and MessMask are globals: tests that need them create them,
 * and TearDown clears all three and removes the temporary folder made for each test.
 */
#include "engine/LibFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/u_MessBuff.h"
#include "platform/date_time.h"
#include "platform/text_file.h"

namespace {

namespace fs = std::filesystem;

// Every expected open error is this fixed start followed by the path and " mode=" with the mode
// that was actually tried.
const std::string kOpenError =
    "ERROR:\xCD\xE5 \xEE\xF2\xEA\xF0\xFB\xE2\xE0\xE5\xF2\xF1\xFF \xF4\xE0\xE9\xEB:";

class LibFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "libfile_XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the buffer, so afterwards tmpl holds the name of the
    // folder it created.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    FopList.reset();
    MessBuff.reset();
    MessMask.store(0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string content(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string dir_;
};

TEST_F(LibFileTest, AppendCreatesMissingFile) {
  FopList = std::make_unique<TFopList>(10);
  orv::TextFile f;
  // Starting err at "stale" shows that a successful open clears it.
  std::string err = "stale";
  const std::string p = path("new.log");
  ASSERT_TRUE(OpenTextFile(f, p, 'a', err));
  EXPECT_EQ(err, "");
  ASSERT_TRUE(f.write_line("first"));
  f.close();
  EXPECT_EQ(content(p), "first\n");
  // The create attempt is recorded first, then the append attempt.
  ASSERT_EQ(FopList->Count(), 2);
  EXPECT_EQ(FopList->ItemText(0), " \"w\" Ok  \xF4\xE0\xE9\xEB: " + p);
  EXPECT_EQ(FopList->ItemText(1), " \"a\" Ok  \xF4\xE0\xE9\xEB: " + p);
}

TEST_F(LibFileTest, AppendKeepsExistingContent) {
  const std::string p = path("old.log");
  put(p, "kept\n");
  orv::TextFile f;
  std::string err;
  ASSERT_TRUE(OpenTextFile(f, p, 'a', err));
  ASSERT_TRUE(f.write_line("added"));
  f.close();
  EXPECT_EQ(content(p), "kept\nadded\n");
}

TEST_F(LibFileTest, AppendToUnopenableExistingPathIsAnErrorNotATruncation) {
  // A directory stands where the file should be: never replaced or emptied.
  const std::string p = path("sub");
  ASSERT_TRUE(fs::create_directory(p));
  put(p + "/inside.txt", "data");
  orv::TextFile f;
  std::string err;
  // The error names mode a, because the path exists and so no create is attempted; the directory
  // and its contents are left as they were.
  EXPECT_FALSE(OpenTextFile(f, p, 'a', err));
  EXPECT_EQ(err, kOpenError + p + " mode=a");
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(content(p + "/inside.txt"), "data");

  if (::geteuid() != 0) {  // permissions do not bind root
    const std::string ro = path("ro.log");
    put(ro, "precious\n");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    EXPECT_FALSE(OpenTextFile(f, ro, 'a', err));
    EXPECT_EQ(err, kOpenError + ro + " mode=a");
    EXPECT_EQ(content(ro), "precious\n");
  }
}

TEST_F(LibFileTest, AppendInMissingFolderReportsTheCreateAttempt) {
  orv::TextFile f;
  std::string err;
  const std::string p = path("nodir/x.log");
  EXPECT_FALSE(OpenTextFile(f, p, 'a', err));
  // When the file is missing, append first tries to create it with mode w, and that failure is the
  // one reported, so the error says mode=w rather than a.
  EXPECT_EQ(err, kOpenError + p + " mode=w");
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(LibFileTest, ReadAndWriteModes) {
  orv::TextFile f;
  std::string err;
  // A relative name that does not exist fails in read mode, and its error carries the name as
  // given.
  EXPECT_FALSE(OpenTextFile(f, "x.cfg", 'r', err));
  EXPECT_EQ(err, kOpenError + "x.cfg mode=r");

  const std::string p = path("w.txt");
  put(p, "old content\n");
  ASSERT_TRUE(OpenTextFile(f, p, 'w', err));
  EXPECT_EQ(err, "");
  ASSERT_TRUE(f.write_line("new"));
  f.close();
  EXPECT_EQ(content(p), "new\n");

  ASSERT_TRUE(OpenTextFile(f, p, 'r', err));
  std::string line;
  ASSERT_TRUE(f.read_line(line));
  EXPECT_EQ(line, "new");
  // Opening again on the same file object starts afresh.
  ASSERT_TRUE(OpenTextFile(f, p, 'r', err));
  ASSERT_TRUE(f.read_line(line));
  EXPECT_EQ(line, "new");

  EXPECT_FALSE(OpenTextFile(f, path("nodir/w.txt"), 'w', err));
  EXPECT_EQ(err, kOpenError + path("nodir/w.txt") + " mode=w");
}

// An unknown mode returns false with an empty error and creates nothing, yet the attempt is still
// recorded in the register with its mode shown as "?".
TEST_F(LibFileTest, UnknownModeOpensNothing) {
  FopList = std::make_unique<TFopList>(10);
  orv::TextFile f;
  std::string err = "stale";
  const std::string p = path("q.txt");
  EXPECT_FALSE(OpenTextFile(f, p, 'q', err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(FopList->ItemText(0), " \"?\" \xCD\xC5\xD2 \xF4\xE0\xE9\xEB: " + p);
}

TEST_F(LibFileTest, RegisterKeepsCapacityAndRejectsBadIndexes) {
  const std::string bad = "TFopList[] ??? \xEF\xEB\xEE\xF5\xEE\xE9 \xE8\xED\xE4\xE5\xEA\xF1";
  // With a capacity of 2, the third Add is dropped rather than replacing an older entry. Any index
  // outside 0..Count-1 returns the fixed bad-index text, and a negative capacity gives a register
  // that holds nothing.
  TFopList reg(2);
  reg.Add("a.txt", 'r', true);
  reg.Add("b.txt", 'w', false);
  reg.Add("c.txt", 'a', true);
  EXPECT_EQ(reg.Count(), 2);
  EXPECT_EQ(reg.ItemText(0), " \"r\" Ok  \xF4\xE0\xE9\xEB: a.txt");
  EXPECT_EQ(reg.ItemText(1), " \"w\" \xCD\xC5\xD2 \xF4\xE0\xE9\xEB: b.txt");
  EXPECT_EQ(reg.ItemText(-1), bad);
  EXPECT_EQ(reg.ItemText(2), bad);
  TFopList empty(-3);
  empty.Add("x", 'r', true);
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.ItemText(0), bad);
}

TEST(LibFile, JoinPaths) {
  // JoinDirFile puts a slash between folder and name only when the folder is non-empty and does
  // not already end with one; an empty name leaves the folder with a trailing slash.
  const std::tuple<const char*, const char*, const char*> joins[] = {{"", "a.txt", "a.txt"},
                                                                     {"dir", "a.txt", "dir/a.txt"},
                                                                     {"dir/", "a.txt", "dir/a.txt"},
                                                                     {"/", "a", "/a"},
                                                                     {"dir", "", "dir/"}};
  for (const auto& [d, f, out] : joins) EXPECT_EQ(JoinDirFile(d, f), out) << d << "+" << f;
  // A slash is added to a non-empty text that lacks one, and an empty text stays empty.
  EXPECT_EQ(IncludeBackslash(""), "");
  EXPECT_EQ(IncludeBackslash("a"), "a/");
  EXPECT_EQ(IncludeBackslash("a/"), "a/");
  EXPECT_EQ(TSubDir("/etc", "conf").Path(), "/etc/conf");
  EXPECT_FALSE(CheckBareFileName("a.txt"));
}

TEST(LibFile, TimeStampFileName) {
  const orv::TDateTime t = orv::EncodeDateTime(2026, 12, 11, 6, 24, 9, 0);
  // The name is the prefix, then month, day, hour, minute and second as two digits each, then the
  // suffix. Month 12, day 11, hour 6, minute 24 and second 9 give "1211062409", and the year is
  // left out.
  EXPECT_EQ(TimeStampFileName("log", ".txt", t), "log1211062409.txt");
  EXPECT_EQ(TimeStampFileName("", "", orv::EncodeDateTime(2025, 1, 2, 3, 4, 5, 0)), "0102030405");
}

TEST_F(LibFileTest, CheckFileDir) {
  std::string p = "stale";
  // An empty folder gives the bare file name and returns true.
  EXPECT_TRUE(CheckFileDir("", "a.cfg", p, "ctx", false));
  EXPECT_EQ(p, "a.cfg");
  EXPECT_TRUE(CheckFileDir(dir_, "a.cfg", p, "ctx", false));
  EXPECT_EQ(p, dir_ + "/a.cfg");

  // Missing folder: reported to the ring only when the mask lets flag 1 through.
  MessBuff = std::make_unique<TMessBuff>(10);
  const std::string missing = path("none");
  // The folder is trimmed before it is used. With the ring present but MessMask at 0, nothing is
  // logged.
  EXPECT_FALSE(CheckFileDir(" " + missing + " ", "a.cfg", p, "ctx", false));
  EXPECT_EQ(p, missing + "/a.cfg");  // the path uses the trimmed folder
  EXPECT_EQ(MessBuff->Count(), 0);

  MessMask.store(1);
  // Even with flag 1 set, the quiet argument or an empty context keeps the message out of the
  // ring.
  EXPECT_FALSE(CheckFileDir(missing, "a.cfg", p, "ctx", true));  // quiet
  EXPECT_FALSE(CheckFileDir(missing, "a.cfg", p, "", false));    // no context
  EXPECT_EQ(MessBuff->Count(), 0);
  EXPECT_FALSE(CheckFileDir(missing, "a.cfg", p, "ctx", false));
  ASSERT_EQ(MessBuff->Count(), 1);
  // Get writes the entry's time into dt. Presetting it to 5 shows the write happened, and this
  // entry carries 0.
  orv::TDateTime dt = 5;
  EXPECT_EQ(MessBuff->Get(dt),
            "ERROR! \xCD\xE5\xF2 \xEA\xE0\xF2\xE0\xEB\xEE\xE3\xE0 \xE4\xEB\xFF "
            "\xF4\xE0\xE9\xEB\xE0!\r\xEA\xE0\xF2\xE0\xEB\xEE\xE3:" +
                missing + "\r\xF4\xE0\xE9\xEB:a.cfg\rctx");
  EXPECT_EQ(dt, 0.0);
}

// Without a ring, a missing folder still makes CheckFileDir return false.
TEST_F(LibFileTest, CheckFileDirWithoutRingIsFilteredQuietly) {
  std::string p;
  EXPECT_FALSE(CheckFileDir(path("none"), "a.cfg", p, "ctx", false));
}

}  // namespace
