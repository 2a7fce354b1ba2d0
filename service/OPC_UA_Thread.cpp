#include "service/OPC_UA_Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/Arrays_and_varibles.h"
#include "service/U_OPC_UA.h"

namespace {

constexpr size_t kStackSize = 4 * 1024 * 1024;
constexpr int64_t kStopRetryMs = 100;

// The one server thread of the process.
struct ServerThread {
  std::mutex control;  // one Start or Stop at a time
  std::mutex mutex;    // the fields below
  std::condition_variable done_cv;
  bool active = false;  // created and not joined
  bool done = false;    // the body has ended
  pthread_t handle{};
};

ServerThread& server() {
  static ServerThread s;
  return s;
}

// Secrets do not stay in freed memory.
void wipe(char* p, size_t n) {
  volatile char* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void* thread_main(void*) {
  // One step below normal priority; a failure leaves the thread as it is.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice_now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nice_now + 1, 19));

  TOPCUAThread::Execute();

  ServerThread& s = server();
  {
    std::lock_guard lock(s.mutex);
    s.done = true;
  }
  s.done_cv.notify_all();
  return nullptr;
}

// setrunning_bool(false) while the library is loaded.
void request_stop() {
  OPC_UA_Call_Guard guard;
  if (guard.loaded()) OPC_UA_Functions.setrunning_bool(false);
}

}  // namespace

void TOPCUAThread::Execute() {
  try {
    orv::Credentials_Block creds = orv::make_credentials_block(OPC_UA_username, OPC_UA_password);
    // Exactly the bytes announced by the two lengths.
    const size_t size = creds.bytes.size();
    std::unique_ptr<char[]> block(new char[std::max<size_t>(size, 1)]);
    std::memcpy(block.get(), creds.bytes.data(), size);
    wipe(creds.bytes.data(), size);

    // This thread alone unloads the library, after this call: the slots stay valid here.
    const fexlor4_UA_ServerNetworkLayerTCP_dll serve =
        OPC_UA_Functions.UA_ServerNetworkLayerTCP_dll;
    if (serve != nullptr) {
      serve(OPC_UA_Port, OPC_UA_by_pwd ? 1 : 0, creds.user_len, creds.pwd_len,
            &OPC_UA_Write_Callback, block.get());
    }
    wipe(block.get(), size);
  } catch (...) {
  }
  OPC_UA_Started = false;
  Unload_OPC_UA_Library();
}

bool Start_OPC_UA_Thread() {
  ServerThread& s = server();
  std::lock_guard control(s.control);
  std::lock_guard lock(s.mutex);
  if (s.active) return false;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kStackSize);
  s.done = false;
  const int rc = ::pthread_create(&s.handle, &attr, &thread_main, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  s.active = true;
  return true;
}

bool Stop_OPC_UA_Server(int64_t timeout_ms) {
  OPC_UA_Started = false;
  ServerThread& s = server();
  std::lock_guard control(s.control);
  std::unique_lock lock(s.mutex);
  if (!s.active) return true;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
  // Repeated: a stop that reaches the library before its server loop began may be lost.
  while (!s.done) {
    lock.unlock();
    request_stop();
    lock.lock();
    const auto slice = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopRetryMs));
    s.done_cv.wait_until(lock, slice, [&] { return s.done; });
    if (!s.done && std::chrono::steady_clock::now() >= deadline) return false;
  }
  lock.unlock();
  ::pthread_join(s.handle, nullptr);
  lock.lock();
  s.active = false;
  return true;
}

bool OPC_UA_Thread_Active() {
  ServerThread& s = server();
  std::lock_guard lock(s.mutex);
  return s.active;
}
