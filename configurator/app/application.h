#pragma once
// The application object: Qt's own dialogs and buttons in Russian, and every exception that
// leaves an event handler goes to the error log, the window staying as it was.

#include <QApplication>
#include <QTranslator>

namespace dravelin {

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  // Whether Qt's Russian texts were found (the package with Qt's translations).
  bool qt_translated() const { return qt_translated_; }

 private:
  QTranslator qt_ru_;
  bool qt_translated_ = false;
};

}  // namespace dravelin
