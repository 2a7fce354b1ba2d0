// Runs simulated controlled stations on a pty or a TCP port until SIGINT or SIGTERM, with a few
// points per station whose values move, and prints one line per command received.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/line_server.h"

namespace {

// Set by the signal handler; the main loop checks it every 50 ms and then stops the server.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

void usage() {
  std::fputs(
      "usage: orv_station_sim (--tcp HOST:PORT | --pty) [options]\n"
      "  --station LA[:CA]   serve link address LA (common address CA, default LA); repeatable,\n"
      "                      default one station 1\n"
      "  --link-size N       link address bytes 0/1/2 (default 1)\n"
      "  --ca-size N         common address bytes 1/2 (default 1)\n"
      "  --cot-size N        cause of transmission bytes 1/2 (default 1)\n"
      "  --ioa-size N        object address bytes 1/2/3 (default 2)\n"
      "  --single-char       answer ACK and \"no data\" with 0xE5\n"
      "  --sequences         interrogation answers as sequences (SQ=1)\n"
      "  --negative          confirm every command negatively\n"
      "  --endless-class1    class 1 data never runs out (every answer carries ACD)\n"
      "  --flush-on-reset    a reset of the link throws the queued events away\n"
      "  --fault F           spoil every answer: checksum, half (half frames) or address\n"
      "                      (another link address)\n"
      "  --period MS         value change period (default 1000)\n"
      "  --static            values do not change\n"
      "Points per station: single 1..8, double 101..102, float 201..204, counters 301..302.\n"
      "A command to the address of a single or double point switches it.\n",
      stderr);
}

// Accepts only a whole decimal string; the ±1e9 bound keeps the cast to int from overflowing.
bool parse_int(const char* s, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < -1000000000L || v > 1000000000L) return false;
  out = static_cast<int>(v);
  return true;
}

// Any type other than kC_SC_NA is printed as C_DC_NA.
const char* command_name(int type_id) {
  return type_id == orv::sim::kC_SC_NA ? "C_SC_NA" : "C_DC_NA";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv::sim;
  LineOptions line;
  bool have_transport = false;
  std::vector<std::pair<int, int>> stations;
  AsduSizes sizes;
  bool single_char = false;
  bool sequences = false;
  bool negative = false;
  bool endless_class1 = false;
  bool flush_on_reset = false;
  AnswerFault fault = AnswerFault::kNone;
  bool moving = true;
  int period_ms = 1000;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument as a number or exits with status 2 when it is missing or not a
    // whole decimal in range.
    auto value = [&](int& out) {
      if (i + 1 >= argc || !parse_int(argv[i + 1], out)) {
        std::fprintf(stderr, "orv_station_sim: %s needs a number\n", a.c_str());
        std::exit(2);
      }
      ++i;
    };
    // Without a following argument --tcp drops to the final branch, which prints usage and exits
    // with 2.
    if (a == "--tcp" && i + 1 < argc) {
      const std::string hp = argv[++i];
      // The port follows the last colon, so the host part may itself hold colons or be empty.
      const auto colon = hp.rfind(':');
      int port = -1;
      if (colon == std::string::npos || !parse_int(hp.c_str() + colon + 1, port) || port < 0 ||
          port > 65535) {
        std::fprintf(stderr, "orv_station_sim: bad --tcp %s\n", hp.c_str());
        return 2;
      }
      line.transport = Transport::kTcp;
      line.host = hp.substr(0, colon);
      line.port = port;
      have_transport = true;
    } else if (a == "--pty") {
      line.transport = Transport::kPty;
      have_transport = true;
    } else if (a == "--station" && i + 1 < argc) {
      const std::string s = argv[++i];
      const auto colon = s.find(':');
      int la = 0;
      // Stays -1 when no :CA is given, and is passed on as the station's common address.
      int ca = -1;
      if (!parse_int(s.substr(0, colon).c_str(), la) ||
          (colon != std::string::npos && !parse_int(s.c_str() + colon + 1, ca))) {
        std::fprintf(stderr, "orv_station_sim: bad --station %s\n", s.c_str());
        return 2;
      }
      stations.emplace_back(la, ca);
    } else if (a == "--link-size") {
      value(line.link_address_size);
    } else if (a == "--ca-size") {
      value(sizes.common_address);
    } else if (a == "--cot-size") {
      value(sizes.cot);
    } else if (a == "--ioa-size") {
      value(sizes.ioa);
    } else if (a == "--single-char") {
      single_char = true;
    } else if (a == "--sequences") {
      sequences = true;
    } else if (a == "--negative") {
      negative = true;
    } else if (a == "--endless-class1") {
      endless_class1 = true;
    } else if (a == "--flush-on-reset") {
      flush_on_reset = true;
    } else if (a == "--fault" && i + 1 < argc) {
      const std::string f = argv[++i];
      if (f == "checksum") {
        fault = AnswerFault::kBadChecksum;
      } else if (f == "half") {
        fault = AnswerFault::kHalfFrames;
      } else if (f == "address") {
        fault = AnswerFault::kWrongLinkAddress;
      } else {
        std::fprintf(stderr, "orv_station_sim: bad --fault %s\n", f.c_str());
        return 2;
      }
    } else if (a == "--period") {
      value(period_ms);
      // Periods below 10 ms are raised to 10.
      if (period_ms < 10) period_ms = 10;
    } else if (a == "--static") {
      moving = false;
    } else {
      usage();
      // Unknown options, and --help or -h, print usage; only the help options exit with 0.
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (!have_transport) {
    usage();
    return 2;
  }
  // With no --station, one station with link address 1 and no common address given.
  if (stations.empty()) stations.emplace_back(1, -1);

  try {
    LineServer server(line);
    for (const auto& [la, ca] : stations) {
      // Each station starts from the demo configuration for its link address, then takes the
      // command-line settings.
      StationConfig cfg = demo_station_config(la);
      cfg.common_address = ca;
      cfg.sizes = sizes;
      cfg.sequences = sequences;
      cfg.link.single_char_ack = single_char;
      cfg.link.single_char_nodata = single_char;
      cfg.link.flush_on_reset = flush_on_reset;
      cfg.endless_class1 = endless_class1;
      if (!server.add_station(cfg)) {
        std::fprintf(stderr,
                     "orv_station_sim: station %d refused (address taken or out of range)\n", la);
        return 2;
      }
    }
    if (negative) server.set_command_negative(-1, 0, true);
    server.set_answer_fault(fault);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a closed peer then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    server.start();
    if (line.transport == Transport::kPty) {
      std::printf("pty=%s\n", server.pty_path().c_str());
    } else {
      std::printf("tcp=%s:%d\n", line.host.c_str(), server.tcp_port());
    }
    // Flushed so a reader on a pipe gets the address line at once.
    std::fflush(stdout);

    uint64_t printed = 0;
    long tick = 0;
    int since_change = 0;
    while (g_stop == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // printed holds the highest sequence number shown, so each command is printed once across
      // polls.
      for (const CommandRecord& c : server.commands()) {
        if (c.seq <= printed) continue;
        printed = c.seq;
        std::printf("command station=%d ca=%d ioa=%u %s %s value=%d qu=%d cause=%d %s\n",
                    c.link_address, c.common_address, c.ioa, command_name(c.type_id),
                    c.select ? "select" : "execute", c.value, c.qualifier, c.cause,
                    c.positive ? "positive" : "negative");
        std::fflush(stdout);
      }
      // since_change counts 50 ms sleeps, so values change after the first multiple of 50 ms at or
      // above the period: 75 ms gives 100 ms; time spent working is not counted.
      since_change += 50;
      if (!moving || since_change < period_ms) continue;
      since_change = 0;
      ++tick;
      for (const auto& st : stations) {
        const int la = st.first;
        for (uint32_t k = 1; k <= 4; ++k) {
          // Floats 201 to 204 move around 10 × k by at most 2 and are rounded to two decimals; at
          // tick 1, k = 1 gives 10 + 2 sin(1.1), about 11.78.
          const double v = 10.0 * k + 2.0 * std::sin(static_cast<double>(tick) / 10.0 + k);
          server.set_point(la, 200 + k, std::round(v * 100.0) / 100.0, 0, true);
        }
        orv::sim::Point p;
        for (uint32_t k = 301; k <= 302; ++k) {
          // Counters 301 and 302 rise by one per change and keep their quality.
          if (server.get_point(la, k, p)) server.set_point(la, k, p.value + 1, p.quality, false);
        }
        // Single point 8 flips every tenth change, every 10 s at the default period.
        if (tick % 10 == 0 && server.get_point(la, 8, p))
          server.set_point(la, 8, p.value != 0 ? 0 : 1, 0, true);
      }
    }
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv_station_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
