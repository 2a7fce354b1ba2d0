#pragma once
// The application side of one simulated controlled station: its points, and the ASDUs it
// answers to interrogation, counter interrogation, read and single/double commands.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/date_time.h"
#include "tools/sim/ft12_secondary.h"

namespace orv::sim {

// Type identifiers used by the station.
constexpr int kM_SP_NA = 1;
constexpr int kM_DP_NA = 3;
constexpr int kM_BO_NA = 7;
constexpr int kM_ME_NA = 9;
constexpr int kM_ME_NB = 11;
constexpr int kM_ME_NC = 13;
constexpr int kM_IT_NA = 15;
constexpr int kM_SP_TB = 30;
constexpr int kM_DP_TB = 31;
constexpr int kM_BO_TB = 33;
constexpr int kM_ME_TD = 34;
constexpr int kM_ME_TE = 35;
constexpr int kM_ME_TF = 36;
constexpr int kM_IT_TB = 37;
constexpr int kC_SC_NA = 45;
constexpr int kC_DC_NA = 46;
constexpr int kC_IC_NA = 100;
constexpr int kC_CI_NA = 101;
constexpr int kC_RD_NA = 102;
constexpr int kC_CS_NA = 103;

// Causes of transmission.
constexpr int kCotPeriodic = 1;
constexpr int kCotSpontaneous = 3;
constexpr int kCotRequest = 5;
constexpr int kCotActivation = 6;
constexpr int kCotActCon = 7;
constexpr int kCotDeactivation = 8;
constexpr int kCotDeactCon = 9;
constexpr int kCotActTerm = 10;
constexpr int kCotReturnRemote = 11;
constexpr int kCotStationInterrogation = 20;
constexpr int kCotCounterGeneral = 37;
constexpr int kCotUnknownType = 44;
constexpr int kCotUnknownCause = 45;
constexpr int kCotUnknownCommonAddress = 46;
constexpr int kCotUnknownObjectAddress = 47;
constexpr uint8_t kCotNegative = 0x40;
constexpr uint8_t kCotTest = 0x80;

// Quality bits of SIQ/DIQ/QDS. Counters carry their own last byte: sequence number in bits
// 0..4, CY 0x20, CA 0x40, IV 0x80.
constexpr uint8_t kQualOv = 0x01;
constexpr uint8_t kQualBl = 0x10;
constexpr uint8_t kQualSb = 0x20;
constexpr uint8_t kQualNt = 0x40;
constexpr uint8_t kQualIv = 0x80;

enum class PointType { kSingle, kDouble, kNormalized, kScaled, kFloat, kCounter, kBits };

struct Point {
  PointType type = PointType::kSingle;
  uint32_t ioa = 0;
  // Single: 0/1; double: 0..3 (1 off, 2 on); normalized: -1..1; scaled: -32768..32767;
  // float; counter: 32-bit signed; bits: 32-bit pattern.
  double value = 0;
  uint8_t quality = 0;
  bool time_tag = false;  // spontaneous changes go out with a CP56Time2a
  int group = 0;          // interrogation group 1..16 (counters 1..4); 0: station only
};

struct CommandPoint {
  uint32_t ioa = 0;
  int type_id = 0;              // 45 or 46 to accept only that type; 0: either
  bool negative = false;        // confirm with cause 71
  bool require_select = false;  // an execute without a matching select is refused
  uint32_t linked_ioa = 0;      // indication that follows the command; 0: the point at ioa
};

// A command at ioa that must be selected before it executes and moves the indication at linked.
inline CommandPoint select_first_command(uint32_t ioa, uint32_t linked) {
  CommandPoint cp;
  cp.ioa = ioa;
  cp.require_select = true;
  cp.linked_ioa = linked;
  return cp;
}

struct CommandEvent {
  int type_id = 0;
  int common_address = 0;
  uint32_t ioa = 0;
  bool select = false;
  int value = 0;  // SCS or DCS
  int qualifier = 0;
  int cause = 0;  // cause of the command (6 activation, 8 deactivation)
  bool positive = false;
};

struct AsduSizes {
  int common_address = 1;  // 1 or 2
  int cot = 1;             // 1 or 2 (the second byte is the originator address)
  int ioa = 2;             // 1, 2 or 3
};

struct StationOptions {
  int common_address = 1;
  AsduSizes sizes;
  size_t max_asdu_length = 253;  // what one frame carries
  int response_class = 1;        // answers to interrogation, read and commands
  int spontaneous_class = 1;
  bool sequences = false;  // interrogation answers as SQ=1 runs where addresses follow on
  bool accept_unknown_commands = true;
};

struct QueuedAsdu {
  int data_class = 1;
  Bytes asdu;
};

struct ModelOutput {
  std::vector<QueuedAsdu> asdus;
  std::vector<CommandEvent> commands;
  bool malformed = false;  // an ASDU too short or too long for its type was ignored
};

// Seven bytes: milliseconds (second * 1000 + ms) little-endian, minute, hour, day, month,
// year % 100. A time that cannot be split gives zero bytes with the invalid bit.
Bytes encode_cp56(TDateTime local);

class StationModel {
 public:
  explicit StationModel(const StationOptions& opts);

  // Adds the point, or replaces the one with the same address.
  void add_point(const Point& p);
  void add_command(const CommandPoint& c);
  const Point* find_point(uint32_t ioa) const;
  const std::vector<Point>& points() const { return points_; }

  // False when no such point. A spontaneous change queues the point with cause 3.
  bool set_point(uint32_t ioa, double value, uint8_t quality, bool spontaneous, ModelOutput& out);
  // ioa 0: every command of the station.
  void set_command_negative(uint32_t ioa, bool negative);

  void handle_asdu(const Bytes& asdu, ModelOutput& out);

  const StationOptions& options() const { return opts_; }

 private:
  struct Selected {
    int type_id;
    int value;
  };

  size_t header_size() const;
  Bytes header(int type_id, int vsq, uint8_t cot, uint8_t originator) const;
  void put_ioa(Bytes& b, uint32_t ioa) const;
  void put_element(Bytes& b, const Point& p) const;
  Bytes mirror(const Bytes& asdu, int cause, bool negative) const;
  void send_points(const std::vector<const Point*>& pts, uint8_t cot, uint8_t originator,
                   int data_class, ModelOutput& out) const;
  void queue_change(const Point& p, int cause, ModelOutput& out) const;

  void interrogation(const Bytes& a, uint8_t cot, uint8_t orig, size_t body, ModelOutput& out);
  void counter_interrogation(const Bytes& a, uint8_t cot, uint8_t orig, size_t body,
                             ModelOutput& out);
  void read(const Bytes& a, uint8_t cot, uint8_t orig, size_t body, ModelOutput& out);
  void command(const Bytes& a, uint8_t cot, int ca, size_t body, ModelOutput& out);

  StationOptions opts_;
  std::vector<Point> points_;
  std::map<uint32_t, size_t> index_;
  std::map<uint32_t, CommandPoint> commands_;
  std::map<uint32_t, Selected> selected_;
  bool all_negative_ = false;
};

}  // namespace orv::sim
