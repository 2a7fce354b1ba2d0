#pragma once
// The server's trace log, the two trace procedures and the message box any thread may show.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace opcda {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
constexpr uint16_t mrYes = 6;

// Shows a modal box and answers the button that closed it. The host's presenter runs the box
// on its GUI thread and blocks the calling thread until it is closed; called on the GUI
// thread, it shows the box at once.
class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  virtual uint16_t Show(const std::string& msg, TMsgDlgType type, unsigned buttons,
                        int help_ctx) = 0;
};
// The presenter in use (null: messages go to standard error and answer mrYes). The caller
// keeps it alive while installed.
void SetMessagePresenter(MessagePresenter* p);
uint16_t SyncMessageDlg(const std::string& msg, TMsgDlgType type, unsigned buttons, int help_ctx);

class TLogging {
 public:
  explicit TLogging(std::string aFileName);
  void Init();
  void SetWriteIntervall(int aNumber);
  void WriteWithTimeStamp(bool aTrue);
  std::string FormatLine(const std::string& text) const;
  // Never raises: write errors are shown through SyncMessageDlg.
  void WriteIntoFile(const std::string& aText);

 private:
  std::mutex mu_;
  std::string mFileName;
  bool mUseTimeStamp = false;
  std::vector<std::string> mWriteBuffer;
  int mWriteInterval = 1;
};

// The process log; empty unless the host asked for one.
std::shared_ptr<TLogging> LoggingInstance();
void SetLoggingInstance(std::shared_ptr<TLogging> log);

void WriteLog(const std::string& text);
void WriteExceptionLog(const std::string& place, const std::exception& e);
// For whatever else was thrown.
void WriteExceptionLog(const std::string& place);

// Runs a body whose failure must not escape (the timer thread, a client's callback); anything
// thrown is written under `place`.
template <class F>
void Logged(const char* place, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    WriteExceptionLog(place, e);
  } catch (...) {
    WriteExceptionLog(place);
  }
}

// Runs an interface method body; anything thrown inside answers E_UNEXPECTED and is written
// under the trace text followed by " - Exception".
template <class F>
int32_t Guarded(const std::string& trace, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    WriteExceptionLog(trace + " - Exception", e);
  } catch (...) {
    WriteExceptionLog(trace + " - Exception");
  }
  return static_cast<int32_t>(0x8000FFFFu);
}

}  // namespace opcda
