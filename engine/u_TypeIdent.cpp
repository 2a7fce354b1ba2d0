/*
 * Builds the process catalogue of ASDU type identifications from the constant table kRows, fills
 * the cause-of-transmission texts, and decodes time tags and information object addresses out of
 * received bytes. The constructor turns each row into a TTypeIdent through AddTypeIdent, in table
 * order, and converts its text with orv::W. It then fills CotText, so CotText is empty until a
 * catalogue is built. Both lookups scan only the filled slots. SourceTime wraps DecodeTimeTag to
 * choose between a tag's own time and the reception time. Every reader checks bounds with fits
 * before it indexes data.
 */
#include "engine/u_TypeIdent.h"

#include "platform/clock.h"
#include "platform/cp1251.h"

std::unique_ptr<TTypeIdentList> TypeIdentList;
std::vector<std::string> CotText;

namespace {

// One catalogue row. Its fields are in the order of the TTypeIdent constructor's arguments, so the
// constructor can pass them straight through.
struct Row {
  int32_t code, objlen, timelen;
  NameTypeIdent name;
  TDataType dtype;
  TQualityType qtype;
  const char* text;  // UTF-8
};

// Some rows differ from their kin on purpose (M_ME_TC Q1, M_EP_TA/TD Q0, P_ME_NA/NB U2,
// C_BO_NA without a quality byte, M_EMPTY objlen 1): stations rely on these lengths.
constexpr Row kRows[] = {
    {0, 1, 0, M_EMPTY, TS1, Q0, "(M_EMPTY) ERROR: идентификатор типа=0 не используется!"},
    {1, 1, 0, M_SP_NA, TS1, QTS1, "(M_SP_NA) Одноэлементная информация ТС"},
    {2, 1, 3, M_SP_TA, TS1, QTS1,
     "(M_SP_TA) Одноэлементная информация ТС с меткой времени 3 байта"},
    {3, 1, 0, M_DP_NA, TS2, QTS2, "(M_DP_NA) Двухэлементная информация ТС"},
    {4, 1, 3, M_DP_TA, TS2, QTS2,
     "(M_DP_TA) Двухэлементная информация ТС с меткой времени 3 байта"},
    {5, 2, 0, M_ST_NA, BS8, Q1,
     "(M_ST_NA) Многопозиционная дискретная информация с описателем качества"},
    {6, 2, 3, M_ST_TA, BS8, Q1,
     "(M_ST_TA) Многопозиционная дискретная информация с описателем качества с меткой времени 3 "
     "байта"},
    {7, 5, 0, M_BO_NA, TS32, Q1COM, "(M_BO_NA) Строка из 32 бит с описателем качества"},
    {8, 5, 3, M_BO_TA, TS32, Q1COM,
     "(M_BO_TA) Строка из 32 бит с описателем качества с меткой времени 3 байта"},
    {9, 3, 0, M_ME_NA, I16, Q8I, "(M_ME_NA) Значение измеряемой величины нормализованное"},
    {10, 3, 3, M_ME_TA, I16, Q8I,
     "(M_ME_TA) Значение измеряемой величины нормализованное с меткой времени 3 байта"},
    {11, 3, 0, M_ME_NB, F16, Q8F, "(M_ME_NB) Значение измеряемой величины, масштабированное"},
    {12, 3, 3, M_ME_TB, F16, Q8F,
     "(M_ME_TB) Значение измеряемой величины, масштабированное с меткой времени 3 байта"},
    {13, 5, 0, M_ME_NC, F4, Q8R,
     "(M_ME_NC) Значение измеряемой величины, короткий формат с плавающей запятой"},
    {14, 5, 3, M_ME_TC, F4, Q1,
     "(M_ME_TC) Значение измеряемой величины, короткий формат с плавающей запятой с меткой времени "
     "3 байта"},
    {15, 5, 0, M_IT_NA, I32, Q8TII, "(M_IT_NA) Интегральная сумма"},
    {16, 5, 3, M_IT_TA, I32, Q8TII, "(M_IT_TA) Интегральная сумма с меткой времени 3 байта"},
    {17, 3, 3, M_EP_TA, RZ3, Q0,
     "(M_EP_TA) Информация о работе релейной защиты с меткой времени 3 байта"},
    {18, 4, 3, M_EP_TB, RZ3, Q1,
     "(M_EP_TB) Упакованная информация о срабатывании пусковых органов защиты с меткой времени 3 "
     "байта"},
    {19, 4, 3, M_EP_TC, RZ3, Q1,
     "(M_EP_TC) Упакованная информация о срабатывании выходных цепей защиты с меткой времени 3 "
     "байта"},
    {20, 5, 0, M_PS_NA, TS16IZM, Q1COM,
     "(M_PS_NA) Упакованная одноэлементная информация с определением изменения состояния"},
    {21, 2, 0, M_ME_ND, I16, Q0,
     "(M_ME_ND) Значение измеряемой величины, нормализованное, без описателя качества"},
    {30, 1, 7, M_SP_TB, TS1, QTS1,
     "(M_SP_TB) Одноэлементная информация ТС с меткой времени 7 байт"},
    {31, 1, 7, M_DP_TB, TS2, QTS2,
     "(M_DP_TB) Двухэлементная информация ТС с меткой времени 7 байт"},
    {32, 2, 7, M_ST_TB, BS8, Q1,
     "(M_ST_TB) Многопозиционная дискретная информация с описателем качества с меткой времени 7 "
     "байт"},
    {33, 5, 7, M_BO_TB, TS32, Q1COM,
     "(M_BO_TB) Строка из 32 бит с описателем качества с меткой времени 7 байт"},
    {34, 3, 7, M_ME_TD, I16, Q8I,
     "(M_ME_TD) Значение измеряемой величины нормализованное с меткой времени 7 байт"},
    {35, 3, 7, M_ME_TE, F16, Q8F,
     "(M_ME_TE) Значение измеряемой величины, масштабированное с меткой времени 7 байт"},
    {36, 5, 7, M_ME_TF, F4, Q8R,
     "(M_ME_TF) Значение измеряемой величины, короткий формат с плавающей запятой с меткой времени "
     "7 байт"},
    {37, 5, 7, M_IT_TB, I32, Q8TII, "(M_IT_TB) Интегральная сумма с меткой времени 7 байт"},
    {38, 3, 7, M_EP_TD, RZ3, Q0,
     "(M_EP_TD) Информация о работе релейной защиты с меткой времени 7 байт"},
    {39, 4, 7, M_EP_TE, RZ3, Q1,
     "(M_EP_TE) Упакованная информация о срабатывании пусковых органов защиты с меткой времени 7 "
     "байт"},
    {40, 4, 7, M_EP_TF, RZ3, Q1,
     "(M_EP_TF) Упакованная информация о срабатывании выходных цепей защиты с меткой времени 7 "
     "байт"},
    {45, 1, 0, C_SC_NA, CSC, Q0, "(C_SC_NA) Однопозиционная команда"},
    {46, 1, 0, C_DC_NA, CDC, Q0, "(C_DC_NA) Двухпозиционная команда"},
    {47, 1, 0, C_RC_NA, CRC, Q0, "(C_RC_NA) Команда пошагового регулирования"},
    {48, 3, 0, C_SE_NA, I16, Q1S, "(C_SE_NA) Команда уставки, нормализованное значение"},
    {49, 3, 0, C_SE_NB, F16, Q1S, "(C_SE_NB) Команда уставки, масштабированное значение"},
    {50, 5, 0, C_SE_NC, F4, Q1S, "(C_SE_NC) Команда уставки, короткий формат с плавающей запятой"},
    {51, 4, 0, C_BO_NA, TS32, Q0, "(C_BO_NA) Строка из 32 бит"},
    {70, 1, 0, M_EI_NA, U1, Q0, "(M_EI_NA) Конец инициализации"},
    {100, 1, 0, C_IC_NA, U1, Q0, "(C_IC_NA) Команда опроса"},
    {101, 1, 0, C_CI_NA, U1, Q0, "(C_CI_NA) Команда опроса счетчиков"},
    {102, 0, 0, C_RD_NA, U0, Q0, "(C_RD_NA) Команда чтения"},
    {103, 7, 0, C_CS_NA, U7, Q0, "(C_CS_NA) Команда синхронизации часов"},
    {104, 2, 0, C_TS_NA, U2, Q0, "(C_TS_NA) Команда тестирования"},
    {105, 1, 0, C_RP_NA, U1, Q0, "(C_RP_NA) Команда установки процесса в исходное состояние"},
    {106, 2, 0, C_CD_NA, U2, Q0, "(C_CD_NA) Команда пердачи задержки"},
    {110, 3, 0, P_ME_NA, U2, Q1,
     "(P_ME_NA) Параметр измеряемой величины, нормализованное значение"},
    {111, 3, 0, P_ME_NB, U2, Q1,
     "(P_ME_NB) Параметр измеряемой величины, масштабированное значение"},
    {112, 5, 0, P_ME_NC, F4, Q1,
     "(P_ME_NC) Параметр измеряемой величины, короткий формат с плавающей запятой"},
    {113, 1, 0, P_AC_NA, U1, Q0, "(P_AC_NA) Активация параметра"},
    {136, 1, 7, M_BO_TC, TS8, Q0, "(M_BO_TC) 8-битная информация ТС с меткой времени"},
    {139, 1, 0, M_ME_NE, U1, Q0,
     "(M_ME_NE) Значение измеряемой величины,относительный целочисленный формат(1 байт)"},
    {144, 3, 7, M_ME_TI, F16, Q1,
     "(M_ME_TI) Значение измеряемой величины,масштабированное значение(2 байта) с общей меткой "
     "времени 7 байт"},
    {145, 5, 7, M_ME_TJ, F4, Q1,
     "(M_ME_TJ) Значение измеряемой величины,с плавающей точкой(4 байта) с общей меткой времени 7 "
     "байт"},
    {150, 2, 7, M_CB_TA, F16, Q0, "(M_CB_TA) Блок ЦБИ масштабированных-двухбайтный формат"},
    {151, 1, 7, M_CB_TB, U1, Q0, "(M_CB_TB) Блок ЦБИ масштабированных-однобайтный формат"},
    {152, 4, 7, M_CB_TC, F4, Q0, "(M_CB_TC) Блок ЦБИ короткий формат с плавающей запятой(4 байта)"},
};

// Assigns 50 empty strings first, so any cause without an assignment below stays empty; 48 and 49
// get none.
void fill_cot_text() {
  CotText.assign(50, std::string());
  const char* const first[] = {
      "не используется",
      "периодическая передача",
      "фоновое сканирование",
      "спорадическая передача",
      "сообщение об инициализации",
      "запрос или запрашиваемые данные",
      "активация",
      "подтверждение активации",
      "деактивация",
      "подтверждение деактивации",
      "завершение активации",
      "обратная информация,вызванная удаленной командой",
      "обратная информация,вызванная местной командой",
      "передача файлов",
  };
  // The 14 texts of first[] fill causes 0..13 in order.
  for (size_t i = 0; i < std::size(first); ++i) CotText[i] = orv::W(first[i]);
  const std::string reserve = orv::W("резерв");
  for (int i = 14; i <= 19; ++i) CotText[i] = reserve;
  CotText[20] = orv::W("общий опрос");
  // Causes 21..36 are the group interrogations. For example, g = 5 writes index 25 with the group
  // number appended in decimal.
  for (int g = 1; g <= 16; ++g) CotText[20 + g] = orv::W("опрос группы ") + std::to_string(g);
  CotText[37] = orv::W("общий опрос счетчиков");
  // Causes 38..41: g = 1..4 lands at 37 + g.
  for (int g = 1; g <= 4; ++g)
    CotText[37 + g] = orv::W("запрос счетчиков группы ") + std::to_string(g);
  CotText[42] = reserve;
  CotText[43] = reserve;
  CotText[44] = orv::W("неизвестный тип идентификатора");
  CotText[45] = orv::W("неизвестная причина передачи");
  CotText[46] = orv::W("неизвестный общий адрес станции");
  CotText[47] = orv::W("неизвестный адрес объекта информации");
}

// Both values are widened to 64 bits so that index + len cannot overflow, and negative values are
// refused outright. Example: index 10, len 7 fits a 17-byte span (17 <= 17) but not a 16-byte one.
bool fits(std::span<const uint8_t> data, int32_t index, int32_t len) {
  return index >= 0 && len >= 0 &&
         static_cast<uint64_t>(index) + static_cast<uint64_t>(len) <= data.size();
}

}  // namespace

// List starts with MAX_IDENTLEN empty slots, and Count_ tracks how many are filled. AddTypeIdent's
// result is not checked, so a row sharing a code or a name with an earlier row would not be added.
TTypeIdentList::TTypeIdentList() : List(MAX_IDENTLEN) {
  for (const Row& r : kRows)
    AddTypeIdent(std::make_unique<TTypeIdent>(r.code, r.objlen, r.timelen, r.name, r.dtype, r.qtype,
                                              orv::W(r.text)));
  // Runs after the rows; a second construction reassigns all 50 texts again.
  fill_cot_text();
}

// Returns the first filled slot with that code. AddTypeIdent refuses duplicates, so at most one
// slot can match.
PTypeIdent TTypeIdentList::FindTypeIdent(int32_t Code) const {
  for (int32_t i = 0; i < Count_; ++i)
    if (List[i]->Code == Code) return List[i].get();
  return nullptr;
}

PTypeIdent TTypeIdentList::FindTypeIdent(NameTypeIdent Name) const {
  for (int32_t i = 0; i < Count_; ++i)
    if (List[i]->Name == Name) return List[i].get();
  return nullptr;
}

bool TTypeIdentList::AddTypeIdent(std::unique_ptr<TTypeIdent> entry) {
  if (!entry) return false;
  // The duplicate test runs before the capacity test; either refusal returns false with List and
  // Count_ untouched.
  for (int32_t i = 0; i < Count_; ++i)
    if (List[i]->Code == entry->Code || List[i]->Name == entry->Name) return false;
  if (Count_ >= MAX_IDENTLEN) return false;
  // The entry goes into the first empty slot, and only then is the count raised, so Count_ always
  // counts filled slots.
  List[Count_++] = std::move(entry);
  return true;
}

// Bounds are checked against Count_, not List.size(), so an empty slot below 66 still returns
// null.
PTypeIdent TTypeIdentList::Slot(int32_t i) const {
  if (i < 0 || i >= Count_) return nullptr;
  return List[i].get();
}

void DecodeTimeTag(std::string& err, std::span<const uint8_t> data, int32_t index, int32_t len,
                   orv::TDateTime& dt) {
  // err is cleared up front, so every early return below leaves it empty; only a failed encode
  // sets it.
  err.clear();
  if (!fits(data, index, len)) return;
  orv::DateTimeParts p;
  // Bytes 0..1 hold milliseconds within the minute, low byte first. Example: t[0] = 0x10, t[1] =
  // 0x27 gives w = 10000, so second 10 and msec 0.
  if (len == 7) {
    const uint8_t* t = data.data() + index;
    const unsigned w = t[0] + 256u * t[1];
    p.second = static_cast<int>(w / 1000);
    p.msec = static_cast<int>(w % 1000);
    // The masks drop the flag bits that share these octets. Bit 7 of the minute octet is the
    // invalid bit that SourceTime reads, and bit 7 of the hour octet is the summer bit. The day
    // mask keeps only the low five bits.
    p.minute = t[2] & 0x3F;
    p.hour = t[3] & 0x1F;
    p.day = t[4] & 0x1F;
    p.month = t[5] & 0x0F;
    // Seven bits of year, counted from 2000.
    p.year = 2000 + (t[6] & 0x7F);
  } else if (len < 7) {
    // A three-byte tag carries no date: the reception time stands for it.
    if (!orv::TryDecodeDateTime(orv::Now(), p)) return;
  } else {
    // A tag longer than 7 bytes is ignored: dt is unchanged and err is empty.
    return;
  }
  // A part out of range also returns quietly with dt unchanged. Example: year byte 0 gives 2000,
  // which is below 2001. Day 31 in a 30-day month passes this test, and only TryEncodeDateTime can
  // refuse it.
  if (p.year < 2001 || p.year > 2099 || p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31 ||
      p.hour > 23 || p.minute > 59 || p.second > 59 || p.msec > 999)
    return;
  orv::TDateTime v;
  if (!orv::TryEncodeDateTime(p, v)) {
    err = orv::W(" Плохая метка времени");
    return;
  }
  dt = v;
}

TSourceTime SourceTime(std::span<const uint8_t> data, int32_t index, int32_t len,
                       orv::TDateTime received) {
  // The default answer is the reception time with summer = kReceived. Every early return hands
  // that back.
  TSourceTime t;
  t.dt = received;
  constexpr uint8_t kInvalid = 0x80;  // minute octet
  constexpr uint8_t kSummer = 0x80;   // hour octet
  // fits is tested before data is indexed, and the || order matters: the invalid bit in the minute
  // octet (index + 2) is read only once the 7 bytes are known to be there.
  if (len != 7 || !fits(data, index, len) || (data[index + 2] & kInvalid) != 0) return t;
  std::string err;
  orv::TDateTime dt = 0.0;
  DecodeTimeTag(err, data, index, len, dt);
  // DecodeTimeTag leaves dt untouched when it refuses a tag, so a dt still at 0.0 means refused.
  if (dt == 0.0) return t;
  t.dt = dt;
  // The summer bit sits in the hour octet (index + 3), which DecodeTimeTag masked away.
  t.summer = (data[index + 3] & kSummer) != 0 ? 1 : 0;
  return t;
}

int32_t ReadObjAddress(std::span<const uint8_t> data, const TIecDevice* pdev, int32_t& index) {
  if (pdev == nullptr) return 0;
  const uint32_t size = pdev->sz_InfObjAddress;
  // Address sizes outside 1..3 read nothing and return 0.
  if (size < 1 || size > 3) return 0;
  if (!fits(data, index, static_cast<int32_t>(size))) return 0;
  int32_t result = 0;
  // Little-endian assembly. Example: size 3 with bytes 0x34 0x12 0x01 gives 0x011234 = 70196.
  for (uint32_t i = 0; i < size; ++i) result |= static_cast<int32_t>(data[index + i]) << (8 * i);
  // index moves only on a successful read, so every refusal leaves it where it was.
  index += static_cast<int32_t>(size);
  return result;
}
