#pragma once
// The main window in a test: answers instead of modal boxes, waits that keep the event loop
// running, and pictures of widgets saved in the build folder.

#include <QApplication>
#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "configurator/main_window.h"
#include "configurator/station/station_dialog.h"

namespace dravelin::test {

// Runs the event loop until pred holds or limit_ms passes.
inline bool wait_events(const std::function<bool()>& pred, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Messages are collected; the station dialog runs `dialog_step` instead of its modal loop.
struct WindowAnswers {
  QStringList messages;
  bool confirm = true;
  // The answer to replacing files that failed to load.
  bool overwrite = false;
  std::function<void(StationDialog&)> dialog_step;

  void attach(MainWindow& w) {
    w.prompts.message = [this](const QString& m) { messages << m; };
    w.prompts.confirm_delete = [this](const QString& m) {
      messages << m;
      return confirm;
    };
    w.prompts.confirm_overwrite = [this](const QString& m) {
      messages << m;
      return overwrite;
    };
    w.prompts.run_station_dialog = [this](StationDialog& d) {
      d.setResult(QDialog::Rejected);
      if (dialog_step) dialog_step(d);
      return d.result() == QDialog::Accepted;
    };
    w.station_dialog().message = [this](const QString& m) { messages << m; };
  }
};

inline void save_picture(QWidget& w, const std::string& name) {
  w.grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/" + name));
}

}  // namespace dravelin::test
