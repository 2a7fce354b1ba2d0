/*
 * Builds every answer of the gateway's web interface from the decoded document path and the raw
 * query string. Web_Dispatch picks the case: generated pages, a static file of the "web" folder,
 * or a configuration file name. A generated page is always written in the same order:
 * Web_Page_Head, an optional table writer, then Web_Page_Footer, all appending to one TWebLines.
 * The table writers take a short lock to copy the volatile fields (station Connected flags, tag
 * values) and format the HTML after releasing it. web_file_path keeps static-file lookups inside
 * the web folder.
 */
#include "service/Web_Server.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "platform/convert.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "platform/file_system.h"
#include "platform/http_server.h"
#include "platform/text_file.h"
#include "service/Eng_Value.h"
#include "service/Opros_Threads.h"
#include "service/Start_Refusal.h"

namespace {

const std::string kTab = "\t";

// Static texts of the pages, converted once.
struct PageTexts {
  std::string title_ti = orv::W("<title>Текущие телеизмерения. Web-интерфейс ОРС-сервера.</title>");
  std::string title_ts = orv::W("<title>Текущие телесигналы. Web-интерфейс ОРС-сервера.</title>");
  std::string title_reg = orv::W("<title>Журнал событий. Web-интерфейс ОРС-сервера.</title>");
  std::string title_alarm = orv::W("<title>Текущие аварии. Web-интерфейс ОРС-сервера.</title>");
  std::string title_arch = orv::W("<title>Архив измерений. Web-интерфейс ОРС-сервера.</title>");
  std::string logo_span = orv::W("<span>Текущие данные и конфигурация</span>");
  std::string nav_ti_current =
      orv::W("<li><a href=\"titek.php\" class=\"current\">Телеизмерения</a></li>");
  std::string nav_ti = orv::W("<li><a href=\"titek.php\">Телеизмерения</a></li>");
  std::string nav_ts_current =
      orv::W("<li><a href=\"tstek.php\" class=\"current\">Телесигналы</a></li>");
  std::string nav_ts = orv::W("<li><a href=\"tstek.php\">Телесигналы</a></li>");
  std::string nav_cfg_current =
      orv::W("<li><a href=\"config.php\" class=\"current\">Конфигурация</a></li>");
  std::string nav_cfg = orv::W("<li><a href=\"config.php\">Конфигурация</a></li>");
  std::string nav_help = orv::W("<li><a href=\"help.html\">Помощь</a></li>");
  std::string nav_about = orv::W("<li><a href=\"index-7.html\">О программе</a></li>");
  std::string foot_ti = orv::W("<li><a href=\"titek.php\">Текущие телеизмерения</a></li>");
  std::string foot_ts = orv::W("<li><a href=\"tstek.php\">Текущие телесигналы</a></li>");
  std::string foot_cfg = orv::W("<li><a href=\"config.php\">Конфигурация ОРС-сервера</a></li>");
  std::string choose = orv::W("<h7>Выберите устройство</h7>");
  std::string all_selected = orv::W("<OPTION selected value=\"all\">Все");
  std::string all = orv::W("<OPTION value=\"all\">Все");
  std::string submit = orv::W("<INPUT TYPE=submit VALUE=\"Отобразить данные!\">");
  std::string header_ti = orv::W(
      "<th>№</th><th>Имя КП</th><th>Имя ТИ</th><th>ASDU</th><th>Адр. IOA</th>"
      "<th>Значение физическое</th><th>Байт качества</th><th>Значение инженерное</th>"
      "<th>Метка времени МЭК</th>");
  std::string header_ts = orv::W(
      "<th>№</th><th>Имя КП</th><th>Имя ТC</th><th>Адрес ASDU</th><th>Адрес IOA</th>"
      "<th>Значение</th><th>Байт качества</th><th>Метка времени МЭК</th>");
  std::string not_initialised = orv::W("Не инициализир.");
  std::string no_connection = orv::W("Нет соединения");
  std::string show_all = orv::W("Показать все данные</a>");
  std::string header_cfg = orv::W(
      "<tr><th>№</th><th>Имя КП</th><th>Порт</th><th>Четность</th><th>Скорость</th>"
      "<th>Адрес КП</th><th>Размер LinkAddress</th><th>Размер ASDUAddress</th>"
      "<th>Размер ObjAddress</th><th>Размер причины передачи</th>"
      "<th>Биты 3-7 QU байта команды упр-я 45 C_SC_NA</th><th>Соединение</th>"
      "<th>Кол-во ТИ</th><th>Кол-во ТС</th><th>Поправка времени</th>"
      "<th>Пересчитывать в инженерные ед.</th><th>Передавать метку времени по ОРС</th></tr>");
  std::string yes_connected = orv::W("Есть");
  std::string no = orv::W("Нет");
  std::string recalc = orv::W("Пересчитывать");
  std::string no_recalc = orv::W("Не пересчитывать");
  std::string yes = orv::W("Да");
  std::string refused_head = orv::W("<h2>Конфигурация не принята</h2>");
  std::string refused_what = orv::W(
      "<p>Файлы станций (iec101.cfg, iec101kp.cfg) не приняты при запуске: опрос станций и "
      "сервер OPC UA выключены, работает только веб-сервер. Скачайте файлы, исправьте их и "
      "загрузите снова: шлюз перезапустится сам (после загрузки cnf.ini сразу, после загрузки "
      "файлов станций в течение полуминуты).</p>");
  std::string refused_file = orv::W("<p>Причина: файл ");
  std::string refused_line = orv::W(", строка ");
  std::string refused_field = orv::W(", поле ");
};

// A function-local static, so the texts are converted on the first call only; the language makes
// that first construction run once even when several connection threads call at the same time.
const PageTexts& texts() {
  static const PageTexts t;
  return t;
}

std::string spaces(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

// The indent goes onto Text without a line end, so it prefixes exactly the one line that Add then
// appends with LineEnd.
void add_indented(TWebLines& lines, std::string_view indent, std::string_view text) {
  lines.Text.append(indent);
  lines.Add(text);
}

// Digits are written backwards from the end of a 24-byte buffer, which holds the 20 digits of any
// 64-bit value plus a sign. The magnitude is negated in unsigned arithmetic, so the most negative
// value needs no special case. Example: -305 gives u = 305, then '5', '0', '3' and '-' are written
// right to left, and "-305" is appended.
void append_int(std::string& out, int64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

// Writes the last two decimal digits of v with a leading zero: 7 gives "07", and 123 gives "23".
void append_2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "DD.MM.YYYY hh:nn:ss.zzz", as FormatDateTime gives it; nothing for an unsplittable value.
void append_stamp(std::string& out, orv::TDateTime dt) {
  orv::DateTimeParts p;
  // An undecodable stamp leaves the cell empty instead of printing garbage.
  if (!orv::TryDecodeDateTime(dt, p)) return;
  append_2(out, p.day);
  out.push_back('.');
  append_2(out, p.month);
  out.push_back('.');
  // The year is written as two pairs: 2024 gives "20" and then "24".
  append_2(out, p.year / 100);
  append_2(out, p.year % 100);
  out.push_back(' ');
  append_2(out, p.hour);
  out.push_back(':');
  append_2(out, p.minute);
  out.push_back(':');
  append_2(out, p.second);
  out.push_back('.');
  // Milliseconds take three digits: the hundreds digit, then the last two. For example, 45 gives
  // "0" and then "45", so the result is "045".
  out.push_back(static_cast<char>('0' + p.msec / 100 % 10));
  append_2(out, p.msec % 100);
}

void append_cell(std::string& out, std::string_view text) {
  out.append("<td>");
  out.append(text);
  out.append("</td>");
}

void append_int_cell(std::string& out, int64_t v) {
  out.append("<td>");
  append_int(out, v);
  out.append("</td>");
}

// 255 is the quality of a value never received.
void append_quality(std::string& out, int32_t quality, const PageTexts& t) {
  if (quality == 255) {
    append_cell(out, t.not_initialised);
  } else {
    append_int_cell(out, quality);
  }
}

// Rewrites the five characters that are special in HTML text and attribute values; every other
// byte, including Windows-1251 letters, is copied as is. For example, a<"b" becomes
// a&lt;&quot;b&quot;.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Keeps the shared count inside 0..Max_Devices, so the 1-based loops over Station_Table below
// never index past the table.
int32_t station_count() {
  return std::clamp<int32_t>(Station_Count.load(), 0, Max_Devices);
}

// What a values page needs of one station.
struct StationView {
  std::string name;  // escaped
  bool connected = false;
  bool pereschet = false;
  // Popravka_Time scaled by One_Hour, in the unit of a TDateTime, so it can be added straight to a
  // stamp.
  double popravka_days = 0.0;
};

// The result has n + 1 entries indexed by station number; entry 0 is never filled.
std::vector<StationView> station_views(int32_t n) {
  std::vector<StationView> v(static_cast<size_t>(n) + 1);
  {
    // Connected changes while the polling runs, so only it is copied under Station_Table_Lock. The
    // other fields are configuration, fixed before the server starts, and are read after the lock
    // is released.
    std::lock_guard lock(Station_Table_Lock);
    for (int32_t k = 1; k <= n; ++k)
      v[static_cast<size_t>(k)].connected = Station_Table[k].Connected;
  }
  for (int32_t k = 1; k <= n; ++k) {
    const T_KP& kp = Station_Table[k];
    StationView& s = v[static_cast<size_t>(k)];
    s.name = orv::html_escape(kp.NameKP);
    s.pereschet = kp.PereschetTI;
    s.popravka_days = kp.Popravka_Time * One_Hour;
  }
  return v;
}

// One listed tag, copied out of its list.
struct ListedTag {
  const TArmRec* rec;
  int32_t station;
  // ivalue, quality, fvalue and stamp start at zero and are then filled by GetArmValue while the
  // list's lock is held.
  int32_t ivalue;
  int32_t quality;
  double fvalue;
  orv::TDateTime stamp;
  std::string name;
  bool tagged;  // stamp is the station's time tag, not the reception time
};

// Why the gateway runs without polling, when its station files were refused at the start.
void add_refusal(TWebLines& lines) {
  const orv::Start_Refusal r = orv::start_refusal();
  // An empty file name means nothing was refused, so pages get no notice.
  if (r.file.empty()) return;
  const PageTexts& t = texts();
  lines.Add("<div class=\"container_12\" id=\"refusal\">");
  lines.Add(t.refused_head);
  lines.Add(t.refused_what);
  std::string where = t.refused_file + orv::html_escape(r.file);
  if (r.line > 0) where += t.refused_line + std::to_string(r.line);
  if (!r.field.empty()) where += t.refused_field + orv::html_escape(r.field);
  lines.Add(where + ": <code>" + orv::html_escape(r.text) + "</code></p>");
  lines.Add("</div>");
}

// Lines of a static text file, each followed by the line end; false when unreadable.
bool read_text_content(const std::string& path, std::string_view line_end, std::string& content) {
  std::vector<std::string> lines;
  if (!orv::read_text_lines(path, lines)) return false;
  std::string text;
  for (const std::string& line : lines) {
    text.append(line);
    text.append(line_end);
  }
  // Content is replaced only on success; if the read fails, the caller's string keeps its earlier
  // value.
  content = std::move(text);
  return true;
}

}  // namespace

namespace orv {

// Reserves the input size as a lower bound; each entity only makes the output grow.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// The whole document, not any path containing a name: the answer is a file of the program
// folder, and no other path may lead there.
bool is_config_document(std::string_view document) {
  // Exact comparisons only, so a prefix, a suffix or a query appended to the name does not match.
  return document == "/iec101.cfg" || document == "/iec101kp.cfg" || document == "/cnf.ini" ||
         document == "/test.cfg";
}

bool is_switch_document(std::string_view document) {
  return document == "/savef.php" || document == "/nosavef.php";
}

// Two stages: cheap textual checks reject suspicious documents at once, then the real paths are
// compared. path is cleared first, so it is empty on every false return.
bool web_file_path(const std::string& web_dir, std::string_view document, std::string& path) {
  path.clear();
  if (document.empty() || document.front() != '/') return false;
  if (document.find('\0') != std::string_view::npos) return false;
  if (document.find('\\') != std::string_view::npos) return false;
  if (document.find("..") != std::string_view::npos) return false;
  // "//" would form an empty path segment. Together with the absence of ".." and "\", this leaves
  // only plain names below the folder.
  if (document.find("//") != std::string_view::npos) return false;

  namespace fs = std::filesystem;
  std::error_code ec;
  // The folder itself must exist, because canonical fails otherwise. weakly_canonical below also
  // accepts a missing tail, so file existence is checked later by the caller.
  const fs::path root = fs::canonical(fs::path(web_dir), ec);
  if (ec) return false;
  const std::string candidate = web_dir + std::string(document);
  const fs::path resolved = fs::weakly_canonical(fs::path(candidate), ec);
  if (ec) return false;
  const std::string root_text = root.string();
  const std::string resolved_text = resolved.string();
  // The resolved path must start with the root and go on with a "/" and at least one more
  // character. This rejects the root itself and a sibling such as ".../webx". For example, if
  // "css" is a link out of the folder, then "/css/a.css" resolves elsewhere and fails here.
  if (resolved_text.size() <= root_text.size() + 1 ||
      resolved_text.compare(0, root_text.size(), root_text) != 0 ||
      resolved_text[root_text.size()] != '/') {
    return false;
  }
  // The unresolved candidate is returned; it has already been shown to lead inside the folder.
  path = candidate;
  return true;
}

}  // namespace orv

// Leaves the banner section, its container div and the content section open; the table writers and
// Web_Page_Footer close them, so the three must be called in this order on one TWebLines.
void Web_Page_Head(const std::string& Document, TWebLines& Lines) {
  const PageTexts& t = texts();
  const std::string s2 = spaces(2), s4 = spaces(4), s6 = spaces(6), s8 = spaces(8),
                    s10 = spaces(10);
  Lines.Add("<!DOCTYPE html>");
  Lines.Add("<html lang=\"ru\">");
  Lines.Add("<head>");
  // "/" and "/titek.php" are the same page and share the measured-values title and the current
  // menu mark.
  if (Document == "/" || Document == "/titek.php") {
    add_indented(Lines, s2, t.title_ti);
  } else if (Document == "/tstek.php") {
    add_indented(Lines, s2, t.title_ts);
  } else if (Document == "/reg.php") {
    add_indented(Lines, s2, t.title_reg);
  }
  if (Document == "/alarm.php") add_indented(Lines, s2, t.title_alarm);
  if (Document == "/arch.php") add_indented(Lines, s2, t.title_arch);
  add_indented(Lines, s2, "<meta charset=\"Windows-1251\">");
  add_indented(Lines, s2,
               "<link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">");
  add_indented(Lines, s2,
               "<link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">");
  add_indented(Lines, s2,
               "<link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">");
  add_indented(Lines, s2, "<!--[if lt IE 7]>");
  add_indented(Lines, s2 + kTab,
               "<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" "
               "media=\"screen\">");
  add_indented(Lines, s2, "<![endif]-->");
  add_indented(Lines, s2, "<!--[if lt IE 9]>");
  add_indented(Lines, s2 + kTab, "<script type=\"text/javascript\" src=\"js/html5.js\"></script>");
  add_indented(Lines, s2, "<![endif]-->");
  Lines.Add("</head>");
  Lines.Add("");
  Lines.Add("<body id=\"page2\">");
  add_indented(Lines, s2, "<!-- header -->");
  add_indented(Lines, s2, "<header>");
  add_indented(Lines, s4, "<div class=\"container_12\">");
  add_indented(Lines, s4 + kTab, "<!-- .logo -->");
  add_indented(Lines, s4 + kTab, "<div class=\"logo\">");
  add_indented(Lines, s6 + kTab, "<h1><a href=\"titek.php\">Quorvel</a></h1>");
  add_indented(Lines, s8, t.logo_span);
  add_indented(Lines, s6, "</div>");
  add_indented(Lines, s4 + kTab, "<!-- /.logo -->");
  add_indented(Lines, s6, "<a href=\"#\" class=\"rss\"> </a>");
  add_indented(Lines, s6, "<nav>");
  add_indented(Lines, s8, "<ul>");
  const bool ti = Document == "/" || Document == "/titek.php";
  add_indented(Lines, s8 + kTab, ti ? t.nav_ti_current : t.nav_ti);
  add_indented(Lines, s8 + kTab, Document == "/tstek.php" ? t.nav_ts_current : t.nav_ts);
  add_indented(Lines, s8 + kTab, Document == "/config.php" ? t.nav_cfg_current : t.nav_cfg);
  add_indented(Lines, s10, t.nav_help);
  add_indented(Lines, s10, t.nav_about);
  add_indented(Lines, s8, "</ul>");
  add_indented(Lines, s6, "</nav>");
  add_indented(Lines, s4, "</div>");
  add_indented(Lines, s2, "</header>");
  add_indented(Lines, s2, "<section id=\"main-banner\">");
  add_indented(Lines, s2 + kTab, "<div class=\"container_12\">");
  add_indented(Lines, s2 + kTab + s4 + kTab, "<!-- .banner -->");
  add_indented(Lines, s2, "<section id=\"content\">");
  // The refusal notice goes at the top of the content section, so it shows on every generated
  // page.
  add_refusal(Lines);
}

void Web_Page_Footer(const std::string& /*Document*/, TWebLines& Lines) {
  const PageTexts& t = texts();
  const std::string s2 = spaces(2), s4 = spaces(4), s6 = spaces(6), s8 = spaces(8),
                    s10 = spaces(10), s12 = spaces(12);
  const std::string nav = s6 + kTab;
  // Closes the div left open by the table writer, or by Web_Page_Head when a page has no table,
  // and then the two sections opened by the head.
  Lines.Add("</div>");
  add_indented(Lines, s4, "</section>");
  add_indented(Lines, s2, "</section>");
  add_indented(Lines, s2, "<!-- footer -->");
  add_indented(Lines, s2, "<footer>");
  add_indented(Lines, s4, "<div class=\"container_12\">");
  add_indented(Lines, s6, "<div class=\"indent\">");
  add_indented(Lines, nav, "<nav>");
  add_indented(Lines, nav + s2, "<ul>");
  add_indented(Lines, nav + s2 + kTab, t.foot_ti);
  add_indented(Lines, nav + s2 + kTab, t.foot_ts);
  add_indented(Lines, s12, t.foot_cfg);
  add_indented(Lines, s12, t.nav_help);
  add_indented(Lines, s12, t.nav_about);
  add_indented(Lines, s10, "</ul>");
  add_indented(Lines, nav, "</nav>");
  add_indented(Lines, s10, "<div>");
  add_indented(Lines, s10, "<div class=\"vlinks\">Quorvel</div>");
  add_indented(Lines, s8, "<div class=\"v\"><a href=\"#\">Quorvel</a></div></div>");
  add_indented(Lines, s6, "</div>");
  add_indented(Lines, s4, "</div>");
  add_indented(Lines, s2, "</footer>");
  Lines.Add("</body>");
  Lines.Add("</html>");
}

// Builds a station selection form, then one row per listed tag of the wanted kind. Tags are
// gathered from every polling thread's list under that list's own lock, and formatting happens
// only after all locks are released.
void Web_Values_Table(const std::string& Kind, const std::string& Params, TWebLines& Lines) {
  const PageTexts& t = texts();
  const bool ti = Kind == "ti";
  // A browser sends the form's value percent-encoded in the page's code page.
  const std::string params = orv::url_decode(Params, true);
  // all is decided on the raw Params being empty, or on the decoded query being exactly
  // "p_ti=all".
  const bool all = Params.empty() || params == "p_ti=all";
  const int32_t n = station_count();
  const std::vector<StationView> stations = station_views(n);

  Lines.Add(ti ? "<FORM ACTION=titek.php METHOD=GET>" : "<FORM ACTION=tstek.php METHOD=GET>");
  Lines.Add(t.choose);
  Lines.Add("<SELECT NAME=p_ti>");
  Lines.Add(all ? t.all_selected : t.all);
  int32_t sel = 0;
  for (int32_t k = 1; k <= n; ++k) {
    const std::string& name = Station_Table[k].NameKP;
    const std::string_view p(params);
    // A match needs the whole query to be "p_ti=" or "p_ts=" followed by exactly the station's raw
    // name. For example, "p_ti=KP1" has size 8 = 5 + 3 and matches KP1 but not KP10. Of duplicate
    // names, the last one wins sel.
    const bool ti_match =
        p.size() == 5 + name.size() && p.starts_with("p_ti=") && p.ends_with(name);
    const bool ts_match =
        p.size() == 5 + name.size() && p.starts_with("p_ts=") && p.ends_with(name);
    if (ti_match || ts_match) sel = k;
    std::string line = ti_match ? "<OPTION selected value=\"" : "<OPTION value=\"";
    const std::string& escaped = stations[static_cast<size_t>(k)].name;
    line += escaped;
    line += "\">";
    line += escaped;
    Lines.Add(line);
  }
  Lines.Add("</SELECT>");
  Lines.Add(t.submit);
  Lines.Add("</FORM>");
  add_indented(Lines, spaces(4), "</div>");
  add_indented(Lines, spaces(2), "</section>");
  add_indented(Lines, kTab, "<section class=\"row-2\">");
  add_indented(Lines, spaces(4) + kTab, "<div class=\"container_12\">");
  Lines.Add("<table>");
  Lines.Add(ti ? t.header_ti : t.header_ts);

  // Copy out what the rows need, one lock take per list; format after.
  const SignalType wanted = ti ? stTIT : stTS;
  // A record's sstID is its station number plus 1000, as row.station below undoes, so this picks
  // the records of the selected station.
  const int32_t wanted_sst = sel + 1000;
  // Without a query string, one row more than the limit is gathered, so cut can tell that more
  // rows exist. Any query string lifts the limit.
  const size_t limit = Params.empty() ? static_cast<size_t>(orv::kWebRowLimit) + 1 : SIZE_MAX;
  std::vector<ListedTag> rows;
  const TArmSignals* arm = ArmSignals.get();
  const int32_t threads = std::min(Thread_Count.load(), Max_Lines);
  // Stops as soon as the limit is reached, including between lists. Threads run from 1 up to the
  // live count, capped at Max_Lines; a thread with no device is skipped.
  for (int32_t th = 1; arm != nullptr && th <= threads && rows.size() < limit; ++th) {
    const TOpros_device* dev = Opros_Thread(th);
    if (dev == nullptr) continue;
    const TTagSignalList& list = dev->TagSignalList2;
    // One lock take per list; it is released at the end of each thread's iteration.
    std::lock_guard lock(list.Lock());
    const int32_t count = list.Count();
    for (int32_t i = 0; i < count && rows.size() < limit; ++i) {
      const TTagSignal* tag = list.GetTag(i);
      if (tag == nullptr) continue;
      const TArmRec* rec = arm->GetRec(tag->FIndArm);
      if (rec == nullptr || rec->st() != wanted) continue;
      if (!(rec->sstID() == wanted_sst || all)) continue;
      // tagged is set when the tag carries a station time tag (TagSU >= 0), which decides below
      // whether the station's correction applies.
      ListedTag row{rec, rec->sstID() - 1000, 0, 0, 0.0, 0.0, tag->Name, tag->Value.TagSU >= 0};
      tag->GetArmValue(row.ivalue, row.quality, row.fvalue, row.stamp);
      rows.push_back(std::move(row));
    }
  }
  // The cut happens only on the query-less request, which gathered 420 rows at most. It is trimmed
  // to 419 rows, and the button below offers the full list.
  const bool cut = rows.size() > static_cast<size_t>(orv::kWebRowLimit) && Params.empty();
  if (cut) rows.resize(static_cast<size_t>(orv::kWebRowLimit));

  // A row whose station number is outside 1..n uses this empty view: its name is blank, it counts
  // as not connected, and no correction is applied.
  static const StationView kNoStation;
  std::string line;
  int64_t r = 0;
  // About 260 bytes are reserved per row as an estimate, to limit the regrowth of the page text.
  Lines.Text.reserve(Lines.Text.size() + rows.size() * 260);
  for (const ListedTag& row : rows) {
    ++r;
    const bool known = row.station >= 1 && row.station <= n;
    const StationView& st = known ? stations[static_cast<size_t>(row.station)] : kNoStation;
    // r starts at 1, so the first row gets class "even".
    line.assign(r % 2 == 1 ? "<tr class=\"even\" >" : "<tr class=\"odd\" >");
    append_int_cell(line, r);
    append_cell(line, st.name);
    line.append("<td>");
    append_escaped(line, row.name);
    line.append("</td>");
    append_int_cell(line, row.rec->SigASDUAddr());
    append_int_cell(line, row.rec->SigObjAddr());
    if (ti) {
      append_cell(line, orv::FloatToStr(row.fvalue));
      append_quality(line, row.quality, t);
      // The engineering value is computed only for a connected station. The physical value and the
      // quality are shown in either case, in the column order of header_ti.
      if (st.connected) {
        append_cell(line,
                    orv::FloatToStr(orv::engineering_value(*row.rec, st.pereschet, row.fvalue)));
      } else {
        append_cell(line, t.no_connection);
      }
    } else {
      if (st.connected) {
        append_int_cell(line, row.ivalue);
      } else {
        append_cell(line, t.no_connection);
      }
      append_quality(line, row.quality, t);
    }
    line.append("<td>");
    // The station's correction is for its own clock: a reception time is the gateway's.
    if (row.stamp > 1.0) append_stamp(line, row.stamp + (row.tagged ? st.popravka_days : 0.0));
    line.append("</td>");
    line.append("</tr>");
    Lines.Add(line);
  }
  Lines.Add("</table>");
  if (cut) {
    // Both buttons use the parameter name p_ti, since the all test above accepts only "p_ti=all",
    // even on the indications page.
    Lines.Add(std::string(ti ? "<a href=\"titek.php?p_ti=all\" class=\"button\">"
                             : "<a href=\"tstek.php?p_ti=all\" class=\"button\">") +
              t.show_all);
  }
}

// Writes one row per configured station. It first closes the div and the section left open by
// Web_Page_Head.
void Web_Config_Table(const std::string& /*Kind*/, const std::string& /*Params*/,
                      TWebLines& Lines) {
  const PageTexts& t = texts();
  const int32_t n = station_count();
  std::vector<char> connected(static_cast<size_t>(n) + 1, 0);
  {
    // As in station_views, only Connected is copied under the lock; the other columns are
    // configuration fields read without it.
    std::lock_guard lock(Station_Table_Lock);
    for (int32_t k = 1; k <= n; ++k) connected[static_cast<size_t>(k)] = Station_Table[k].Connected;
  }
  add_indented(Lines, spaces(4), "</div>");
  Lines.Add("</section>");
  Lines.Add("<section class=\"row-2\">");
  add_indented(Lines, spaces(2) + kTab, "<div class=\"container_12\">");
  Lines.Add("<table>");
  Lines.Add(t.header_cfg);
  std::string line;
  for (int32_t k = 1; k <= n; ++k) {
    const T_KP& kp = Station_Table[k];
    const TIecDeviceVV& vv = kp.IecDeviceVV;
    line.assign(k % 2 == 1 ? "<tr class=\"even\" >" : "<tr class=\"odd\" >");
    append_int_cell(line, k);
    append_cell(line, orv::html_escape(kp.NameKP));
    append_cell(line, orv::html_escape(vv.ComPort));
    append_cell(line, orv::html_escape(vv.Parity));
    append_int_cell(line, vv.BaudRate);
    append_int_cell(line, vv.LinkAddress);
    append_int_cell(line, vv.sz_LinkAddress);
    append_int_cell(line, vv.sz_ASDUAddress);
    append_int_cell(line, vv.sz_InfObjAddress);
    append_int_cell(line, vv.sz_PrichinaPeredachi);
    append_int_cell(line, vv.bit_QU);
    append_cell(line, connected[static_cast<size_t>(k)] ? t.yes_connected : t.no);
    append_int_cell(line, kp.Kol_TI);
    append_int_cell(line, kp.Kol_TS);
    append_int_cell(line, kp.Popravka_Time);
    append_cell(line, kp.PereschetTI ? t.recalc : t.no_recalc);
    append_cell(line, kp.Time_To_OPC ? t.yes : t.no);
    Lines.Add(line);
  }
  Lines.Add("</table>");
}

void Web_Dispatch(std::string& Content, const std::string& /*Command*/, const std::string& Document,
                  const std::string& Params, std::string& ContentType, std::string& CacheControl) {
  // All outputs are cleared first, so an empty Content and ContentType mean that nothing matched.
  Content.clear();
  ContentType.clear();
  CacheControl.clear();
  // The switch documents only set the flag and then go on like any other document. They are not
  // pages, so they end in the static-file lookup and stay empty unless such a file exists.
  if (Document == "/savef.php") Save_Obmen_v_File = true;
  if (Document == "/nosavef.php") Save_Obmen_v_File = false;

  // "/reg.php" and "/arch.php" get only the head and footer, with no table.
  const bool page = Document == "/" || Document == "/titek.php" || Document == "/tstek.php" ||
                    Document == "/reg.php" || Document == "/config.php" || Document == "/arch.php";
  if (page) {
    TWebLines lines;
    Web_Page_Head(Document, lines);
    if (Document == "/" || Document == "/titek.php") {
      Web_Values_Table("ti", Params, lines);
    } else if (Document == "/tstek.php") {
      Web_Values_Table("ts", Params, lines);
    } else if (Document == "/config.php") {
      Web_Config_Table("", Params, lines);
    }
    Web_Page_Footer(Document, lines);
    Content = std::move(lines.Text);
    ContentType = "text/html";
    CacheControl = "no-cache";
    return;
  }

  const std::string dir = Program_Dir();
  const std::string web_dir = dir + "web";
  // The type is set even when the file is missing or unreadable, so this document can answer
  // text/html with an empty body.
  if (Document == "/index-7.html") {
    ContentType = "text/html";
    CacheControl = "no-cache";
    std::string path;
    if (orv::web_file_path(web_dir, Document, path) && orv::file_exists(path)) {
      read_text_content(path, "\n", Content);
    }
    return;
  }

  if (orv::is_config_document(Document)) {
    ContentType = "application/octet-stream";
    // The answer is a path, not file content: the document without its leading "/" inside the
    // program folder. For example, "/cnf.ini" gives dir + "cnf.ini".
    Content = dir + Document.substr(1);
    return;
  }

  std::string path;
  // Anything outside the folder, or missing, returns with all outputs empty.
  if (!orv::web_file_path(web_dir, Document, path) || !orv::file_exists(path)) return;
  // The type by the name's marks in this order, a later mark winning ("a.js.png" is an image).
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css"},   {".html", "text/html"}, {".js", "application/x-javascript"},
      {".jpg", "image/jpeg"}, {".gif", "image/gif"},  {".png", "image/png"},
  };
  // Every mark is tested with find, not only the ending; a later entry overrides an earlier one.
  // For example, "a.js.png" ends as image/png.
  for (const auto& [mark, type] : kTypes) {
    if (Document.find(mark) != std::string::npos) ContentType = type;
  }
  // Images are answered by file name, so Content holds a path. Any other known type is read as
  // text with "\n" line ends. An unknown type, or a failed read, leaves ContentType empty.
  if (ContentType.starts_with("image/")) {
    Content = path;
  } else if (!ContentType.empty() && !read_text_content(path, "\n", Content)) {
    ContentType.clear();
  }
}
