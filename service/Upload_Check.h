#pragma once
// The check of an uploaded configuration file before it replaces the live one: the same
// reading the start-up does, into scratch tables, with the limits the start applies. A file
// that the next start would refuse, cut short or read as something else is refused here.

#include <string>
#include <string_view>

#include "service/Iec101_Cfg.h"

namespace orv {

// Bytes that are no text (NUL and every other control character but tab, CR and LF) refused
// with EConfigError naming `file`, the line and the column.
void check_config_text(const std::string& file, std::string_view content);

// The stations of `t` onto polling lines as the polling start puts them: more than Max_Lines
// lines, or more than Max_Stations_Per_Line stations on one line, is an EConfigError naming
// the station's "ComPort" line of "iec101kp.cfg".
void check_line_limits(const TIec101_Tables& t);

// Throws EConfigError (file, line, field; never a folder) when `content` as the new `name`
// ("iec101.cfg", "iec101kp.cfg" or "cnf.ini") would be refused. "iec101.cfg" is read together
// with the current "iec101kp.cfg" of `dir` and the other way round; when the current partner
// is itself unreadable, the new file is read alone (the partner has to be replaced anyway).
// Touches no live table and no file.
void check_config_upload(const std::string& name, std::string_view content, const std::string& dir);

}  // namespace orv
