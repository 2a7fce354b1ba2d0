#pragma once
// What the desktop program calls of the OPC DA server. No Qt here: the program supplies the
// message box through a presenter.

#include <string>

#include "opcda/log.h"

namespace opcda {

// Call first in main(). Sets the program's server names, runs sOPC.Init(prog_id, description,
// SetExePath = False, LogFlag = False) and registers the class factories. With /REGSERVER or
// /UNREGSERVER (either prefix, any case) it writes or removes the registry entries and answers
// true: the program ends with *exit_code. Otherwise it starts the groups' timer thread, opens
// the gate for clients and answers false.
bool DravelinStartup(int argc, const char* const* argv, const std::string& prog_id,
                     const std::string& description, int* exit_code);
// "Зарегистрировать": RegisterProgID(prog_id), then RegisterOPCServer. False on failure.
bool DravelinRegister(const std::string& prog_id);
// "Разрегистрировать": UnRegisterProgID(prog_id), then UnRegisterOPCServer.
bool DravelinUnregister(const std::string& prog_id);
// "Сбросить клиентов": sOPC.ShutDown.
void DravelinDropClients();
// The message box of the log's write errors (null: standard error).
void DravelinSetMessagePresenter(MessagePresenter* presenter);
// At the end of main(): stops the timer thread.
void DravelinFinish();

}  // namespace opcda
