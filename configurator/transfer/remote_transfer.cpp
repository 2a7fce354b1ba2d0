#include "configurator/transfer/remote_transfer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "service/Cnf_Ini.h"
#include "service/Http_Request.h"
#include "service/Iec101_Cfg.h"

namespace dravelin {

namespace {

using orv::cp1251_from_utf8;
using orv::cp1251_to_utf8;

constexpr const char* kConfDev = "conf_dev.ini";
constexpr const char* kSection = "Ed";
// A body of this size or less is no file.
constexpr size_t kShortFile = 10;
// The files hold the upload and OPC UA passwords.
constexpr mode_t kSecretMode = 0600;

std::string error_message(const std::string& utf8) {
  return "Ошибка " + utf8;
}

// What the configuration reader changes, to put back when a downloaded file does not read.
class TablesBackup {
 public:
  TablesBackup()
      : stations_(Station_Table.begin(), Station_Table.end()),
        count_(Station_Count.load()),
        use_(OPC_UA_use),
        writable_(OPC_UA_writable),
        by_pwd_(OPC_UA_by_pwd),
        port_(OPC_UA_Port),
        username_(OPC_UA_username),
        password_(OPC_UA_password),
        control_(OPC_UA_Control_podkl),
        control_timeout_(OPC_UA_Timeout_of_control) {}

  void restore() {
    std::move(stations_.begin(), stations_.end(), Station_Table.begin());
    Station_Count = count_;
    OPC_UA_use = use_;
    OPC_UA_writable = writable_;
    OPC_UA_by_pwd = by_pwd_;
    OPC_UA_Port = port_;
    OPC_UA_username = std::move(username_);
    OPC_UA_password = std::move(password_);
    OPC_UA_Control_podkl = control_;
    OPC_UA_Timeout_of_control = control_timeout_;
  }

 private:
  std::vector<T_KP> stations_;
  int32_t count_;
  bool use_, writable_, by_pwd_;
  int32_t port_;
  std::string username_, password_;
  bool control_;
  int32_t control_timeout_;
};

// The old content of a local file; nullopt when there was none.
std::optional<std::string> old_content(const std::string& path) {
  std::string s;
  if (!orv::file_exists(path) || !orv::read_file(path, s)) return std::nullopt;
  return s;
}

void put_back(const std::string& path, const std::optional<std::string>& content) {
  try {
    if (content) {
      orv::write_file_atomic(path, *content, kSecretMode);
    } else {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } catch (const std::exception&) {
    // Nothing better to do: the error that led here is shown.
  }
}

// Where the settings the board insists on are changed in this program.
constexpr const char* kWebHint =
    "включите «Использовать WEB-сервер» (Устройство → Изменить параметры)";
constexpr const char* kPortHint = "задайте «Порт WEB-сервера» (Устройство → Изменить параметры)";
constexpr const char* kPasswordHint =
    "задайте пароль: Сервер → «Установить пароль для удаленной загрузки конфигурации»";

constexpr const char* kNothingSent = "\nНа устройство ничего не отправлено.";

// What the board would do with a setting this program changes, said in place of the board's
// own reason (which sends the engineer to the board, not to the setting in this program).
std::string setting_reason(const std::string& field) {
  if (field == "UseWebServer")
    return "в cnf.ini не включен WEB-сервер, и после записи к устройству нельзя было бы "
           "обратиться по сети.";
  if (field == "Port_WebServ")
    return "в cnf.ini не задан порт WEB-сервера, и после записи устройство перешло бы на порт по "
           "умолчанию.";
  if (field == "pwd")
    return "в cnf.ini не задан пароль для удаленной загрузки, и устройство отказывало бы в каждом "
           "чтении и записи конфигурации.";
  return "";
}

// The message when the board's own upload rules refuse the folder's `name` (its bytes `text`),
// "" when they take it. Checked before anything is sent: the board takes the station files
// first and would run them at its next start with its old "cnf.ini".
std::string upload_refusal(const std::string& dir, const std::string& name,
                           const std::string& text) {
  const std::string path = dir + name;
  std::string reason, field;
  try {
    Check_Upload(name, text, dir);
    return "";
  } catch (const orv::EConfigError& e) {
    reason = e.what();
    field = e.field;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  std::vector<std::string> hints;
  std::string why = setting_reason(name == "cnf.ini" ? field : "");
  if (why.empty()) {
    why = cp1251_to_utf8(reason);
    hints.push_back("исправьте файл " + path);
  }
  if (name == "cnf.ini") {
    // Every setting to change at once, not only the first one the rules met.
    const TCnfIni s = Read_Cnf_Ini_Settings(path);
    if (!s.UseWebServer || field == "UseWebServer") hints.emplace_back(kWebHint);
    if (field == "Port_WebServ") hints.emplace_back(kPortHint);
    if (s.pwd.empty() || field == "pwd") hints.emplace_back(kPasswordHint);
  }
  std::string m = "Конфигурация не записана: устройство не примет " + name + ".\nПричина: " + why +
                  "\nЧтобы записать конфигурацию:";
  for (size_t i = 0; i < hints.size(); ++i)
    m += "\n– " + hints[i] + (i + 1 < hints.size() ? ";" : ".");
  return m + kNothingSent;
}

// The three local files, each read whole; a file that cannot be read ends the write before
// anything is sent, with the message naming it.
std::string read_local_files(const std::string& dir, std::vector<std::string>& bodies) {
  for (const char* name : kTransferFiles) {
    const std::string path = dir + name;
    std::string body;
    errno = 0;
    if (!orv::read_file(path, body)) {
      const bool missing = errno == ENOENT;
      return std::string("Конфигурация не записана: ") +
             (missing ? "нет файла " : "не удалось прочитать файл ") + path + "." + kNothingSent;
    }
    bodies.push_back(std::move(body));
  }
  return "";
}

// What the board has of a write that ended part-way: the files it took stay and run at its
// next start.
std::string taken_note(const std::vector<std::string>& taken) {
  if (taken.empty() || taken.size() == std::size(kTransferFiles)) return "";
  std::string names;
  for (const std::string& t : taken) names += (names.empty() ? "" : ", ") + t;
  return taken.size() == 1 ? "\nУстройство уже приняло файл " + names +
                                 ": он вступит в силу при следующем запуске устройства."
                           : "\nУстройство уже приняло файлы " + names +
                                 ": они вступят в силу при следующем запуске устройства.";
}

void probe(HttpTransport& http) {
  try {
    http.get("test.cfg");
  } catch (const TransferError& e) {
    // A server that answers, even with an error, gets the real requests; one that does not
    // answer (or a cancel) ends the transfer here.
    if (!e.answered) throw;
  }
}

}  // namespace

ConfDev read_conf_dev(const std::string& dir) {
  const orv::IniFile ini(dir + kConfDev);
  ConfDev c;
  c.ip = cp1251_to_utf8(ini.ReadString(kSection, "IP_addr", ""));
  c.port = ini.ReadInteger(kSection, "port", 810);
  c.login = cp1251_to_utf8(ini.ReadString(kSection, "login", ""));
  return c;
}

void write_conf_dev(const std::string& dir, const ConfDev& c) {
  orv::IniFile ini(dir + kConfDev);
  ini.WriteString(kSection, "IP_addr", cp1251_from_utf8(c.ip));
  ini.WriteString(kSection, "login", cp1251_from_utf8(c.login));
  ini.WriteInteger(kSection, "port", c.port);
  ini.UpdateFile();
}

std::string remote_read(HttpTransport& http, const std::string& dir, const ConfDev& used) {
  std::vector<std::pair<std::string, std::string>> files;
  try {
    probe(http);
    for (const char* name : kTransferFiles) files.emplace_back(name, http.get(name));
  } catch (const std::exception& e) {
    return error_message(e.what());
  }

  std::string message;
  if (files[1].second.size() <= kShortFile) {
    message = "Не найден файл на устройстве ";
  } else {
    std::vector<std::pair<std::string, std::optional<std::string>>> old;
    TablesBackup tables;
    try {
      for (const auto& [name, body] : files) {
        if (body.size() <= kShortFile) continue;
        old.emplace_back(dir + name, old_content(dir + name));
        orv::write_file_atomic(dir + name, body, kSecretMode);
      }
      Read_Iec101_Cfg(dir + "iec101.cfg", "");
    } catch (const std::exception& e) {
      for (const auto& [path, content] : old) put_back(path, content);
      tables.restore();
      return error_message(cp1251_to_utf8(e.what()));
    }
    message = "Конфигурация считана успешно ";
  }
  try {
    write_conf_dev(dir, used);
  } catch (const std::exception& e) {
    return error_message(cp1251_to_utf8(e.what()));
  }
  return message;
}

std::string remote_write(HttpTransport& http, const std::string& dir, const ConfDev& used) {
  // All three read and checked before the first request: the board keeps the files it took
  // and runs them at its next start, whatever goes wrong after them.
  std::vector<std::string> bodies;
  if (std::string refusal = read_local_files(dir, bodies); !refusal.empty()) return refusal;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (std::string refusal = upload_refusal(dir, kTransferFiles[i], bodies[i]); !refusal.empty())
      return refusal;
  }
  std::vector<std::string> taken;
  try {
    probe(http);
    for (size_t i = 0; i < bodies.size(); ++i) {
      http.post(kTransferFiles[i], bodies[i]);
      taken.emplace_back(kTransferFiles[i]);
    }
    write_conf_dev(dir, used);
  } catch (const TransferError& e) {
    return error_message(e.what()) + taken_note(taken);
  } catch (const std::exception& e) {
    return error_message(cp1251_to_utf8(e.what())) + taken_note(taken);
  }
  return "Конфигурация записана успешно ";
}

}  // namespace dravelin
