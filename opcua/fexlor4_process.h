#pragma once
// Starting, talking to and ending the OPC UA server process.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace orv::fexlor4 {

// Folder of the loaded library (no trailing slash); empty when it cannot be told.
std::string library_folder();

// File name of the server program, installed beside the library.
inline constexpr const char* kServerProgram = "fexlor4-server";

struct ServerProcess {
  pid_t pid = -1;
  int fd = -1;  // our end of the socket pair; the server has the other one as fd 3
};

// Starts `program` with stdin on /dev/null, stdout and stderr inherited, the channel as fd 3
// and no other descriptor. The child is killed when the calling thread ends. False with a
// reason in `error` when it cannot be started.
bool spawn_server(const std::string& program, ServerProcess& out, std::string& error);

// Sends all bytes over a non-blocking socket, waiting while it is full. False when the peer
// is gone or `stop` was set.
bool send_all(int fd, const char* data, size_t size, const std::atomic<bool>& stop);

// Waits up to `grace` for the child to exit, then kills it; always reaps it.
void end_child(pid_t pid, std::chrono::milliseconds grace);

// Current time as OPC UA DateTime.
int64_t now_as_ua_time();

}  // namespace orv::fexlor4
