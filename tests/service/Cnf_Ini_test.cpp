/*
 * Tests reading and writing the cnf.ini settings file, in which each of the five settings sits in
 * a section named like its key. The fixture resets the global tables and makes a fresh folder,
 * then points Program_Path into it so that Cnf_Ini_Path resolves there. Read_Cnf_Ini_Settings
 * returns a TCnfIni, while Read_Cnf_Ini sets the matching globals. Write_Cnf_Ini updates the file
 * in place for a chosen key set, and Cnf_Ini_Defaults_Note describes which defaults a start would
 * take.
 */
#include "service/Cnf_Ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Arrays_and_varibles.h"

namespace {

// Reads in binary mode so that CR bytes stay as they were written.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes raw bytes over any earlier content, so each test controls its line ends exactly.
void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class CnfIni : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global tables are reset before and after each test so that settings cannot carry over
    // between tests.
    Reset_Global_Tables();
    char tmpl[] = "/tmp/orv-cnf-XXXXXX";
    // mkdtemp fills in the X's in place; a null result stops the setup.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    // Program_Path names a file inside the folder, and the path test shows that cnf.ini is taken
    // from that folder.
    Program_Path = dir_ + "Orvastel";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    Reset_Global_Tables();
  }
  std::string path() const { return Cnf_Ini_Path(); }
  std::string dir_;
};

// The defaults are: web server off on port 80, Timeout_Merc230 of 10, no exchange file and an
// empty pwd.
void expect_defaults(const TCnfIni& s) {
  EXPECT_FALSE(s.UseWebServer);
  EXPECT_EQ(s.Port_WebServ, 80);
  EXPECT_EQ(s.Timeout_Merc230, 10);
  EXPECT_FALSE(s.Save_Obmen_v_File);
  EXPECT_EQ(s.pwd, "");
}

TEST_F(CnfIni, PathIsInTheProgramDirectory) {
  EXPECT_EQ(path(), dir_ + "cnf.ini");
}

TEST_F(CnfIni, MissingFileSectionOrKeyGivesTheDefaults) {
  expect_defaults(Read_Cnf_Ini_Settings(path()));

  // Keys outside their own section, a value that is no number, an empty file.
  write_bytes(path(),
              "[Main]\nUseWebServer=1\nPort_WebServ=8080\n[Port_WebServ]\nPort_WebServ=abc\n"
              "[pwd]\n");
  // Keys under [Main], or in a section named for another key, are ignored, and 'abc' is not a
  // number, so every field keeps its default; an empty file behaves the same.
  expect_defaults(Read_Cnf_Ini_Settings(path()));
  write_bytes(path(), "");
  expect_defaults(Read_Cnf_Ini_Settings(path()));

  // The global reader sets the defaults too, over earlier values.
  UseWebServer = true;
  Port_WebServ = 1;
  Timeout_Merc230 = 1;
  Save_Obmen_v_File = true;
  pwd = "old";
  // On a missing file, every global is reset to its default, over the values set just above.
  Read_Cnf_Ini(dir_ + "none.ini");
  EXPECT_FALSE(UseWebServer);
  EXPECT_EQ(Port_WebServ, 80);
  EXPECT_EQ(Timeout_Merc230, 10);
  EXPECT_FALSE(Save_Obmen_v_File);
  EXPECT_EQ(pwd, "");
}

TEST_F(CnfIni, ReadsEveryKeyFromItsOwnSection) {
  // The file has CRLF ends, a section and a key in other case, blanks around '=' and a password
  // that holds '='; all of these must read.
  write_bytes(path(),
              "; settings\r\n[UseWebServer]\r\nUseWebServer=1\r\n[port_webserv]\r\n"
              "PORT_WEBSERV = 8080\r\n[Timeout_Merc230]\r\nTimeout_Merc230=250\r\n"
              "[Save_Obmen_v_File]\r\nSave_Obmen_v_File=0\r\n[pwd]\r\npwd=\xCF\xE0\xF0=1\r\n");
  const TCnfIni s = Read_Cnf_Ini_Settings(path());
  EXPECT_TRUE(s.UseWebServer);
  EXPECT_EQ(s.Port_WebServ, 8080);
  EXPECT_EQ(s.Timeout_Merc230, 250);
  EXPECT_FALSE(s.Save_Obmen_v_File);
  // Only the first '=' separates key from value, so the password keeps its '=1'.
  EXPECT_EQ(s.pwd, "\xCF\xE0\xF0=1");

  // Read_Cnf_Ini gives the globals the same values that the struct received.
  Read_Cnf_Ini(path());
  EXPECT_TRUE(UseWebServer);
  EXPECT_EQ(Port_WebServ, 8080);
  EXPECT_EQ(Timeout_Merc230, 250);
  EXPECT_FALSE(Save_Obmen_v_File);
  EXPECT_EQ(pwd, "\xCF\xE0\xF0=1");
}

TEST_F(CnfIni, WriteUpdatesInPlaceAndKeepsTheRest) {
  write_bytes(path(),
              "; kept comment\n[Other]\nkey=\xE7\xED\xE0\xF7\xE5\xED\xE8\xE5\n"
              "[Port_WebServ]\nPort_WebServ=81\nExtra=1\n");
  ::chmod(path().c_str(), 0644);
  TCnfIni s;
  s.UseWebServer = true;
  s.Port_WebServ = 8081;
  s.Timeout_Merc230 = 30;
  s.Save_Obmen_v_File = true;
  s.pwd =
      "\xCF\xE0\xF0\xEE\xEB\xFC \xB9"
      "1";  // Cyrillic bytes and a blank inside
  // With no key set given, all five keys are written.
  Write_Cnf_Ini(path(), s);

  const std::string text = read_bytes(path());
  // rfind at position 0 checks a prefix: the old text is unchanged except that 81 becomes 8081,
  // and Extra=1 stays in its section.
  EXPECT_EQ(text.rfind("; kept comment\n[Other]\nkey=\xE7\xED\xE0\xF7\xE5\xED\xE8\xE5\n"
                       "[Port_WebServ]\nPort_WebServ=8081\nExtra=1\n",
                       0),
            0u)
      << text;
  // Sections that were absent are added after the existing text; only their presence is checked
  // here.
  EXPECT_NE(text.find("[UseWebServer]\nUseWebServer=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Save_Obmen_v_File]\nSave_Obmen_v_File=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[pwd]\npwd=\xCF\xE0\xF0\xEE\xEB\xFC \xB9"
                      "1\n"),
            std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The 07777 mask also covers the set-id and sticky bits, so exactly 0600 is required.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const TCnfIni r = Read_Cnf_Ini_Settings(path());
  EXPECT_TRUE(r.UseWebServer);
  EXPECT_EQ(r.Port_WebServ, 8081);
  EXPECT_EQ(r.Timeout_Merc230, 30);
  EXPECT_TRUE(r.Save_Obmen_v_File);
  EXPECT_EQ(r.pwd, s.pwd);

  // Writing the same settings again changes nothing.
  Write_Cnf_Ini(path(), r);
  // Writing back the settings just read gives byte-identical text.
  EXPECT_EQ(read_bytes(path()), text);
}

TEST_F(CnfIni, WriteCreatesAMissingFile) {
  // A default TCnfIni on a missing file gives the five sections in a fixed order, with a blank
  // line before each except the first.
  Write_Cnf_Ini(path(), TCnfIni{});
  EXPECT_EQ(read_bytes(path()),
            "[UseWebServer]\nUseWebServer=0\n\n[Port_WebServ]\nPort_WebServ=80\n\n"
            "[Timeout_Merc230]\nTimeout_Merc230=10\n\n[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n\n"
            "[pwd]\npwd=\n");
}

// The station dialog writes its four keys in its own order and leaves pwd alone; the password
// entry writes pwd alone (a password with a blank at an end is refused only where it is written).
TEST_F(CnfIni, WriteTouchesOnlyTheChosenKeys) {
  TCnfIni s;
  s.UseWebServer = true;
  s.Port_WebServ = 8081;
  s.Timeout_Merc230 = 30;
  s.Save_Obmen_v_File = true;
  // A leading blank is refused for pwd, yet Station never writes pwd, so no throw happens in these
  // cases.
  s.pwd = " not written";
  struct Case {
    CnfIniKeys keys;
    std::string before;
    std::string after;
  };
  // Station writes UseWebServer, Timeout_Merc230, Port_WebServ and Save_Obmen_v_File in that
  // order, after an existing [pwd], which it leaves as it was.
  const Case cases[] = {
      {CnfIniKeys::Station, "",
       "[UseWebServer]\nUseWebServer=1\n\n[Timeout_Merc230]\nTimeout_Merc230=30\n\n"
       "[Port_WebServ]\nPort_WebServ=8081\n\n[Save_Obmen_v_File]\nSave_Obmen_v_File=1\n"},
      {CnfIniKeys::Station, "[pwd]\npwd=kept\n",
       "[pwd]\npwd=kept\n\n[UseWebServer]\nUseWebServer=1\n\n[Timeout_Merc230]\n"
       "Timeout_Merc230=30\n\n[Port_WebServ]\nPort_WebServ=8081\n\n[Save_Obmen_v_File]\n"
       "Save_Obmen_v_File=1\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path());
    // Each case starts from no file, or from the given text.
    if (!c.before.empty()) write_bytes(path(), c.before);
    Write_Cnf_Ini(path(), s, c.keys);
    EXPECT_EQ(read_bytes(path()), c.after);
  }
  // Password alone, with a leading blank in pwd, throws invalid_argument.
  EXPECT_THROW(Write_Cnf_Ini(path(), s, CnfIniKeys::Password), std::invalid_argument);
  write_bytes(path(), "[UseWebServer]\nUseWebServer=0\n");
  s.pwd = "new";
  Write_Cnf_Ini(path(), s, CnfIniKeys::Password);
  // Password adds only [pwd], after a blank line, and keeps the existing key unchanged.
  EXPECT_EQ(read_bytes(path()), "[UseWebServer]\nUseWebServer=0\n\n[pwd]\npwd=new\n");
}

TEST_F(CnfIni, PasswordThatWouldChangeIsRefused) {
  write_bytes(path(), "[pwd]\npwd=old\n");
  // CR or LF would split the line, and blanks or a tab at an end would be trimmed on reading, so
  // each of these values throws.
  for (const std::string bad : {"a\nb", "a\rb", " lead", "trail ", "tab\t"}) {
    TCnfIni s;
    s.pwd = bad;
    EXPECT_THROW(Write_Cnf_Ini(path(), s), std::invalid_argument);
  }
  // The refused writes leave the file exactly as it was.
  EXPECT_EQ(read_bytes(path()), "[pwd]\npwd=old\n");
}

}  // namespace

namespace {

// The start logs what it takes from a file that does not read as written, and which defaults
// apply; a file that reads (values out of range included: they are read as they stand) gets
// no line.
TEST_F(CnfIni, DefaultsTakenAtTheStartAreNamed) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    std::string note;                 // start of the line; "" = none
  };
  // This tail lists every default; it ends the note whenever the file gives no setting at all.
  const std::string all =
      ": the defaults apply: the web server is off, Timeout_Merc230=10, no exchange traces, no "
      "upload password";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "cnf.ini is missing" + all},
      {"random bytes", std::string("\x8F\x01\xFE\x00\x37", 5), "cnf.ini:1: "},
      {"another program's file", "[General]\nLanguage=en\n",
       "cnf.ini:1: no key of this file (UseWebServer, Port_WebServ, Timeout_Merc230, "
       "Save_Obmen_v_File, pwd)" +
           all},
      {"a bad number", "[UseWebServer]\nUseWebServer=yes\n[pwd]\npwd=p\n",
       "cnf.ini:2: bad number in field UseWebServer: 'yes': what does not read takes its default; "
       "the web server is off"},
      {"a bad port, web server on",
       "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=x\n",
       "cnf.ini:4: bad number in field Port_WebServ: 'x': what does not read takes its default"},
      {"good", "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=8080\n[pwd]\npwd=p\n",
       ""},
      {"out of range", "[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=99999\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    if (c.text) write_bytes(path(), *c.text);
    const std::string note = Cnf_Ini_Defaults_Note(path());
    if (c.note.empty()) {
      EXPECT_EQ(note, "");
    } else {
      // Only the start of the note is compared here; the tail of the random-bytes case is checked
      // below.
      EXPECT_TRUE(note.starts_with(c.note)) << note;
    }
  }
  // Random bytes hold no key: every default applies.
  write_bytes(path(), std::string("\x8F\x01\xFE\x00\x37", 5));
  EXPECT_TRUE(Cnf_Ini_Defaults_Note(path()).ends_with(all));
  // Something that is no file cannot be read.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  // A folder at the file's path makes the note start with 'cannot be read', followed by a reason
  // in parentheses.
  EXPECT_TRUE(Cnf_Ini_Defaults_Note(path()).starts_with("cnf.ini cannot be read ("));
  std::filesystem::remove(path());
}

}  // namespace
