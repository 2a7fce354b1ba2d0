// Test tool: the configurator's window in the folder of this program file, polling started at
// once, messages dropped. The tests of the main/standby pair run two of these.

#include <sys/prctl.h>

#include <QCoreApplication>
#include <csignal>

#include "configurator/app/application.h"
#include "configurator/main_window.h"
#include "engine/Arrays_and_varibles.h"

int main(int argc, char** argv) {
  // Ends with the test that started it, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);
  dravelin::Application app(argc, argv);
  Program_Path = QCoreApplication::applicationDirPath().toStdString() + "/Dravelin";
  dravelin::MainWindow window;
  window.prompts.message = [](const QString&) {};
  window.FormCreate();
  window.Button1Click();
  return window.polling_on() ? app.exec() : 1;
}
