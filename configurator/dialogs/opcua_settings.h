#pragma once
// The six OPC UA settings of "iec101.cfg" as the OPC UA dialog edits them, without widgets.

#include <cstdint>
#include <string>

namespace dravelin {

// Texts UTF-8.
struct OpcUaForm {
  bool use = false;
  bool writable = false;
  bool by_pwd = false;
  std::string username;
  std::string password;
  int32_t port = 16101;
};

// The settings in memory; a port of 0 becomes 16101 first, in memory too.
OpcUaForm opc_ua_form();
// Why the form cannot be stored ("" when it can): a user name or password the configuration
// reader or the server's credentials would cut (",", leading or trailing blanks, more than 99
// bytes, characters outside Windows-1251), a port outside 1..65532.
std::string opc_ua_form_problem(const OpcUaForm& f);
// The form into the settings in memory (the caller saves the file).
void store_opc_ua_form(const OpcUaForm& f);

}  // namespace dravelin
