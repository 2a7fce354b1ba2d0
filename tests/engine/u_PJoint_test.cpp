/*
 * Covers the signal catalogue module. It tests keyword and SignalType conversion both ways, the
 * station list TKpList and its file reader ReadKpList, raw and engineering scaling in TTitBound
 * and TArmRec, the text forms of records, the fixed-capacity TArmSignals list, the address
 * parsers, and the TSst group flags with TSstList. ReadKpList reports most problems by raising the
 * process-wide orv::kp_list_error_counter and skipping or stopping. Only malformed numbers throw
 * orv::EConvertError. The reader fixture resets the counter and writes each file into a fresh
 * temporary folder. Expected texts are Windows-1251 byte strings, so comparisons are byte for
 * byte.
 */
#include "engine/u_PJoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.h"

namespace {

// Windows-1251 bytes pinned here.
const std::string kCpps = "\xD6\xCF\xCF\xD1";  // "ЦППС"
// "1001: Мала константа MAX_KPLIST"
const std::string kOverMaxKpList =
    "1001: \xCC\xE0\xEB\xE0 \xEA\xEE\xED\xF1\xF2\xE0\xED\xF2\xE0 MAX_KPLIST";

// ---------------------------------------------------------------------------------------------
// Keywords

TEST(PJoint, StrToSignalTypeIsExactAndCaseSensitive) {
  // Pins the numbers of several enumerators, so reordering SignalType fails at compile time.
  static_assert(stSST == 0 && stKP == 2 && stTS == 3 && stTIT == 4 && stTSRU == 8 && stErr == 11 &&
                stOPC_UA_Timeout_of_control == 19 && stTimeout230 == 20);
  // Matching is exact: no trimming, no case folding, no prefixes. TI is another spelling of TIT,
  // and PBTPU and CHAN both give stSystem. The accepted timeout keyword is Timeoutm230.
  const std::pair<const char*, SignalType> cases[] = {
      {"TS", stTS},
      {"TIT", stTIT},
      {"TI", stTIT},
      {"PER", stPER},
      {"TIM", stTIM},
      {"POPR", stPOPR},
      {"TSRU", stTSRU},
      {"SST", stSST},
      {"SS", stSS},
      {"KP", stKP},
      {"VER", stVER},
      {"PBTPU", stSystem},
      {"CHAN", stSystem},
      {"OPC_UA_use", stOPC_UA_use},
      {"OPC_UA_writable", stOPC_UA_writable},
      {"OPC_UA_by_pwd", stOPC_UA_by_pwd},
      {"OPC_UA_Port", stOPC_UA_Port},
      {"OPC_UA_username", stOPC_UA_username},
      {"OPC_UA_password", stOPC_UA_password},
      {"OPC_UA_Control_podkl", stOPC_UA_Control_podkl},
      {"OPC_UA_Timeout_of_control", stOPC_UA_Timeout_of_control},
      {"Timeoutm230", stTimeout230},
      {"", stErr},
      {"ts", stErr},
      {"Kp", stErr},
      {" TS", stErr},
      {"TS ", stErr},
      {"TSR", stErr},
      {"RU", stErr},
      {"Timeout230", stErr},
  };
  for (const auto& [text, st] : cases) EXPECT_EQ(StrToSignalType(text), st) << '"' << text << '"';
}

TEST(PJoint, SignalTypeToStrNamesOnlyRecordKinds) {
  const std::pair<SignalType, const char*> cases[] = {
      {stSST, "SST"},
      {stSS, "SS"},
      {stKP, "KP"},
      {stTS, "TS"},
      {stTIT, "TIT"},
      {stTSRU, "RU"},
      {stVER, "VER"},
      {stPER, "?????"},
      {stTIM, "?????"},
      {stPOPR, "?????"},
      {stSystem, "?????"},
      {stErr, "?????"},
      {stOPC_UA_use, "?????"},
      {stTimeout230, "?????"},
      {static_cast<SignalType>(77), "?????"},
      {static_cast<SignalType>(-1), "?????"},
  };
  for (const auto& [st, text] : cases) EXPECT_EQ(SignalTypeToStr(st), text) << st;
}

// ---------------------------------------------------------------------------------------------
// Station list

std::unique_ptr<TKpEthernet> Kp(int32_t id, int32_t sst, std::string_view name,
                                KpTypeAddr kind = kpta_KP) {
  // Each helper station gets an address built from its id and port 2404.
  return std::make_unique<TKpEthernet>(id, sst, kind, name, "10.0.0." + std::to_string(id), 2404);
}

// Add returns an empty string on success. Once 60 stations are present it returns the 1001 message
// and does not insert the new entry.
TEST(PJointKpList, SixtyFirstAddIsRefusedWithCode1001) {
  TKpList list;
  for (int32_t i = 1; i <= TKpList::MAX_KPLIST; ++i) EXPECT_EQ(list.Add(Kp(i, i, "K")), "");
  EXPECT_EQ(list.Count(), 60);
  // The refused entry is freed (the leak checker of the sanitizer build would report it).
  EXPECT_EQ(list.Add(Kp(61, 61, "K61")), kOverMaxKpList);
  EXPECT_EQ(list.Count(), 60);
  EXPECT_EQ(list.FindKP_KpID(61), nullptr);
  // Insertion order is kept, so the 60th station added sits at index 59.
  EXPECT_EQ(list.GetIndKP(59)->ID, 60);
}

// Every Find scans from index 0 and returns the first match. Two stations share sst 100 and two
// share the name Alpha, so the earlier one wins.
TEST(PJointKpList, LookupsScanFromTheFront) {
  TKpList list;
  list.Add(Kp(7, 100, "Alpha"));
  list.Add(Kp(8, 100, "Beta"));
  list.Add(Kp(9, 200, "Alpha"));

  EXPECT_EQ(list.FindKP_KpID(8), list.GetIndKP(1));
  EXPECT_EQ(list.FindKP_KpID(1), nullptr);
  EXPECT_EQ(list.FindKP_sstID(100), list.GetIndKP(0));
  EXPECT_EQ(list.FindKP_sstID(200), list.GetIndKP(2));
  EXPECT_EQ(list.FindKP_KpName("Alpha"), list.GetIndKP(0));
  EXPECT_EQ(list.FindKP_KpName("alpha"), nullptr);
  // Name lookup is exact and case-sensitive, with no prefix match.
  EXPECT_EQ(list.FindKP_KpName("Alph"), nullptr);

  EXPECT_EQ(list.GetIndKP(-1), nullptr);
  EXPECT_EQ(list.GetIndKP(3), nullptr);
  // GetIndKP is bounded by the current count, not by the capacity of 60.
  EXPECT_EQ(list.GetIndKP(60), nullptr);

  std::vector<int32_t> walked;
  // FirstKp and NextKp walk in insertion order.
  for (PKpEthernet p = list.FirstKp(); p != nullptr; p = list.NextKp(p)) walked.push_back(p->ID);
  EXPECT_EQ(walked, (std::vector<int32_t>{7, 8, 9}));
  TKpEthernet stranger(7, 100, kpta_KP, "Alpha", "x", 1);
  // NextKp finds its argument by identity. A separate object with equal fields, or null, ends the
  // walk.
  EXPECT_EQ(list.NextKp(&stranger), nullptr);
  EXPECT_EQ(list.NextKp(nullptr), nullptr);
  EXPECT_EQ(TKpList().FirstKp(), nullptr);
}

// ToString pads into fixed-width columns. ToStringFile writes the kind as its number and leaves
// out the port.
TEST(PJointKpList, TextForms) {
  TKpEthernet kp(5, 12, kpta_KP, "Name", "10.0.0.1", 2404);
  EXPECT_FALSE(kp.prPresent);
  EXPECT_EQ(kp.ToString(),
            " 5 ( 12) IECkName" + std::string(20, ' ') + "10.0.0.1" + std::string(8, ' ') + "2404");
  EXPECT_EQ(kp.ToStringFile(), "KP,5,12,1,Name,10.0.0.1");

  EXPECT_EQ(KpTypeAddrToStr(kpta_CPPS), "IEC");
  EXPECT_EQ(KpTypeAddrToStr(kpta_KP), "IECk");
  EXPECT_EQ(KpTypeAddrToStr(kpta_UDP), "UDP");
  EXPECT_EQ(KpTypeAddrToStr(kpta_Empty), "????");
  EXPECT_EQ(KpTypeAddrToStr(static_cast<KpTypeAddr>(200)), "????");
}

// ---------------------------------------------------------------------------------------------
// Station-list file

class PJointReadKpList : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters, so each test gets its own empty folder.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pjoint_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The counter is process-wide and would otherwise carry over from earlier tests.
    orv::kp_list_error_counter() = 0;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if the folder is already gone.
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the bytes as they stand (Windows-1251, any line ends).
  std::string Write(const std::string& bytes) {
    const std::string path = dir_ + "/KpList.dat";
    // Binary mode writes "\r\n" and the Windows-1251 bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Turns each station into id/sst/kind/name/address/port, so a whole list compares in one
  // expectation.
  std::vector<std::string> Entries(const TKpList& list) const {
    std::vector<std::string> r;
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TKpEthernet* p = list.GetIndKP(i);
      r.push_back(std::to_string(p->ID) + "/" + std::to_string(p->sstID) + "/" +
                  std::to_string(static_cast<int>(p->kpta)) + "/" + p->Name + "/" + p->IPAddress +
                  "/" + std::to_string(p->Port));
    }
    return r;
  }

  std::string dir_;
  TKpList list_;
};

// A line with only six fields counts one error and ends reading. The valid seven-field line after
// it is therefore never reached.
TEST_F(PJointReadKpList, SixFieldLineEndsReadingSevenIsAccepted) {
  ReadKpList(list_, Write("KP,1,1,1,A,10.0.0.1\nKP,2,2,1,B,10.0.0.2,2404\n"), kpta_CPPS, kpta_KP,
             kpta_UDP);
  EXPECT_EQ(list_.Count(), 0);
  EXPECT_EQ(orv::kp_list_error_counter(), 1);

  orv::kp_list_error_counter() = 0;
  ReadKpList(list_, Write("KP,1,1,1,A,10.0.0.1,2404\n"), kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(Entries(list_), (std::vector<std::string>{"1/1/1/A/10.0.0.1/2404"}));
  EXPECT_EQ(orv::kp_list_error_counter(), 0);
}

// Kind-0 stations take the address of the last record named kCpps and ignore their own. A kCpps
// record of kind 0 is only remembered. One of kind 1 is added and also becomes the new address.
// Kind-0 lines before any such record are dropped without an error.
TEST_F(PJointReadKpList, KindZeroTakesTheControlCentreAddress) {
  const std::vector<std::string> lines = {
      "KP,1,1,0,Early,1.1.1.1,10",              // before any control centre
      "KP,0,0,0," + kCpps + ",192.168.0.1,0",   // remembered, not added
      "KP,2,2,0,Late,9.9.9.9,20",               // own address ignored
      "KP,3,3,1," + kCpps + ",192.168.0.2,30",  // kind 1: a new address
      "KP,4,4,0,Later,,40",                     // empty own address
      "KP,5,5,2,Udp,5.5.5.5,50",
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  ReadKpList(list_, Write(text), kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(Entries(list_), (std::vector<std::string>{
                                "2/2/0/Late/192.168.0.1/20",
                                "3/3/1/" + kCpps + "/192.168.0.2/30",
                                "4/4/0/Later/192.168.0.2/40",
                                "5/5/2/Udp/5.5.5.5/50",
                            }));
  EXPECT_EQ(orv::kp_list_error_counter(), 0);
}

// Lines whose kind is not among the three accepted ones are skipped silently. This includes kinds
// 3, 7 and -1.
TEST_F(PJointReadKpList, OnlyAcceptedKindsAreRead) {
  const std::string file = Write(
      "KP,1,1,3,Kind3,1.1.1.1,1\n"
      "KP,2,2,7,Kind7,1.1.1.2,1\n"
      "KP,3,3,-1,KindNeg,1.1.1.3,1\n"
      "KP,9,9,0," +
      kCpps +
      ",192.168.0.1,0\n"
      "KP,4,4,0,Kind0,1.1.1.4,1\n"
      "KP,5,5,1,Kind1,1.1.1.5,1\n"
      "KP,6,6,2,Kind2,1.1.1.6,1\n");
  ReadKpList(list_, file, kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(list_.Count(), 4);
  EXPECT_EQ(list_.FindKP_KpID(1), nullptr);
  EXPECT_EQ(list_.FindKP_KpID(2), nullptr);
  EXPECT_EQ(list_.FindKP_KpID(3), nullptr);

  TKpList only1;
  // Passing kpta_KP for all three keeps only the kind-1 line. The kind-0 and kind-2 lines and the
  // kCpps record are skipped.
  ReadKpList(only1, file, kpta_KP, kpta_KP, kpta_KP);
  EXPECT_EQ(Entries(only1), (std::vector<std::string>{"5/5/1/Kind1/1.1.1.5/1"}));
}

// A repeated ID is skipped without a report. A repeated name is added and reported once per pair.
// Stations already in the list before reading take part in the name check.
TEST_F(PJointReadKpList, RepeatedNumberSkippedRepeatedNameReported) {
  list_.Add(Kp(50, 50, "Old"));  // entries added before take part in the name check
  ReadKpList(list_,
             Write("KP,1,1,1,First,1.1.1.1,1\n"
                   "KP,1,1,1,Again,1.1.1.2,2\n"
                   "KP,2,2,1,First,1.1.1.3,3\n"
                   "KP,3,3,1,Old,1.1.1.4,4\n"),
             kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(list_.Count(), 4);
  EXPECT_EQ(list_.FindKP_KpName("Again"), nullptr);
  // Index 0 is Old and index 1 the first First, so the second First lands at index 2.
  EXPECT_EQ(list_.GetIndKP(2)->ID, 2);
  EXPECT_EQ(orv::kp_list_error_counter(), 2);  // First twice, Old twice: one report each pair
}

// All six same-name stations are added. The five duplicates raise the counter only until it
// reaches 3.
TEST_F(PJointReadKpList, DuplicateReportsStopAtThree) {
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "KP," + std::to_string(i) + ",1,1,Same,1.1.1.1,1\n";
  ReadKpList(list_, Write(text), kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(list_.Count(), 6);
  EXPECT_EQ(orv::kp_list_error_counter(), 3);
}

// Skipped without a report: comment lines starting with ';', blank lines, other keywords,
// lowercase kp, and lines with sst 0, ID 0 or an empty address. Spaces around the keyword and
// fields are trimmed. A quoted name keeps its quotes and its comma.
TEST_F(PJointReadKpList, CommentsOtherKeywordsAndBlanksAreSkipped) {
  std::string wide = "KP,8,8,1,Wide,1.1.1.8,8";
  for (int i = 0; i < 60; ++i) wide += ",x";  // more fields than the splitter keeps
  ReadKpList(list_,
             Write("; KP,1,1,1,Comment,1.1.1.1,1\n"
                   "\n"
                   "   \t\n"
                   "TS,1,1,1,Sig,1.1.1.1,1\n"
                   "kp,2,2,1,Lower,1.1.1.2,2\n"
                   "KP ,3,3,1,Blank,1.1.1.3,3\n"
                   "  \tKP,4,4,1,\"N,1\",1.1.1.4,4  \r\n"
                   "KP,5,0,1,NoGroup,1.1.1.5,5\n"
                   "KP,0,6,1,NoNumber,1.1.1.6,6\n"
                   "KP,7,7,1,NoAddr,,7\n" +
                   wide + "\n"),
             kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(Entries(list_),
            (std::vector<std::string>{"3/3/1/Blank/1.1.1.3/3", "4/4/1/\"N,1\"/1.1.1.4/4",
                                      "8/8/1/Wide/1.1.1.8/8"}));
  EXPECT_EQ(orv::kp_list_error_counter(), 0);
}

// Each bad field throws EConvertError: a letter ID, a fractional sst, an empty kind, or a text
// port. The good line before it stays, because entries are added as they are read.
TEST_F(PJointReadKpList, BadNumberRaisesAndKeepsEarlierEntries) {
  const char* bad[] = {"KP,x,1,1,A,1.1.1.9,1", "KP,9,1.5,1,A,1.1.1.9,1", "KP,9,1,,A,1.1.1.9,1",
                       "KP,9,1,1,A,1.1.1.9,port"};
  for (const char* line : bad) {
    TKpList list;
    const std::string file = Write(std::string("KP,1,1,1,Good,1.1.1.1,1\n") + line + "\n");
    EXPECT_THROW(ReadKpList(list, file, kpta_CPPS, kpta_KP, kpta_UDP), orv::EConvertError) << line;
    EXPECT_EQ(list.Count(), 1) << line;
  }
}

// The 61st station fails to be added, counts one error and ends reading. That is why the malformed
// last line never throws.
TEST_F(PJointReadKpList, FullListEndsReadingAndIsCounted) {
  std::string text;
  for (int i = 1; i <= 65; ++i)
    text += "KP," + std::to_string(i) + "," + std::to_string(i) + ",1,K" + std::to_string(i) +
            ",1.1.1.1,1\n";
  text += "KP,x,1,1,NeverRead,1.1.1.1,1\n";  // reading ended before this line
  ReadKpList(list_, Write(text), kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(list_.Count(), 60);
  EXPECT_EQ(orv::kp_list_error_counter(), 1);
}

// A path that cannot be opened as a file counts one error and leaves the list unchanged.
TEST_F(PJointReadKpList, MissingFileIsCountedAndChangesNothing) {
  list_.Add(Kp(1, 1, "Kept"));
  ReadKpList(list_, dir_ + "/absent.dat", kpta_CPPS, kpta_KP, kpta_UDP);
  EXPECT_EQ(list_.Count(), 1);
  EXPECT_EQ(orv::kp_list_error_counter(), 1);
  ReadKpList(list_, dir_, kpta_CPPS, kpta_KP, kpta_UDP);  // a folder is no file
  EXPECT_EQ(orv::kp_list_error_counter(), 2);
}

// The overload without a list argument fills the global KpList, creating it first if it is null.
// The reset at the end stops it leaking into other tests.
TEST_F(PJointReadKpList, FillsTheProcessWideListCreatingItWhenMissing) {
  KpList.reset();
  ReadKpList(Write("KP,1,1,1,A,1.1.1.1,1\n"), kpta_KP, kpta_KP, kpta_KP);
  ASSERT_NE(KpList, nullptr);
  EXPECT_EQ(KpList->Count(), 1);
  KpList.reset();
}

// ---------------------------------------------------------------------------------------------
// Ranges and scaling

std::unique_ptr<TTitBound> Bound(double rawMin, double rawMax, double engMin, double engMax) {
  // The leading true makes the bound keep its values. The warning and alarm limits here are all 0.
  return std::make_unique<TTitBound>(true, rawMin, rawMax, engMin, engMax, 0, 0, 0, 0);
}

std::unique_ptr<TArmRec> WithBound(PTTitBound b) {
  auto r = std::make_unique<TArmRec>(1001, stTIT, "Value", 8272);
  // The arguments are kpID, KKS, signal ASDU and object address, control ASDU and object address,
  // the bound and KPAddr. The record takes ownership of the bound.
  r->SetParam(1, "", 1, 100, 0, 0, std::move(b), 1);
  return r;
}

// eng = EngMin + (in - RawMin)*(EngMax - EngMin)/(RawMax - RawMin), with no clipping. Example:
// -100..100 onto 4..20 maps 0 to 4 + 100*16/200 = 12. Example: 250 on 0..1000 onto 100..0 gives
// 100 - 25 = 75. When RawMax is not above RawMin, the input comes back unchanged.
TEST(PJointScaling, RawToEng) {
  struct Case {
    double rawMin, rawMax, engMin, engMax, in, out;
  };
  const Case cases[] = {
      {0, 32767, 0, 100, 16383.5, 50},  // middle
      {0, 32767, 0, 100, 0, 0},         // lower end
      {0, 32767, 0, 100, 32767, 100},   // upper end
      {0, 32767, 0, 100, 65534, 200},   // not clipped
      {-100, 100, 4, 20, 0, 12},        // offset ranges
      {0, 1000, 100, 0, 250, 75},       // reversed engineering range
      {5, 5, 0, 100, 42.5, 42.5},       // empty raw range keeps the value
      {10, 0, 0, 100, 7, 7},            // reversed raw range keeps the value
  };
  for (const Case& c : cases) {
    auto r = WithBound(Bound(c.rawMin, c.rawMax, c.engMin, c.engMax));
    EXPECT_DOUBLE_EQ(r->RawToEng(c.in), c.out) << c.rawMin << ".." << c.rawMax << " " << c.in;
  }
  TArmRec none(1001, stTIT, "NoRanges", 0);
  EXPECT_EQ(none.TitBound(), nullptr);
  EXPECT_DOUBLE_EQ(none.RawToEng(123.25), 123.25);
}

// The inverse mapping, truncated toward zero. Example: 50 gives 16383.5, stored as 16383, and
// -12.9 gives -12. An empty or reversed engineering range gives 0, unlike RawToEng, which returns
// the input. Results beyond int32 saturate, and NaN gives 0.
TEST(PJointScaling, EngToRawTruncatesAndStaysInRange) {
  struct Case {
    double rawMin, rawMax, engMin, engMax, in;
    int32_t out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, 32767, 0, 100, 50, 16383},  // 16383.5
      {0, 1000, 0, 1000, -12.9, -12},
      {0, 1000, 0, 1000, 12.9, 12},
      {-100, 100, 4, 20, 12, 0},
      {0, 1000, 5, 5, 7, 0},     // empty engineering range
      {0, 1000, 100, 0, 50, 0},  // reversed engineering range
      {0, 1000, 0, 1, 1e20, INT32_MAX},
      {0, 1000, 0, 1, -1e20, INT32_MIN},
      {0, 1000, 0, 1, inf, INT32_MAX},
      {0, 1000, 0, 1, -inf, INT32_MIN},
      {0, 1000, 0, 1, std::nan(""), 0},
      {0, 1, 0, 1, 2147483647.9, INT32_MAX},
      {0, 1, 0, 1, -2147483648.5, INT32_MIN},
  };
  for (const Case& c : cases) {
    auto r = WithBound(Bound(c.rawMin, c.rawMax, c.engMin, c.engMax));
    EXPECT_EQ(r->EngToRaw(c.in), c.out) << c.engMin << ".." << c.engMax << " " << c.in;
  }
  // A record without a bound also gives 0.
  EXPECT_EQ(TArmRec(1, stTIT, "n", 0).EngToRaw(50), 0);
}

TEST(PJointScaling, NormValueUsesTheEngineeringToRawMapping) {
  // Middle of the engineering range 100..200 is 150, i.e. the raw middle 500.
  TTitBound b(true, 0, 1000, 100, 200, 0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(b.NormValue(false), 500);
  EXPECT_DOUBLE_EQ(b.NormValue(true), 500);
  // With false, the warning range is used when it is set. Its middle 130 maps to 0 +
  // (130-100)*1000/(200-100) = 300. With true, the engineering middle is still used.
  b.PredMin = 120;
  b.PredMax = 140;  // middle 130 -> raw 300
  EXPECT_DOUBLE_EQ(b.NormValue(false), 300);
  EXPECT_DOUBLE_EQ(b.NormValue(true), 500);
  // With no engineering range the mapping cannot run, and the raw middle (0+1000)/2 = 500 is
  // returned.
  b.SetEngDiap(7, 7);
  EXPECT_DOUBLE_EQ(b.NormValue(false), 500);
  b.SetRawDiap(4, 4);  // no raw range: the middle itself
  EXPECT_DOUBLE_EQ(b.NormValue(false), 130);
  // With no raw range, the engineering middle (10+20)/2 = 15 is returned as it is.
  EXPECT_DOUBLE_EQ(TTitBound(true, 0, 0, 10, 20, 0, 0, 0, 0).NormValue(true), 15);
}

TEST(PJointScaling, LimitsAndSteps) {
  TTitBound b(true, 0, 2000, 10, 5, -1, 1, -2, 2);  // EngMin above EngMax
  const std::pair<double, double> eng[] = {{3, 10}, {7, 10}, {12, 5}};
  // Below EngMin gives EngMin. Otherwise, above EngMax gives EngMax. With EngMin 10 above EngMax
  // 5, even 7 becomes 10, and 12 becomes 5.
  for (const auto& [in, out] : eng) EXPECT_DOUBLE_EQ(b.LimitEng(in), out) << in;
  EXPECT_DOUBLE_EQ(b.LimitPredupr(-5), -1);
  EXPECT_DOUBLE_EQ(b.LimitPredupr(0.5), 0.5);
  EXPECT_DOUBLE_EQ(b.LimitPredupr(5), 1);
  EXPECT_DOUBLE_EQ(b.LimitAvar(-5), -2);
  EXPECT_DOUBLE_EQ(b.LimitAvar(5), 2);
  // The step is a percentage of the raw span: 5*(2000-0)/100 = 100 and -1*2000/100 = -20.
  EXPECT_DOUBLE_EQ(b.CalcStepRaw(5), 100);
  EXPECT_DOUBLE_EQ(b.CalcStepRaw(-1), -20);

  // A false first argument leaves every value at 0, whatever is passed.
  TTitBound ignored(false, 1, 2, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(ignored.RawMax, 0);
  EXPECT_EQ(ignored.AvarMax, 0);
  // toTxtString prints the engineering, warning and alarm limits in %f form after a leading space.
  EXPECT_EQ(ignored.toTxtString(), " 0.000000/0.000000/0.000000/0.000000/0.000000/0.000000");
  EXPECT_EQ(b.toTxtString(), " 10.000000/5.000000/-1.000000/1.000000/-2.000000/2.000000");
}

// ---------------------------------------------------------------------------------------------
// Signal records

TEST(PJointArmRec, CreateMarksAbsenceAndStartsEmpty) {
  // A new record starts with flags 0xE050, no station, no addresses and no bound.
  TArmRec r(1003, stTS, "Breaker", 8272);
  EXPECT_EQ(r.fl.Flags(), 0x2050 | 0xE000);
  EXPECT_EQ(r.sstID(), 1003);
  EXPECT_EQ(r.st(), stTS);
  EXPECT_EQ(r.DispName(), "Breaker");
  EXPECT_EQ(r.kpID(), 0);
  EXPECT_EQ(r.KKS(), "");
  EXPECT_EQ(r.SigASDUAddr() | r.SigObjAddr() | r.CtrlASDUAddr() | r.CtrlObjAddr(), 0);
  EXPECT_EQ(r.TitBound(), nullptr);

  EXPECT_EQ(r.GetPrRaw(), 0);
  // Op with FSet returns the state before the change, so the first set reports false.
  EXPECT_FALSE(r.fl.Op(FSet, bfl_PrRaw));
  EXPECT_EQ(r.GetPrRaw(), 1);
  EXPECT_TRUE(r.fl.Op(FYes, bfl_PrRaw));
  EXPECT_TRUE(r.fl.Op(FNo, bfl_Invers));
  // SetManualSt turns stTS into stTSRU.
  r.SetManualSt();
  EXPECT_EQ(r.st(), stTSRU);

  r.SetParam(4, "KKS1", 5, 6, 7, 8, Bound(0, 1, 0, 1), 9);
  EXPECT_EQ(r.kpID(), 4);
  EXPECT_EQ(r.KKS(), "KKS1");
  EXPECT_EQ(r.SigASDUAddr(), 5);
  EXPECT_EQ(r.SigObjAddr(), 6);
  EXPECT_EQ(r.CtrlASDUAddr(), 7);
  EXPECT_EQ(r.CtrlObjAddr(), 8);
  EXPECT_EQ(r.KPAddr(), 9);
  ASSERT_NE(r.TitBound(), nullptr);
  EXPECT_EQ(r.TitBound()->RawMax, 1);
}

// Hand is true only when KKS is empty and the signal ASDU or object address is 0. prTU needs both
// control addresses to be nonzero, and negative ones count.
TEST(PJointArmRec, HandAndPrTU) {
  struct Case {
    int32_t sigAsdu, sigObj;
    const char* kks;
    bool hand;
    int32_t ctrAsdu, ctrObj;
    bool prTU;
  };
  const Case cases[] = {
      {5, 0, "", true, 0, 0, false},  {5, 0, "X", false, 1, 0, false},
      {0, 7, "", true, 0, 9, false},  {5, 7, "", false, 3, 9, true},
      {0, 0, "", true, -1, -1, true}, {0, 0, " ", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    TArmRec r(1, stTS, "n", 0);
    r.SetParam(1, c.kks, c.sigAsdu, c.sigObj, c.ctrAsdu, c.ctrObj, nullptr, 0);
    EXPECT_EQ(r.Hand(), c.hand) << c.sigAsdu << "," << c.sigObj << ",'" << c.kks << "'";
    EXPECT_EQ(r.prTU(), c.prTU) << c.ctrAsdu << "," << c.ctrObj;
  }
}

TEST(PJointArmRec, TextForms) {
  TArmRec ts(1001, stTS, "Breaker", 8272);
  // Nonzero addresses print as zero-padded hex in widths 4, 6, 4 and 6.
  ts.SetParam(3, "KKS", 0x12, 0x3456, 0x1, 0xABCDEF, nullptr, 0);
  // Flags 0xE050: Cif source, all three absence marks, display mark "Д ".
  EXPECT_EQ(ts.ToString(0), "TS (1001)(  3)Breaker" + std::string(17, ' ') + "KKS" +
                                std::string(17, ' ') +
                                "0012 003456 0001 ABCDEF Cifc\xCAx     . \xC4 ");
  // Each flag change alters the marker characters at the end of the line. With zero addresses the
  // columns show a right-aligned 0 instead of hex.
  ts.fl.Op(FSet, bfl_TxtAdd);
  ts.fl.Op(FClear, bfl_KpAbsent);
  ts.fl.Op(FSet, bfl_RepName);
  ts.fl.Op(FSet, bfl_Invers);
  ts.fl.Op(FSet, bfl_PrRZA);
  ts.SetParam(3, "KKS", 0, 0, 0, 0, nullptr, 0);
  EXPECT_EQ(ts.ToString(0), "TS (1001)(  3)Breaker" + std::string(17, ' ') + "KKS" +
                                std::string(17, ' ') +
                                "   0      0    0      0 txtc.x N   \xC8 \xC4\xD0");
  // "диапазоны не заданы "
  EXPECT_EQ(ts.ToString(1), "TS (1001)(  3)Breaker" + std::string(17, ' ') +
                                "\xE4\xE8\xE0\xEF\xE0\xE7\xEE\xED\xFB \xED\xE5 "
                                "\xE7\xE0\xE4\xE0\xED\xFB ");

  TArmRec tit(1002, stTIT, "Voltage", 0);
  tit.SetParam(4, "", 1, 2, 0, 0,
               std::make_unique<TTitBound>(true, 0, 32767, 0, 100, 10, 90, 5, 95), 0);
  tit.fl.Op(FSet, bfl_PrRaw);
  // Level 1 prints the PrRaw bit, then AvarMin, PredMin, PredMax, AvarMax, EngMin, EngMax, RawMin
  // and RawMax.
  EXPECT_EQ(tit.ToString(1), "TIT(1002)(  4)Voltage" + std::string(17, ' ') +
                                 " 1    5.00    10.00    90.00    95.00     0.00   100.00"
                                 "     0.00 32767.00");
  // The flags field shows 57600 = 0xE100: the 0xE000 written for fresh records plus the PrRaw bit.
  // The bound values follow at width 10 with four decimals.
  EXPECT_EQ(tit.ToStringFile(true),
            "TIT,1002,4,,\"Voltage\",57600,1,2,    0.0000,  100.0000,   10.0000,   90.0000,"
            "    5.0000,   95.0000,    0.0000,32767.0000");
  EXPECT_EQ(tit.ToStringFileSost(), "TIT,1002,\"Voltage\",0.0");

  TArmRec cmd(1001, stTS, "Switch", 0);
  cmd.SetParam(2, "K1", 5, 6, 7, 8, nullptr, 0);
  // The record's flags are 0xE050, but 57344 = 0xE000 is written. With false the control addresses
  // are written as 0,0.
  EXPECT_EQ(cmd.ToStringFile(false), "TS,1001,2,K1,\"Switch\",57344,5,6,0,0");
  EXPECT_EQ(cmd.ToStringFile(true), "TS,1001,2,K1,\"Switch\",57344,5,6,7,8");
  // The state value is 1 for TS and 0.0 for TIT.
  EXPECT_EQ(cmd.ToStringFileSost(), "TS,1001,\"Switch\",1");

  TArmRec odd(1, stPER, "Odd", 0);
  EXPECT_EQ(odd.ToStringFile(true), "?????,1,0,,\"Odd\",57344,0,0");
  EXPECT_EQ(odd.ToStringFileSost(), "?????,1,\"Odd\",");
  EXPECT_EQ(odd.ToString(1).substr(0, 3), "???");
}

// ---------------------------------------------------------------------------------------------
// Signal list

TEST(PJointArmSignals, GetRecBoundsAndStableRecords) {
  // GetRec is bounded by Count. Records stay at fixed addresses until MAX_ARM_LIST is reached.
  TArmSignals list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetRec(0), nullptr);
  PArmRec first = list.AddRec(1001, stTS, "A", 8272);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(list.GetRec(0), first);
  EXPECT_EQ(list.GetRec(-1), nullptr);
  EXPECT_EQ(list.GetRec(list.Count()), nullptr);
  EXPECT_EQ(list.GetRec(TArmSignals::MAX_ARM_LIST), nullptr);

  for (int32_t i = 1; i < TArmSignals::MAX_ARM_LIST; ++i) list.AddRec(1001, stTIT, "B", 0);
  EXPECT_EQ(list.Count(), TArmSignals::MAX_ARM_LIST);
  EXPECT_EQ(list.GetRec(0), first);  // still the same record after the list filled up
  EXPECT_EQ(first->DispName(), "A");

  // Clear resets only the count. AddRec then reuses slot 0 and overwrites it.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetRec(0), nullptr);
  PArmRec again = list.AddRec(1002, stTIT, "C", 0);
  EXPECT_EQ(list.GetRec(0), again);
  EXPECT_EQ(again->DispName(), "C");
  EXPECT_EQ(list.Count(), 1);

  list.SetCount(3);  // stale records come back, as the count says
  EXPECT_EQ(list.GetRec(2)->DispName(), "B");
  // SetCount clamps to 0..MAX_ARM_LIST.
  list.SetCount(-4);
  EXPECT_EQ(list.Count(), 0);
  list.SetCount(20000);
  EXPECT_EQ(list.Count(), TArmSignals::MAX_ARM_LIST);
}

TEST(PJointArmSignals, FindersAndSwap) {
  TArmSignals list;
  PArmRec a = list.AddRec(1001, stTS, "A", 0);
  PArmRec b = list.AddRec(1001, stTIT, "A", 0);
  PArmRec c = list.AddRec(1002, stTS, "C", 0);
  a->SetParam(1, "K-A", 1, 10, 0, 0, nullptr, 0);
  b->SetParam(2, "K-B", 1, 11, 1, 50, nullptr, 0);
  c->SetParam(2, "K-B", 1, 12, 1, 50, nullptr, 0);

  // FindRec by sst, type and name needs all three to match.
  EXPECT_EQ(list.FindRec(1001, stTIT, "A"), b);
  EXPECT_EQ(list.FindRec(1001, stTS, "C"), nullptr);
  int32_t ind = -7;
  // The KKS lookup is case-sensitive and returns the first match. It writes the index only on a
  // hit, so -7 survives a miss.
  EXPECT_EQ(list.FindRec("K-B", ind), b);
  EXPECT_EQ(ind, 1);
  ind = -7;
  EXPECT_EQ(list.FindRec("k-b", ind), nullptr);
  EXPECT_EQ(ind, -7);
  // The two-number lookup matches control ASDU then control object address. Swapping the order
  // finds nothing.
  EXPECT_EQ(list.FindRec(1, 50), b);
  EXPECT_EQ(list.FindRec(50, 1), nullptr);
  // isPresent matches the sst and the station number kpID.
  EXPECT_TRUE(list.isPresent(1002, 2));
  EXPECT_FALSE(list.isPresent(1002, 1));

  list.SwapRec(0, 2);
  EXPECT_EQ(list.GetRec(0), c);
  EXPECT_EQ(list.GetRec(2), a);
  // An index equal to the count or beyond it makes SwapRec do nothing.
  list.SwapRec(0, 3);  // outside the count: nothing
  EXPECT_EQ(list.GetRec(0), c);
  // After the swap, c sits at index 0, so the front-first scan returns it ahead of b.
  EXPECT_EQ(list.FindRec(1, 50), c);
}

TEST(PJointArmSignalsDeathTest, FullListEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Adding past MAX_ARM_LIST ends the process with code 1.
  EXPECT_EXIT(
      {
        TArmSignals list;
        for (int32_t i = 0; i < TArmSignals::MAX_ARM_LIST; ++i) list.AddRec(1, stTS, "n", 0);
        list.AddRec(1, stTS, "one too many", 0);
      },
      ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------------------------
// Small routines and the group state

TEST(PJoint, AddressTexts) {
  struct Case {
    const char* text;
    int32_t asdu, obj;
  };
  // Five decimal fields: asdu = f0*256 + f1 and obj = f2*65536 + f3*256 + f4. Example: 3*65536 +
  // 4*256 + 5 = 197637. Fewer than five fields set both to 0, and extra fields are ignored.
  // Arithmetic wraps in 32 bits: 16777216*256 = 2^32 gives 0.
  const Case bytes[] = {
      {"1,2,3,4,5", 258, 197637},
      {"0,255,0,1,0", 255, 256},
      {",1,,,2", 1, 2},   // empty fields are 0
      {"1,2,3,4", 0, 0},  // too few fields
      {"", 0, 0},
      {"1,2,3,4,5,6,7", 258, 197637},
      {"16777216,0,65536,0,0", 0, 0},  // wraps in 32 bits
      {"-1,0,0,0,-1", -256, -1},
  };
  for (const Case& c : bytes) {
    int32_t asdu = 99, obj = 99;
    StrToAddrBytes(c.text, asdu, obj);
    EXPECT_EQ(asdu, c.asdu) << c.text;
    EXPECT_EQ(obj, c.obj) << c.text;
  }
  int32_t asdu = 99, obj = 99;
  // A field that is not an integer throws.
  EXPECT_THROW(StrToAddrBytes("1,x,3,4,5", asdu, obj), orv::EConvertError);

  // Two hex fields, with an optional 0x prefix. A single field gives 0,0. An unparsable field
  // gives 0 while the other is still read. FFFFFFFF reads as -1, and a value too long for 32 bits
  // gives 0.
  const Case hex[] = {
      {"1A,ff", 26, 255}, {"0x10,0X20", 16, 32},         {"1A", 0, 0}, {"zz,10", 0, 16},
      {"", 0, 0},         {"FFFFFFFF,123456789", -1, 0},
  };
  for (const Case& c : hex) {
    int32_t first = 99, second = 99;
    StrToAddrHex(c.text, first, second);
    EXPECT_EQ(first, c.asdu) << c.text;
    EXPECT_EQ(second, c.obj) << c.text;
  }

  // Returns 1 for zero and 0 for anything else.
  EXPECT_EQ(IntIsZero(0), 1);
  EXPECT_EQ(IntIsZero(-1), 0);
  EXPECT_EQ(IntIsZero(INT32_MIN), 0);
  // Only TS records get a control mark. Every other type gives an empty string.
  EXPECT_EQ(TOnOffTUToStr(stTS, true), "TU");
  EXPECT_EQ(TOnOffTUToStr(stTS, false), "-");
  EXPECT_EQ(TOnOffTUToStr(stTIT, true), "");
}

TEST(PJointSst, FlagsListAndMarks) {
  auto sst = std::make_unique<TSst>(7, "Seven");
  EXPECT_EQ(sst->ToString(), "SST,7,Seven");
  // A new group starts with these four flags set and gets its own Crc object.
  EXPECT_EQ(sst->fl.Flags(), (1 << bflssNoFileTxt) | (1 << bflssNoFileCif) | (1 << bflssNoKPP1) |
                                 (1 << bflssChanged));
  ASSERT_NE(sst->Crc, nullptr);
  EXPECT_TRUE(sst->fl.IsError());  // no KPP1
  sst->fl.Op(FClear, bflssNoKPP1);
  EXPECT_FALSE(sst->fl.IsError());
  sst->fl.Op(FSet, bflssRepCCS);  // counts only with option bit 3, which is never set
  EXPECT_FALSE(sst->fl.IsError());
  // Each of these bits alone makes IsError true.
  for (TBitFlagSst bit : {bflssErrTypeEl, bflssRepAddr, bflssRepCtrAddr, bflssRepName}) {
    TFlagSst f;
    f.Op(FSet, bit);
    EXPECT_TRUE(f.IsError()) << bit;
  }

  TSstList list;
  // FindSstIndex is one-based, and 0 means not found.
  EXPECT_EQ(list.FindSstIndex(7), 0);
  ASSERT_TRUE(list.Add(std::move(sst)));
  ASSERT_TRUE(list.Add(std::make_unique<TSst>(8, "Eight")));
  // Duplicate IDs are accepted. Lookups return the earlier group.
  ASSERT_TRUE(list.Add(std::make_unique<TSst>(7, "Seven again")));
  EXPECT_EQ(list.FindSstIndex(7), 1);
  EXPECT_EQ(list.FindSstIndex(8), 2);
  EXPECT_EQ(list.SstNameById(8), "Eight");
  EXPECT_EQ(list.SstNameById(9), "???");
  EXPECT_EQ(list.SstIdByName("Seven again"), 7);
  EXPECT_EQ(list.SstIdByName("none"), 0);

  // Get is one-based as well, so index 2 is the second group added.
  TSst* eight = list.Get(2);
  eight->fl.Op(FClear, bflssChanged);
  // The first mark sets ReceiveTsTit and Changed. A repeated mark, or an unknown ID, changes
  // nothing.
  EXPECT_FALSE(list.SstMarkReceived(8));
  EXPECT_TRUE(eight->fl.Op(FYes, bflssReceiveTsTit));
  EXPECT_TRUE(eight->fl.Op(FYes, bflssChanged));
  eight->fl.Op(FClear, bflssChanged);
  EXPECT_FALSE(list.SstMarkReceived(8));  // already received: nothing changes
  EXPECT_TRUE(eight->fl.Op(FNo, bflssChanged));
  EXPECT_FALSE(list.SstMarkReceived(99));

  for (int32_t i = 4; i <= TSstList::MAX_SST; ++i)
    ASSERT_TRUE(list.Add(std::make_unique<TSst>(i + 100, "g")));
  // Once MAX_SST groups are present, Add refuses the new group and returns false.
  EXPECT_FALSE(list.Add(std::make_unique<TSst>(1, "overflow")));
  EXPECT_EQ(list.Count(), TSstList::MAX_SST);
  // Index 0 is never valid for the one-based Get.
  EXPECT_EQ(list.Get(0), nullptr);
  EXPECT_EQ(list.Get(151), nullptr);
}

}  // namespace
