/*
 * Tests an INI text model that keeps every input line byte for byte and looks up sections and keys
 * without regard to case. Each test builds an IniFile from text through parsed, or from a path,
 * and then checks read results against the exact text() output. text() joins the kept lines with
 * LF unless another line end is passed to it. Writes either change only the matching line or add
 * lines at set places. The file test covers load, UpdateFile with a mode, and the EInOutError
 * raised when the target folder is missing.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "temp_dir.h"

namespace orv {
namespace {

using Names = std::vector<std::string>;

// Fills a default-constructed IniFile from a string without touching the file system, so each test
// sees only what parse makes of that text.
IniFile parsed(std::string_view text) {
  IniFile ini;
  ini.parse(text);
  return ini;
}

TEST(IniFile, RoundTripKeepsEverythingUnchangedByteForByte) {
  // The text holds comments of both kinds, blank lines, a padded key and value, a line with no
  // '=', an indented header with trailing blanks, and a value holding more '=' signs; none of them
  // may change on output.
  const std::string text =
      "; settings\n"
      "# another comment\n"
      "\n"
      "[Main]\n"
      "  Name = \xCF\xE0\xF0\xEE\xEB\xFC  \n"  // Пароль, spaced
      "pwd=\xCF\xE0\xF0\xEE\xEB\xFC\n"
      "junk line without equals\n"
      "\n"
      "[Unknown Section]\n"
      "x=1\n"
      "\t[Indented]  \n"
      "Y = a=b=c\n";
  IniFile ini = parsed(text);
  EXPECT_EQ(ini.text(), text);
  // Key and value are trimmed of blanks at their ends for reading, while text() still holds the
  // padding.
  EXPECT_EQ(ini.ReadString("Main", "Name", "?"), "\xCF\xE0\xF0\xEE\xEB\xFC");
  EXPECT_EQ(ini.ReadString("Main", "pwd", "?"), "\xCF\xE0\xF0\xEE\xEB\xFC");
  // The header is found after the tab and the trailing blanks are trimmed, and 'y' matches 'Y'
  // because case is ignored.
  EXPECT_EQ(ini.ReadString("Indented", "y", "?"), "a=b=c");  // inner '=' stays in the value
  // Sections lists names in file order, with the indentation and blanks of each header removed.
  EXPECT_EQ(ini.Sections(), (Names{"Main", "Unknown Section", "Indented"}));

  // Changing one key touches only its line.
  ini.WriteString("main", "PWD", "new");
  std::string expected = text;
  // The replaced span is 11 bytes: 'pwd=' is 4, the old value is 6 and the LF is 1. So exactly the
  // old line becomes 'pwd=new' and nothing else moves; the key keeps its stored spelling although
  // 'PWD' was requested.
  expected.replace(expected.find("pwd=\xCF"), 11, "pwd=new\n");
  EXPECT_EQ(ini.text(), expected);
  std::string crlf;
  // Builds the CRLF form by swapping each LF, which text("\r\n") must match: the line end is
  // chosen on output.
  for (const char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ini.text("\r\n"), crlf);
}

TEST(IniFile, CrLfInputAndTrimming) {
  // The CR of each CRLF is dropped on reading, so no value ends in CR, and text() writes the lines
  // back with LF.
  IniFile ini = parsed("[S]\r\nA=1\r\n  b  =  two words \r\nc=\r\n\r\n[ T ]\r\nk\t=\tv\t\r\n");
  EXPECT_EQ(ini.ReadString("S", "A", "?"), "1");
  // Only the ends of a value are trimmed; the blank inside 'two words' stays.
  EXPECT_EQ(ini.ReadString("S", "B", "?"), "two words");
  // An empty value reads as an empty string rather than the default, and the key still counts as
  // present.
  EXPECT_EQ(ini.ReadString("S", "c", "?"), "");
  EXPECT_TRUE(ini.ValueExists("S", "c"));
  // '[ T ]' matches 't' because blanks inside the brackets are trimmed and case is ignored; tabs
  // around '=' are trimmed like spaces.
  EXPECT_EQ(ini.ReadString("t", "K", "?"), "v");
  EXPECT_EQ(ini.text(), "[S]\nA=1\n  b  =  two words \nc=\n\n[ T ]\nk\t=\tv\t\n");
}

TEST(IniFile, NamesMatchInAnyCaseIncludingCyrillic) {
  // [Сервер] / Порт
  IniFile ini = parsed("[\xD1\xE5\xF0\xE2\xE5\xF0]\n\xCF\xEE\xF0\xF2=8080\n");
  EXPECT_TRUE(ini.SectionExists("\xF1\xC5\xD0\xC2\xC5\xD0"));  // сЕРВЕР
  EXPECT_EQ(ini.ReadInteger("\xD1\xC5\xD0\xC2\xC5\xD0", "\xEF\xCE\xD0\xD2", 0), 8080);
  // Only case is ignored, so an unrelated ASCII name matches neither the section nor the key.
  EXPECT_FALSE(ini.SectionExists("Server"));
  EXPECT_FALSE(ini.ValueExists("\xD1\xE5\xF0\xE2\xE5\xF0", "Port"));
}

TEST(IniFile, FirstDuplicateWins) {
  // [A] holds 'k' twice, and '[a]' is the same section name when case is ignored.
  IniFile ini = parsed("[A]\nk=1\nk=2\n[a]\nk=3\nj=4\n");
  EXPECT_EQ(ini.ReadString("A", "K", "?"), "1");
  EXPECT_FALSE(ini.ValueExists("A", "j"));  // only the first section is consulted
  // A name is listed once, with the spelling of its first header.
  EXPECT_EQ(ini.Sections(), Names{"A"});
  ini.WriteString("a", "k", "9");
  // Only the first 'k' of the first matching section changes; the duplicates stay in the text.
  EXPECT_EQ(ini.text(), "[A]\nk=9\nk=2\n[a]\nk=3\nj=4\n");
}

TEST(IniFile, Numbers) {
  IniFile ini = parsed(
      "[N]\n"
      "i= 42 \n"
      "neg=-7\n"
      "hex=$10\n"
      "bad=12x\n"
      "empty=\n"
      "b1=1\n"
      "b0=0\n"
      "b2=2\n"
      "babc=abc\n"
      "big=99999999999\n");
  // The value is trimmed before conversion, so ' 42 ' reads as 42.
  EXPECT_EQ(ini.ReadInteger("N", "i", -1), 42);
  EXPECT_EQ(ini.ReadInteger("N", "neg", -1), -7);
  // A leading '$' marks hexadecimal, so '$10' is 16.
  EXPECT_EQ(ini.ReadInteger("N", "hex", -1), 16);
  // Trailing junk, an empty value and a number too large for the result all give the default
  // rather than a partial number.
  EXPECT_EQ(ini.ReadInteger("N", "bad", -1), -1);
  EXPECT_EQ(ini.ReadInteger("N", "empty", -1), -1);
  EXPECT_EQ(ini.ReadInteger("N", "big", -1), -1);
  EXPECT_EQ(ini.ReadInteger("N", "missing", 16670), 16670);
  EXPECT_EQ(ini.ReadInteger("Missing", "i", 5), 5);

  struct BoolCase {
    const char* key;
    bool def;
    bool value;
  };
  // A value that parses as a nonzero integer reads as true (2 and -7 included), and zero reads as
  // false. A value that does not parse, a missing key or an empty value gives the default, so
  // 'babc' follows def both ways.
  const BoolCase bools[] = {
      {"b1", false, true},       {"b0", true, false},    {"b2", false, true},
      {"babc", true, true},      {"babc", false, false}, {"missing", true, true},
      {"missing", false, false}, {"neg", false, true},   {"empty", true, true},
  };
  // The key is printed on failure so that the failing case can be told apart.
  for (const auto& c : bools) EXPECT_EQ(ini.ReadBool("N", c.key, c.def), c.value) << c.key;
}

TEST(IniFile, WritingNewKeysAndSections) {
  // Comments sit before [A]'s last key and before [B], and the last line 'z=3' has no LF.
  IniFile ini = parsed("; top\n[A]\nx=1\n; about y\ny=2\n\n; trailing comment\n[B]\nz=3");
  ini.WriteString("A", "new", "v");  // after the section's last key line
  // The new key goes after 'z=3', and the output ends that line with LF.
  ini.WriteInteger("B", "n", -12);
  ini.WriteBool("C", "on", true);  // a new section at the end, one blank line before it
  // A second key in the new section goes after the first one, so [C] keeps the order of the
  // writes.
  ini.WriteBool("C", "off", false);
  // [A]'s new key lands right after 'y=2', ahead of the blank line and the comment that belong
  // before [B]; integers and booleans are stored as decimal text, with booleans as 1 and 0.
  EXPECT_EQ(ini.text(),
            "; top\n[A]\nx=1\n; about y\ny=2\nnew=v\n\n; trailing comment\n[B]\nz=3\nn=-12\n"
            "\n[C]\non=1\noff=0\n");
  EXPECT_EQ(ini.ReadInteger("B", "n", 0), -12);
  EXPECT_TRUE(ini.ReadBool("c", "ON", false));

  // A section without keys takes its first key right below the header.
  IniFile empty_section = parsed("[E]\n; nothing yet\n");
  empty_section.WriteString("E", "k", "v");
  // With no key line to follow, the new key goes directly under the header, above the comment.
  EXPECT_EQ(empty_section.text(), "[E]\nk=v\n; nothing yet\n");

  // Into an empty INI, and after a blank last line no second blank line.
  IniFile fresh;
  // An empty INI gets '[S]' with no blank line before it, and the value loses its outer blanks.
  fresh.WriteString("S", "k", " padded ");
  EXPECT_EQ(fresh.text(), "[S]\nk=padded\n");
  IniFile blank_end = parsed("[A]\nx=1\n\n");
  // Because the text already ends in a blank line, the new section follows it without adding
  // another.
  blank_end.WriteString("B", "y", "2");
  EXPECT_EQ(blank_end.text(), "[A]\nx=1\n\n[B]\ny=2\n");

  // A value cannot break out of its line.
  fresh.WriteString("S", "k", "a\r\n[Evil]\nk=1");
  // Reparsing the writer's output finds no [Evil] header: the CR and LF in the value do not start
  // new lines.
  EXPECT_FALSE(parsed(fresh.text()).SectionExists("Evil"));
  EXPECT_EQ(parsed(fresh.text()).Sections(), Names{"S"});
}

TEST(IniFile, EraseSectionAndDeleteKey) {
  // 'x' and 'X' are the same key when case is ignored, and [a] repeats [A].
  IniFile ini = parsed("[A]\nx=1\ny=2\nX=3\n[B]\nz=3\n[a]\nw=4\n");
  ini.DeleteKey("A", "x");
  EXPECT_FALSE(ini.ValueExists("A", "X"));
  // Both the 'x' line and the 'X' line of [A] are removed, while [a] is left untouched.
  EXPECT_EQ(ini.text(), "[A]\ny=2\n[B]\nz=3\n[a]\nw=4\n");
  // An absent key, or a key in an absent section, leaves the text unchanged and raises nothing.
  ini.DeleteKey("A", "missing");
  ini.DeleteKey("Missing", "y");
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("A"));
  // Erasing 'a' removes both [A] and [a] with all their lines, so every matching header goes.
  EXPECT_EQ(ini.text(), "[B]\nz=3\n");
  // Erasing an absent section does nothing.
  ini.EraseSection("Missing");
  EXPECT_EQ(ini.Sections(), Names{"B"});
}

TEST(IniFile, LinesThatAreNotKeys) {
  // Keys before any section, comments holding '=', an empty key and a half header are kept
  // as they are and never read.
  const std::string text = "top=1\n[S]\n;c=2\n#d=3\n=4\n[half\nk=5\n";
  // '=4' has an empty key and '[half' lacks its ']', so that line is neither a header nor a key,
  // and 'k=5' still belongs to [S].
  IniFile ini = parsed(text);
  EXPECT_FALSE(ini.ValueExists("S", "top"));
  EXPECT_FALSE(ini.ValueExists("S", ";c"));
  EXPECT_FALSE(ini.ValueExists("S", "#d"));
  EXPECT_FALSE(ini.ValueExists("S", ""));
  // The half header is not joined to the next line, so a key name spanning both lines finds
  // nothing.
  EXPECT_EQ(ini.ReadString("S", "[half\nk", "?"), "?");
  EXPECT_EQ(ini.ReadString("S", "k", "?"), "5");
  EXPECT_EQ(ini.Sections(), Names{"S"});
  // Lines that are never read still come out unchanged.
  EXPECT_EQ(ini.text(), text);
}

TEST(IniFile, FileLoadAndAtomicUpdate) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.file("cnf.ini");

  IniFile missing(path);  // a missing file is an empty INI
  EXPECT_EQ(missing.path(), path);
  EXPECT_TRUE(missing.Sections().empty());
  // load returns true for a missing path, since a missing file counts as an empty INI rather than
  // a failure.
  EXPECT_TRUE(missing.load());

  // The file is written with CRLF ends and then read through the path constructor.
  write_file_atomic(path, "[Main]\r\npwd=\xCF\xE0\xF0\xEE\xEB\xFC\r\n; keep\r\n[Other]\r\nq=1\r\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("MAIN", "PWD", ""), "\xCF\xE0\xF0\xEE\xEB\xFC");
  ini.WriteString("Main", "port", "16670");
  // UpdateFile rewrites the whole text with LF ends and sets mode 0600, which the stat call below
  // checks.
  ini.UpdateFile(0600);
  std::string content;
  ASSERT_TRUE(read_file(path, content));
  EXPECT_EQ(content, "[Main]\npwd=\xCF\xE0\xF0\xEE\xEB\xFC\nport=16670\n; keep\n[Other]\nq=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh IniFile on the same path sees the new key, so the write reached the disk.
  IniFile again(path);
  EXPECT_EQ(again.ReadInteger("main", "Port", 0), 16670);

  // A path that is a folder cannot be read: load reports it and leaves the INI empty.
  IniFile dir(tmp.path());
  EXPECT_FALSE(dir.load());
  EXPECT_TRUE(dir.Sections().empty());

  IniFile nowhere(tmp.file("no/dir/cnf.ini"));
  nowhere.WriteString("A", "b", "c");
  // Without a mode argument, UpdateFile throws EInOutError when the parent folder does not exist;
  // it creates no folders.
  EXPECT_THROW(nowhere.UpdateFile(), EInOutError);
}

}  // namespace
}  // namespace orv
