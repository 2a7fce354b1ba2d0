#pragma once
// The thread that runs the OPC UA library's server call.
//
// Lifecycle: Build_OPC_UA_Space sets OPC_UA_Started and starts the thread. The thread passes
// the port, the login mode, the credentials and OPC_UA_Write_Callback to
// UA_ServerNetworkLayerTCP_dll, which blocks while the server runs. When it returns the thread
// clears OPC_UA_Started and unloads the library (waiting for any OPC_UA_Call_Guard, so the
// value push is never inside a library call then) and ends. The thread is joinable: the stop
// procedure calls Stop_OPC_UA_Server, and only after that may it destroy the polling threads
// (the write callback reaches their command slots).

#include <cstdint>

class TOPCUAThread {
 public:
  // The thread body: the server call, then the unload.
  static void Execute();
};

// Starts the thread with a 4 MiB stack, one step below normal priority. False when a server
// thread is still active (started and not joined) or the thread cannot be created.
bool Start_OPC_UA_Thread();

// Clears OPC_UA_Started, tells the library to end its server loop (setrunning_bool(false),
// repeated every 100 ms while the thread runs) and joins the thread. False when it has not
// ended within timeout_ms; true at once when no thread is active.
bool Stop_OPC_UA_Server(int64_t timeout_ms);

// A server thread was started and has not been joined.
bool OPC_UA_Thread_Active();
