// Dravelin: the configurator and desktop gateway.

#include <QGuiApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdio>

#include "configurator/app/application.h"
#include "configurator/app/single_instance.h"
#include "configurator/main_window.h"
#include "configurator/opcda_wiring.h"
#include "engine/Arrays_and_varibles.h"

namespace {

constexpr const char* kAlreadyRunning = "Приложение уже запущено!";

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away (TCP station, HTTP client, the OPC UA server process) must not end the
  // program.
  std::signal(SIGPIPE, SIG_IGN);
  dravelin::Application app(argc, argv);

  dravelin::SingleInstance instance;
  if (!instance.acquire()) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    // Nobody would see a box on a screen-less platform.
    if (QGuiApplication::platformName() != "offscreen")
      QMessageBox::critical(nullptr, "Quorvel", kAlreadyRunning);
    return 1;
  }

  dravelin::OpcDaHooks opcda = dravelin::Make_OpcDa_Hooks();
  int exit_code = 0;
  if (opcda.handle_switches && opcda.handle_switches(argc, argv, &exit_code)) return exit_code;
  QApplication::setApplicationName("Quorvel");
  Program_Path = QCoreApplication::applicationDirPath().toStdString() + "/Dravelin";

  dravelin::MainWindow window;
  window.opcda = opcda;
  window.FormCreate();
  window.show();
  const int rc = app.exec();
  if (opcda.finish) opcda.finish();
  return rc;
}
