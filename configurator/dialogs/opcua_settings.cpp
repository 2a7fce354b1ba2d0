/*
 * Moves the OPC UA settings between the engine's global variables, whose texts are Windows-1251,
 * and an OpcUaForm with UTF-8 texts. It also checks a form before it is stored. The dialog runs
 * the check on OK, and MainWindow stores the form only after the dialog is accepted.
 */
#include "configurator/dialogs/opcua_settings.h"

#include "configurator/station/text_rules.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"

namespace dravelin {

namespace {

constexpr int32_t kDefaultPort = 16101;
constexpr size_t kMaxCredentialBytes = 99;

// The checks run in a fixed order and the first failure wins: encoding, comma, a blank or tab at
// either end, the shared text rules, then length. Length is counted in Windows-1251 bytes: a
// 99-letter Cyrillic login is 198 UTF-8 bytes but 99 here, so it passes; 100 letters are refused.
std::string credential_problem(const std::string& what, const std::string& utf8) {
  if (!fits_cp1251(utf8)) return what + " содержит символы вне кодировки Windows-1251";
  if (utf8.find(',') != std::string::npos) return what + " не может содержать \",\"";
  if (!utf8.empty() &&
      (utf8.front() == ' ' || utf8.back() == ' ' || utf8.front() == '\t' || utf8.back() == '\t'))
    return what + " не может начинаться или заканчиваться пробелом";
  if (const std::string p = text_problem(utf8); !p.empty()) return p;
  if (orv::cp1251_from_utf8(utf8).size() > kMaxCredentialBytes)
    return what + ": не более 99 символов";
  return "";
}

}  // namespace

OpcUaForm opc_ua_form() {
  // A zero port is replaced in the global itself, not only in the returned form.
  if (OPC_UA_Port == 0) OPC_UA_Port = kDefaultPort;
  OpcUaForm f;
  f.use = OPC_UA_use;
  f.writable = OPC_UA_writable;
  f.by_pwd = OPC_UA_by_pwd;
  f.username = orv::cp1251_to_utf8(OPC_UA_username);
  f.password = orv::cp1251_to_utf8(OPC_UA_password);
  f.port = OPC_UA_Port;
  return f;
}

std::string opc_ua_form_problem(const OpcUaForm& f) {
  if (std::string p = credential_problem("Логин", f.username); !p.empty()) return p;
  if (std::string p = credential_problem("Пароль", f.password); !p.empty()) return p;
  // Login is checked before password, so a form with both wrong reports only the login.
  if (f.port < 1 || f.port > 65532) return "Порт: от 1 до 65532";
  return "";
}

void store_opc_ua_form(const OpcUaForm& f) {
  OPC_UA_use = f.use;
  OPC_UA_writable = f.writable;
  OPC_UA_by_pwd = f.by_pwd;
  OPC_UA_username = orv::cp1251_from_utf8(f.username);
  OPC_UA_password = orv::cp1251_from_utf8(f.password);
  OPC_UA_Port = f.port;
}

}  // namespace dravelin
