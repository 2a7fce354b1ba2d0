#pragma once
// The application object: every exception that leaves an event handler goes to the error
// log, and the window stays as it was.

#include <QApplication>

namespace dravelin {

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace dravelin
