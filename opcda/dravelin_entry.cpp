/*
 * Ties the desktop program to the OPC DA server. Startup names the server, initialises the
 * singleton and the class factories, then either writes or removes the registry entries and tells
 * the caller to exit, or starts the timer thread and opens the gate. The other entry points wrap
 * registration, dropping clients, the message presenter and stopping the timer thread. Register
 * and Unregister turn an exception into a log entry and false.
 */
#include "opcda/dravelin_entry.h"

#include <exception>

#include "opcda/address_space.h"
#include "opcda/factories.h"
#include "opcda/group_timer.h"
#include "opcda/registration.h"
#include "platform/com/runtime.h"

namespace opcda {

bool DravelinStartup(int argc, const char* const* argv, const std::string& prog_id,
                     const std::string& description, int* exit_code) {
  SetProgramServerNames(prog_id, description);
  OPCServerSingleton().Init(prog_id, description, false, false);
  RegisterFactories();
  const com::StartMode mode = com::ParseStartMode(argc, argv);
  com::SetComServerStartMode(mode);
  if (mode == com::StartMode::RegServer || mode == com::StartMode::UnregServer) {
    const bool reg = mode == com::StartMode::RegServer;
    bool ok = false;
    // The factories' entries go first, then the type library, then the singleton's own; an
    // exception anywhere leaves ok false, so the exit code is 1.
    try {
      for (const auto& f : Factories()) f->UpdateRegistry(reg);
      if (reg)
        RegisterTypeLibrary();
      else
        UnRegisterTypeLibrary();
      ok = OPCServerSingleton().RegisterByStartMode();
    } catch (const std::exception& e) {
      WriteExceptionLog("RegisterByStartMode", e);
    }
    if (exit_code != nullptr) *exit_code = ok ? 0 : 1;
    return true;
  }
  // The timer thread starts before Start opens the gate for clients; false tells the program to go
  // on running as a server.
  GroupTimers().StartThread();
  OPCServerSingleton().Start();
  return false;
}

bool DravelinRegister(const std::string& prog_id) {
  try {
    RegisterProgID(prog_id);
    return RegisterOPCServer();
  } catch (const std::exception& e) {
    WriteExceptionLog("Register", e);
    return false;
  }
}

bool DravelinUnregister(const std::string& prog_id) {
  try {
    UnRegisterProgID(prog_id);
    return UnRegisterOPCServer();
  } catch (const std::exception& e) {
    WriteExceptionLog("Unregister", e);
    return false;
  }
}

void DravelinDropClients() {
  OPCServerSingleton().ShutDown();
}

void DravelinSetMessagePresenter(MessagePresenter* presenter) {
  SetMessagePresenter(presenter);
}

void DravelinFinish() {
  GroupTimers().StopThread();
}

}  // namespace opcda
