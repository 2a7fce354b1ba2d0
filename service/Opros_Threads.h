#pragma once
// The polling threads by line number 1..Thread_Count (at most Max_Lines).
//
// The start procedure fills the slots (and Thread_Count) before the value push, the OPC UA
// server thread or the web threads read them. The stop procedure stops the OPC UA server
// (Stop_OPC_UA_Server) and the HTTP server before it resets a slot, so no reader ever holds a
// pointer to a destroyed thread.

#include <array>
#include <cstdint>
#include <memory>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"

extern std::array<std::unique_ptr<TOpros_device>, Max_Lines + 1> Opros_Threads;  // slot 0 unused

// Thread n; nullptr outside 1..Thread_Count or for an empty slot.
TOpros_device* Opros_Thread(int32_t n);
