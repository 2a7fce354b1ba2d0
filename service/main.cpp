/*
 * Entry point: hands the arguments to Daemon_Main and returns its exit code.
 */
#include "service/u_daemon_core.h"

int main(int argc, char** argv) {
  return Daemon_Main(argc, argv);
}
