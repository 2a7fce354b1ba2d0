#pragma once
// Where the window reaches the OPC DA server and the dialogs of later stages. Every member
// does nothing until it is wired.

#include <functional>
#include <string>

namespace dravelin {

struct OpcDaHooks {
  // "Зарегистрировать" / "Разрегистрировать" with OPCServerProgID.
  std::function<void(const std::string& prog_id, const std::string& description)> register_server;
  std::function<void(const std::string& prog_id)> unregister_server;
  // "Сбросить клиентов".
  std::function<void()> shutdown_clients;
  // The COM server's command-line switches; true when the process should end after them,
  // with *exit_code.
  std::function<bool(int argc, char** argv, int* exit_code)> handle_switches;
  // At the end of the program.
  std::function<void()> finish;
};

struct LaterHooks {
  std::function<void()> remote_write;  // "Записать конфигурацию в удаленный ОРС-сервер"
  std::function<void()> remote_read;  // "Считать конфигурацию из удаленного ОРС-сервера"
  std::function<void()> opc_ua_settings;  // the OPC UA settings dialog
  std::function<void()> reserv_settings;  // "Настройка"
  std::function<void()> reserv_state;     // "Просмотр состояния"
  std::function<void()> about;            // "О программе"
  std::function<void()> reserv_send;      // the 500 ms redundancy send step
  std::function<void()> start_reserv;     // each polling start, before OPC UA
};

inline void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace dravelin
