// The suites run inside the program's application object on the offscreen platform (set here,
// so a test started by hand needs no environment).

#include <gtest/gtest.h>

#include <cstdlib>

#include "configurator/app/application.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  dravelin::Application app(argc, argv);
  return RUN_ALL_TESTS();
}
