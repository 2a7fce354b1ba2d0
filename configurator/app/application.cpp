#include "configurator/app/application.h"

#include <QLibraryInfo>
#include <exception>
#include <typeinfo>

#include "configurator/app/error_log.h"

namespace dravelin {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  // The program speaks Russian whatever the desktop's language: so do Qt's standard buttons
  // and dialogs.
  qt_translated_ = qt_ru_.load("qtbase_ru", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                   installTranslator(&qt_ru_);
}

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
