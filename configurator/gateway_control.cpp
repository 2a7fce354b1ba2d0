/*
 * Runs the polling service from the window. start installs push hooks and a line pause that both
 * read the redundancy state, resets the push state, and starts the service without its web server.
 * It then starts the window's own web server. stop ends the web server before the service, and the
 * destructor stops a gateway still running.
 */
#include "configurator/gateway_control.h"

#include "configurator/web_handler.h"
#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "service/Tag_Push.h"
#include "service/u_daemon_core.h"

namespace dravelin {

Gateway::Gateway(const ReservState& reserv) : reserv_(reserv) {}

Gateway::~Gateway() {
  if (running_) stop();
}

void Gateway::start() {
  orv::Push_Hooks hooks;
  hooks.time_tag_window = true;
  hooks.paused = [this] { return standby_push_paused(reserv_); };
  hooks.change_line = change_line;
  orv::set_push_hooks(std::move(hooks));
  orv::set_line_pause({[this] { return standby_view(reserv_); }, standby_pause_ms});
  orv::reset_push_state();
  orv::Opros_Start_Options options;
  options.web_server = false;
  options.before_opc_ua = before_opc_ua;
  // Set before Start_Service, so a start that throws still counts as running and the destructor's
  // stop tears it down.
  running_ = true;
  Start_Service(options);
  if (UseWebServer.load()) {
    orv::HttpServerOptions o;
    o.bind_address = "0.0.0.0";
    o.port = Port_WebServ.load();
    web_ = std::make_unique<orv::HttpServer>(o);
    web_->set_handler(web_request);
    std::string error;
    // A web server that fails to start is dropped and its error text discarded, leaving web_port()
    // at 0.
    if (!web_->start(error)) web_.reset();
  }
}

void Gateway::stop() {
  if (web_) {
    web_->stop(orv::kStop_Web_Drain_Ms);
    web_.reset();
  }
  Stop_Service();
  running_ = false;
}

int Gateway::web_port() const {
  return web_ ? web_->port() : 0;
}

void ExecuteTU(int row, bool command) {
  if (!orv::tag_row_valid(row)) return;
  Send_TU_Command(row, command);
}

}  // namespace dravelin
