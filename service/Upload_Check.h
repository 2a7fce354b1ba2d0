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

// Throws EConfigError (file, line, field) when the start-up would take `content` as `name`
// ("iec101.cfg", "iec101kp.cfg" or "cnf.ini") only in part or only with a warning: a last line
// without a line end where the file's other lines have one (a file cut short); for the station
// files, every warning of the reader (TIec101_Read_Notes: text that reads as UTF-8, two signals
// of a station on one address, an "iec101kp.cfg" ending inside its later blocks); for
// "iec101.cfg", a ";kol" station count that the KP lines do not match, or an OPC UA user name
// or password that the server would get cut. A reading error of the file by itself is thrown
// as the start-up throws it. Reads no file and touches no live table.
void check_config_whole(const std::string& name, std::string_view content);

// Throws EConfigError (file, line, field; never a folder) when `content` as the new `name`
// ("iec101.cfg", "iec101kp.cfg" or "cnf.ini") would be refused. "iec101.cfg" is read together
// with the current "iec101kp.cfg" of `dir` and the other way round; when the current partner
// is itself unreadable, the new file is read alone (the partner has to be replaced anyway).
// A file that would be taken only in part (check_config_whole) is refused too. Touches no live
// table and no file.
void check_config_upload(const std::string& name, std::string_view content, const std::string& dir);

}  // namespace orv
