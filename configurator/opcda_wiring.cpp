/*
 * Builds the OpcDaHooks that pass the window's register, unregister, drop-clients, start-up and
 * finish calls to the in-process OPC DA server, and gives that server a message presenter that
 * shows its messages as Qt boxes. handle_switches installs the presenter before start-up, and
 * finish removes it after the server finishes.
 */
#include "configurator/opcda_wiring.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "opcda/dravelin_entry.h"

namespace dravelin {
namespace {

// Turns the server's button flags and message type into a QMessageBox, and the pressed button back
// into the server's numeric answer.
class QtMessagePresenter : public opcda::MessagePresenter {
 public:
  uint16_t Show(const std::string& msg, opcda::TMsgDlgType type, unsigned buttons,
                int /*help_ctx*/) override {
    uint16_t answer = opcda::mrYes;
    auto show = [&] {
      const QString text = QString::fromStdString(msg);
      QMessageBox::StandardButtons qt_buttons;
      if (buttons & opcda::mbYes) qt_buttons |= QMessageBox::Yes;
      if (buttons & opcda::mbNo) qt_buttons |= QMessageBox::No;
      if (buttons & opcda::mbOK) qt_buttons |= QMessageBox::Ok;
      if (buttons & opcda::mbCancel) qt_buttons |= QMessageBox::Cancel;
      // With no known button flag set, a lone Ok is used so the box can still be closed.
      if (qt_buttons == QMessageBox::NoButton) qt_buttons = QMessageBox::Ok;
      QMessageBox::Icon icon = QMessageBox::Information;
      if (type == opcda::TMsgDlgType::mtError) icon = QMessageBox::Critical;
      if (type == opcda::TMsgDlgType::mtWarning) icon = QMessageBox::Warning;
      if (type == opcda::TMsgDlgType::mtConfirmation) icon = QMessageBox::Question;
      if (type == opcda::TMsgDlgType::mtCustom) icon = QMessageBox::NoIcon;
      QMessageBox box(icon, "Quorvel", text, qt_buttons);
      // Yes, and any result not listed here, such as closing the box, gives mrYes; No gives 7, Ok
      // 1, Cancel 2.
      switch (box.exec()) {
        case QMessageBox::No:
          answer = 7;
          break;
        case QMessageBox::Ok:
          answer = 1;
          break;
        case QMessageBox::Cancel:
          answer = 2;
          break;
        default:
          answer = opcda::mrYes;
          break;
      }
    };
    // On the GUI thread, or before an application exists, the box runs directly. From another
    // thread, the blocking queued call waits until the box closes, so `answer`, captured by
    // reference, is set before it is returned.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
      show();
    else
      QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
    return answer;
  }
};

}  // namespace

OpcDaHooks Make_OpcDa_Hooks() {
  // Static, so the pointer handed to the server stays valid after this function returns.
  static QtMessagePresenter presenter;
  OpcDaHooks hooks;
  hooks.handle_switches = [](int argc, char** argv, int* exit_code) {
    opcda::DravelinSetMessagePresenter(&presenter);
    return opcda::DravelinStartup(argc, argv, "Lumqueth.OPCServer", "Quorvel", exit_code);
  };
  // The description argument is ignored; only the ProgID reaches the server.
  hooks.register_server = [](const std::string& prog_id, const std::string&) {
    opcda::DravelinRegister(prog_id);
  };
  hooks.unregister_server = [](const std::string& prog_id) { opcda::DravelinUnregister(prog_id); };
  hooks.shutdown_clients = [] { opcda::DravelinDropClients(); };
  hooks.finish = [] {
    opcda::DravelinFinish();
    // Cleared after finish so the server keeps no pointer to the presenter.
    opcda::DravelinSetMessagePresenter(nullptr);
  };
  return hooks;
}

}  // namespace dravelin
