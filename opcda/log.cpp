/*
 * Keeps the process-wide trace log and the hook for message boxes. One shared TLogging, swapped
 * under g_log_mu, buffers lines and appends them to its file in batches of mWriteInterval.
 * WriteLog and WriteExceptionLog reach it through LoggingInstance and do nothing when none is set.
 * Write failures become boxes through SyncMessageDlg, which uses the installed presenter or falls
 * back to standard error.
 */
#include "opcda/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/clock.h"

namespace opcda {

namespace {
std::atomic<MessagePresenter*> g_presenter{nullptr};
std::mutex g_log_mu;
// A function-local static, built on first use; g_log_mu guards every access to it.
std::shared_ptr<TLogging>& log_slot() {
  static std::shared_ptr<TLogging> slot;
  return slot;
}
}  // namespace

void SetMessagePresenter(MessagePresenter* p) {
  g_presenter.store(p);
}

uint16_t SyncMessageDlg(const std::string& msg, TMsgDlgType type, unsigned buttons, int help_ctx) {
  if (MessagePresenter* p = g_presenter.load()) return p->Show(msg, type, buttons, help_ctx);
  std::fprintf(stderr, "%s\n", msg.c_str());
  return mrYes;
}

TLogging::TLogging(std::string aFileName) : mFileName(std::move(aFileName)) {
  Init();
}

void TLogging::Init() {
  std::lock_guard lock(mu_);
  mWriteInterval = 1;
  mUseTimeStamp = false;
}

void TLogging::SetWriteIntervall(int aNumber) {
  std::lock_guard lock(mu_);
  // Zero or negative counts become 1, so each line is written at once.
  mWriteInterval = aNumber <= 0 ? 1 : aNumber;
}

void TLogging::WriteWithTimeStamp(bool aTrue) {
  std::lock_guard lock(mu_);
  mUseTimeStamp = aTrue;
}

std::string TLogging::FormatLine(const std::string& text) const {
  if (!mUseTimeStamp) return text;
  return orv::FormatDateTime("dd.mm.yyyy hh:nn:ss", orv::Now()) + "->" + text;
}

void TLogging::WriteIntoFile(const std::string& aText) {
  // The boxes are shown after the lock is released: a GUI-thread writer must not wait on a
  // worker that waits for the GUI thread.
  std::vector<std::string> errors;
  {
    std::lock_guard lock(mu_);
    // With an interval of 3, the first two calls only buffer. The third call sees 2 buffered lines
    // and writes all three.
    if (static_cast<int64_t>(mWriteBuffer.size()) < int64_t{mWriteInterval} - 1) {
      mWriteBuffer.push_back(FormatLine(aText));
      return;
    }
    std::FILE* f = std::fopen(mFileName.c_str(), "ab");
    if (f == nullptr) {
      errors.push_back("WriteToLogFile 4 Error: " + std::to_string(errno));
    } else {
      auto write_line = [f](const std::string& line) {
        const std::string bytes = line + "\r\n";
        return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      };
      for (const std::string& line : mWriteBuffer) {
        if (!write_line(line)) errors.push_back("WriteToLogFile 1 Error: " + std::to_string(errno));
      }
      // The buffer is emptied even when a line failed to write, so failed lines are dropped, not
      // retried.
      mWriteBuffer.clear();
      if (!write_line(FormatLine(aText)))
        errors.push_back("WriteToLogFile 2 Error: " + std::to_string(errno));
      if (std::fclose(f) != 0) errors.push_back("WriteToLogFile 3 Error: " + std::to_string(errno));
    }
  }
  // Each error gets its own box, offered with the single Yes button.
  for (const std::string& e : errors) SyncMessageDlg(e, TMsgDlgType::mtConfirmation, mbYes, 0);
}

std::shared_ptr<TLogging> LoggingInstance() {
  std::lock_guard lock(g_log_mu);
  return log_slot();
}

void SetLoggingInstance(std::shared_ptr<TLogging> log) {
  std::shared_ptr<TLogging> old;
  std::lock_guard lock(g_log_mu);
  // old is declared before the lock, so the replaced log is released only after g_log_mu is let
  // go.
  old = std::exchange(log_slot(), std::move(log));
}

void WriteLog(const std::string& text) {
  // The local copy keeps the log alive through the write, even if SetLoggingInstance replaces it
  // meanwhile.
  if (auto log = LoggingInstance()) log->WriteIntoFile(text);
}

void WriteExceptionLog(const std::string& place, const std::exception& e) {
  auto log = LoggingInstance();
  if (!log) return;
  // No code address exists to print; the field keeps its width.
  log->WriteIntoFile(orv::FormatDateTime("dd.mm.yyyy hh:nn:ss", orv::Now()) + " 00000000 " + place +
                     " - " + e.what());
}

void WriteExceptionLog(const std::string& place) {
  WriteExceptionLog(place, std::runtime_error("unknown error"));
}

}  // namespace opcda
