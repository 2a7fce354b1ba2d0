#pragma once
// Connects the window's OPC DA entries and the start-up switches to the OPC DA server.

#include "configurator/opcda_hooks.h"

namespace dravelin {

// The hooks that reach the in-process OPC DA server; the message box of its log runs as a Qt
// box on the GUI thread. Call after the QApplication exists.
OpcDaHooks Make_OpcDa_Hooks();

}  // namespace dravelin
