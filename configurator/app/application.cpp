#include "configurator/app/application.h"

#include <exception>
#include <typeinfo>

#include "configurator/app/error_log.h"

namespace dravelin {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    log_error(e.what(), demangled(typeid(e).name()));
  } catch (...) {
    log_error("unknown error", "unknown");
  }
  return false;
}

}  // namespace dravelin
