#pragma once
// Station editing without widgets: the station dialog's contents as a record, its
// preparation from a station row, the row filled back from it, and add / change / delete /
// copy on the station table with their limits, each saved through the shared writer.
//
// Main thread only, and never while polling runs (the window disables editing then; the copy
// refuses by itself).

#include <cstdint>
#include <functional>
#include <string>

#include "configurator/station/signal_grid.h"
#include "engine/Arrays_and_varibles.h"

namespace dravelin {

// Adding stops here, copying at Max_Devices.
constexpr int kAddLimit = 32;

// The station dialog's controls (texts UTF-8). List controls hold the list index.
struct StationForm {
  std::string name;
  std::string comport = "/dev/ttyS0";
  std::string speed = "9600";
  std::string parity = "N";
  int32_t link_address = 5;
  int32_t sz_link_index = 0;   // "1" "2"
  int32_t sz_obj_index = 1;    // "1" "2" "3"
  int32_t sz_asdu_index = 0;   // "1" "2"
  int32_t sz_cause_index = 0;  // "1" "2"
  int32_t bit_qu = 0;
  int32_t opros_na_ustr = 10;
  bool use_tcp = false;
  int32_t tcp_port = 32100;
  bool virtual_com = false;
  int32_t opros_100 = 10;
  int32_t opros_101 = 0;
  int32_t opros_102 = 0;
  bool pereschet = false;
  bool time_to_opc = false;
  int32_t popravka = 0;
  int32_t asdu_adr = 0;
  int32_t polling_cycle = 1000;
  int32_t link_timeout = 1000;
  int32_t retries = 3;
  int32_t confirmation_timeout = 3000;
  int32_t termination_timeout = 5000;
  // cnf.ini settings.
  bool use_web = false;
  int32_t port_web = 8101;
  int32_t timeout = 60;
  bool save_obmen = false;
  Grid ts;
  Grid ti;

  StationForm();
};

// Prepares the form for station row n (BeforeShowOptionsUstr): headers written, data cells of
// rows 1..19 emptied; a row above Station_Count gives a new station "IEC101_<n>" with fresh
// 20-row tables (other fields kept); an existing row fills every field and both tables.
// Nothing happens for n < 1.
void prepare_form(StationForm& f, int32_t n);
// The steps of adding that follow the preparation: the current cnf.ini settings (the timeout
// only when above 11), 10 polls per device, TCP port 32100, TCP and virtual port off.
void prepare_new_station(StationForm& f);
// "По умолчанию".
void form_defaults(StationForm& f);

// Why OK is refused ("" when it is not): bad names, a TCP port outside 1..65535, or more
// signal records or tag rows than the tables hold once this form replaces row n (n above
// Station_Count: a new station).
std::string form_problem(const StationForm& f, int32_t n);

// Station row n filled from the form (nameless table rows skipped, non-numbers 0); the row's
// IP and numbering fields are kept.
void fill_row(T_KP& kp, int32_t n, const StationForm& f);

// Refusal text of adding at the limit ("" below it); the button and the menu differ.
std::string add_refusal(bool from_menu);
std::string copy_refusal();

// The table operations. Each saves "iec101.cfg" in the program folder and "iec101kp.cfg"
// through the shared writer; when the save fails the table is put back as it was and the
// error is returned ("" on success).
std::string add_station(const StationForm& f);
std::string change_station(int32_t n, const StationForm& f);
std::string delete_station(int32_t n);
// random_0_198 gives the number appended after "_copy_".
std::string copy_station(int32_t n, const std::function<int()>& random_0_198);
// Saves the tables as they are.
std::string save_configuration();

// "iec101.cfg" in the program folder.
std::string config_path();

// Tag rows the numbering uses for the stations (per station its signals + 2, then 2 more).
int64_t numbered_rows();
int64_t signal_records();

}  // namespace dravelin
