/*
 * Builds the application answers of one simulated controlled station. handle_asdu checks the
 * header and common address, then hands each request to the interrogation, counter interrogation,
 * read, clock sync or command handler. Each handler appends to a ModelOutput the mirrored request
 * with a new cause, any data ASDUs and a CommandEvent. put_element turns point values into element
 * bytes, and send_points packs runs of points into ASDUs. State shared by the handlers: points_
 * with index_ (ioa to position), commands_, selected_ for select-before-execute, and
 * all_negative_. The constructor clamps the sizes first, and every later length calculation relies
 * on that.
 */
#include "tools/sim/station_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/clock.h"

namespace orv::sim {

namespace {

// plain and tagged are the type ids without and with time tag; length is the element size after
// the IOA, value plus quality, as put_element writes it.
struct TypeInfo {
  int plain;
  int tagged;
  size_t length;
};

TypeInfo info(PointType t) {
  switch (t) {
    case PointType::kSingle:
      return {kM_SP_NA, kM_SP_TB, 1};
    case PointType::kDouble:
      return {kM_DP_NA, kM_DP_TB, 1};
    case PointType::kNormalized:
      return {kM_ME_NA, kM_ME_TD, 3};
    case PointType::kScaled:
      return {kM_ME_NB, kM_ME_TE, 3};
    case PointType::kFloat:
      return {kM_ME_NC, kM_ME_TF, 5};
    case PointType::kCounter:
      return {kM_IT_NA, kM_IT_TB, 5};
    case PointType::kBits:
      return {kM_BO_NA, kM_BO_TB, 5};
  }
  // Reached only for a PointType value outside its named members.
  return {kM_SP_NA, kM_SP_TB, 1};
}

constexpr size_t kCp56Length = 7;
// The VSQ count is seven bits; send_points uses the top bit 0x80 as SQ.
constexpr int kMaxVsqCount = 127;

// Rounded and clamped, without the undefined conversion of out-of-range values.
int64_t clamp_round(double v, int64_t lo, int64_t hi) {
  // Example: clamp_round(40000, -32768, 32767) gives 32767, and infinities clamp the same way
  // before llround sees them.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return std::llround(v);
}

// Writes the n low bytes only, so put_le(b, 0x012345, 2) appends 0x45 0x23 and drops 0x01;
// negative values cast to uint32_t keep their two's-complement low bytes.
void put_le(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_le(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// Keeps values beyond the float range from reaching the undefined narrowing conversion.
float to_float(double v) {
  if (std::isnan(v)) return NAN;
  if (v > FLT_MAX) return INFINITY;
  if (v < -FLT_MAX) return -INFINITY;
  return static_cast<float>(v);
}

}  // namespace

Bytes encode_cp56(TDateTime local) {
  DateTimeParts p;
  if (!TryDecodeDateTime(local, p)) return Bytes{0, 0, 0x80, 0, 0, 0, 0};
  // Example: 12 s 345 ms gives 12345 = 0x3039, sent as 0x39 0x30.
  const unsigned ms = static_cast<unsigned>(p.second * 1000 + p.msec);
  return Bytes{static_cast<uint8_t>(ms & 0xFF),   static_cast<uint8_t>(ms >> 8),
               static_cast<uint8_t>(p.minute),    static_cast<uint8_t>(p.hour),
               static_cast<uint8_t>(p.day),       static_cast<uint8_t>(p.month),
               static_cast<uint8_t>(p.year % 100)};
}

StationModel::StationModel(const StationOptions& opts) : opts_(opts) {
  opts_.sizes.common_address = std::clamp(opts_.sizes.common_address, 1, 2);
  opts_.sizes.cot = std::clamp(opts_.sizes.cot, 1, 2);
  opts_.sizes.ioa = std::clamp(opts_.sizes.ioa, 1, 3);
  // Room for at least one element of the longest kind with its time tag.
  const size_t least = header_size() + static_cast<size_t>(opts_.sizes.ioa) + 5 + kCp56Length;
  // With sizes 1/1/2 the header is 4 bytes and least is 4+2+5+7 = 18. This lower bound keeps the
  // subtractions in send_points from wrapping and makes each cap at least 1, so its loop always
  // advances.
  opts_.max_asdu_length = std::clamp(opts_.max_asdu_length, least, max_user_data(0));
  // Any class but 2 becomes 1.
  if (opts_.response_class != 2) opts_.response_class = 1;
  if (opts_.spontaneous_class != 2) opts_.spontaneous_class = 1;
}

// A replaced point keeps its slot, so interrogation answers keep the order in which points were
// first added.
void StationModel::add_point(const Point& p) {
  auto it = index_.find(p.ioa);
  if (it != index_.end()) {
    points_[it->second] = p;
    return;
  }
  index_[p.ioa] = points_.size();
  points_.push_back(p);
}

void StationModel::add_command(const CommandPoint& c) {
  commands_[c.ioa] = c;
}

// The pointer aims into points_ and is invalidated when a later add_point grows the vector.
const Point* StationModel::find_point(uint32_t ioa) const {
  auto it = index_.find(ioa);
  return it == index_.end() ? nullptr : &points_[it->second];
}

// The value is stored as given; clamping happens only when it is encoded.
bool StationModel::set_point(uint32_t ioa, double value, uint8_t quality, bool spontaneous,
                             ModelOutput& out) {
  auto it = index_.find(ioa);
  if (it == index_.end()) return false;
  Point& p = points_[it->second];
  p.value = value;
  p.quality = quality;
  if (spontaneous) queue_change(p, kCotSpontaneous, out);
  return true;
}

// ioa 0 only sets a station-wide flag, and clearing it leaves the per-command flags as they were.
void StationModel::set_command_negative(uint32_t ioa, bool negative) {
  if (ioa == 0) {
    all_negative_ = negative;
    return;
  }
  auto it = commands_.find(ioa);
  // Creating the entry makes this ioa a known command, so command() no longer refuses it with
  // cause 47 when unknown commands are not accepted.
  if (it == commands_.end()) {
    CommandPoint c;
    c.ioa = ioa;
    it = commands_.emplace(ioa, c).first;
  }
  it->second.negative = negative;
}

// Type id, VSQ, cause bytes, common address: for example 1+1+2+2 = 6 with two-byte cause and
// common address.
size_t StationModel::header_size() const {
  return 2 + static_cast<size_t>(opts_.sizes.cot) + static_cast<size_t>(opts_.sizes.common_address);
}

// The common address comes from the options, not from the request being answered.
Bytes StationModel::header(int type_id, int vsq, uint8_t cot, uint8_t originator) const {
  Bytes b{static_cast<uint8_t>(type_id), static_cast<uint8_t>(vsq), cot};
  if (opts_.sizes.cot == 2) b.push_back(originator);
  put_le(b, static_cast<uint32_t>(opts_.common_address), opts_.sizes.common_address);
  return b;
}

void StationModel::put_ioa(Bytes& b, uint32_t ioa) const {
  put_le(b, ioa, opts_.sizes.ioa);
}

void StationModel::put_element(Bytes& b, const Point& p) const {
  const uint8_t q = p.quality;
  switch (p.type) {
    case PointType::kSingle:
      // Only the upper quality nibble is kept; any nonzero value is ON.
      b.push_back(static_cast<uint8_t>((p.value != 0 ? 1 : 0) | (q & 0xF0)));
      break;
    case PointType::kDouble:
      b.push_back(static_cast<uint8_t>((clamp_round(p.value, 0, 3) & 3) | (q & 0xF0)));
      break;
    case PointType::kNormalized:
      // Example: 0.5 gives 16384 (0x00 0x40); 1.0 gives 32768 and clamps to 32767.
      put_le(b, static_cast<uint32_t>(clamp_round(p.value * 32768.0, -32768, 32767)), 2);
      b.push_back(q & 0xF1);
      break;
    case PointType::kScaled:
      put_le(b, static_cast<uint32_t>(clamp_round(p.value, -32768, 32767)), 2);
      b.push_back(q & 0xF1);
      break;
    case PointType::kFloat: {
      const float f = to_float(p.value);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      put_le(b, bits, 4);
      b.push_back(q & 0xF1);
      break;
    }
    case PointType::kCounter:
      // Counters send their quality byte whole: the sequence number, CY, CA and IV.
      put_le(b, static_cast<uint32_t>(clamp_round(p.value, INT32_MIN, INT32_MAX)), 4);
      b.push_back(q);
      break;
    case PointType::kBits:
      // The range spans both signed and unsigned 32-bit values, so either form of a pattern keeps
      // its bits.
      put_le(b, static_cast<uint32_t>(clamp_round(p.value, INT32_MIN, UINT32_MAX)), 4);
      b.push_back(q & 0xF1);
      break;
  }
}

// Keeps the test bit and sets P/N and the cause; every other byte, originator included, stays as
// the request had it. Needs at least three bytes, which the header check in handle_asdu ensures.
Bytes StationModel::mirror(const Bytes& asdu, int cause, bool negative) const {
  Bytes b = asdu;
  b[2] = static_cast<uint8_t>((asdu[2] & kCotTest) | (negative ? kCotNegative : 0) | cause);
  return b;
}

// Always uses the plain type ids. Groups only neighbours in pts order, so a type change starts a
// new ASDU.
void StationModel::send_points(const std::vector<const Point*>& pts, uint8_t cot,
                               uint8_t originator, int data_class, ModelOutput& out) const {
  const size_t hdr = header_size();
  const size_t ioa_len = static_cast<size_t>(opts_.sizes.ioa);
  size_t i = 0;
  while (i < pts.size()) {
    const TypeInfo ti = info(pts[i]->type);
    size_t end = i + 1;
    if (opts_.sequences) {
      // With SQ a run also needs each IOA to be one more than the last; one IOA then heads the
      // run.
      while (end < pts.size() && pts[end]->type == pts[i]->type &&
             pts[end]->ioa == pts[end - 1]->ioa + 1)
        ++end;
      const size_t cap =
          std::min<size_t>(kMaxVsqCount, (opts_.max_asdu_length - hdr - ioa_len) / ti.length);
      const size_t n = std::min(cap, end - i);
      Bytes b = header(ti.plain, static_cast<int>(0x80 | n), cot, originator);
      put_ioa(b, pts[i]->ioa);
      for (size_t k = i; k < i + n; ++k) put_element(b, *pts[k]);
      out.asdus.push_back({data_class, std::move(b)});
      i += n;
    } else {
      while (end < pts.size() && pts[end]->type == pts[i]->type) ++end;
      const size_t cap =
          std::min<size_t>(kMaxVsqCount, (opts_.max_asdu_length - hdr) / (ioa_len + ti.length));
      const size_t n = std::min(cap, end - i);
      Bytes b = header(ti.plain, static_cast<int>(n), cot, originator);
      for (size_t k = i; k < i + n; ++k) {
        put_ioa(b, pts[k]->ioa);
        put_element(b, *pts[k]);
      }
      out.asdus.push_back({data_class, std::move(b)});
      i += n;
    }
  }
}

// Always one element with originator 0, sent in the spontaneous class even for cause 11. The time
// tag is read from Now() when the change is queued.
void StationModel::queue_change(const Point& p, int cause, ModelOutput& out) const {
  const TypeInfo ti = info(p.type);
  Bytes b = header(p.time_tag ? ti.tagged : ti.plain, 1, static_cast<uint8_t>(cause), 0);
  put_ioa(b, p.ioa);
  put_element(b, p);
  if (p.time_tag) {
    const Bytes t = encode_cp56(Now());
    b.insert(b.end(), t.begin(), t.end());
  }
  out.asdus.push_back({opts_.spontaneous_class, std::move(b)});
}

void StationModel::handle_asdu(const Bytes& a, ModelOutput& out) {
  const size_t hdr = header_size();
  // Only the header length is checked here; each handler checks its own body length.
  if (a.size() < hdr) {
    out.malformed = true;
    return;
  }
  const int type_id = a[0];
  const uint8_t cot = a[2];
  const uint8_t orig = opts_.sizes.cot == 2 ? a[3] : 0;
  const int ca = static_cast<int>(get_le(a, 2 + opts_.sizes.cot, opts_.sizes.common_address));
  // The all-ones common address is a broadcast and is accepted next to the station's own.
  const int broadcast = opts_.sizes.common_address == 2 ? 0xFFFF : 0xFF;
  const size_t body = a.size() - hdr;
  const int rc = opts_.response_class;

  // A foreign common address is answered with cause 46 and negative, whatever the type.
  if (ca != opts_.common_address && ca != broadcast) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownCommonAddress, true)});
    return;
  }
  switch (type_id) {
    case kC_IC_NA:
      interrogation(a, cot, orig, body, out);
      return;
    case kC_CI_NA:
      counter_interrogation(a, cot, orig, body, out);
      return;
    case kC_RD_NA:
      read(a, cot, orig, body, out);
      return;
    case kC_SC_NA:
    case kC_DC_NA:
      command(a, cot, ca, body, out);
      return;
    case kC_CS_NA:
      // Clock sync is only confirmed or refused; no clock is set.
      if (body != static_cast<size_t>(opts_.sizes.ioa) + kCp56Length) {
        out.malformed = true;
        return;
      }
      out.asdus.push_back({rc, (cot & 0x3F) == kCotActivation ? mirror(a, kCotActCon, false)
                                                              : mirror(a, kCotUnknownCause, true)});
      return;
    default:
      out.asdus.push_back({rc, mirror(a, kCotUnknownType, true)});
      return;
  }
}

// Order of answers: ActCon, then the data with cause equal to the QOI, then ActTerm. Counters are
// left out, and points of group 0 only answer QOI 20. Example: QOI 23 picks group 3. ActCon and
// ActTerm still go out when nothing matches.
void StationModel::interrogation(const Bytes& a, uint8_t cot, uint8_t orig, size_t body,
                                 ModelOutput& out) {
  const size_t ioa_len = static_cast<size_t>(opts_.sizes.ioa);
  if (body != ioa_len + 1) {
    out.malformed = true;
    return;
  }
  const int rc = opts_.response_class;
  const int cause = cot & 0x3F;
  const int qoi = a[a.size() - 1];
  if (cause == kCotDeactivation) {
    out.asdus.push_back({rc, mirror(a, kCotDeactCon, false)});
    return;
  }
  if (cause != kCotActivation) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownCause, true)});
    return;
  }
  // Accepts QOI 20 to 36: the station and groups 1 to 16.
  if (qoi < kCotStationInterrogation || qoi > kCotStationInterrogation + 16) {
    out.asdus.push_back({rc, mirror(a, kCotActCon, true)});
    return;
  }
  out.asdus.push_back({rc, mirror(a, kCotActCon, false)});
  std::vector<const Point*> pts;
  for (const Point& p : points_) {
    if (p.type == PointType::kCounter) continue;
    if (qoi == kCotStationInterrogation || p.group == qoi - kCotStationInterrogation)
      pts.push_back(&p);
  }
  send_points(pts, static_cast<uint8_t>((cot & kCotTest) | qoi), orig, rc, out);
  out.asdus.push_back({rc, mirror(a, kCotActTerm, false)});
}

// Request 1 to 4 selects a counter group and 5 all counters. With freeze bits set the counters are
// frozen and no data goes out, only ActCon and ActTerm.
void StationModel::counter_interrogation(const Bytes& a, uint8_t cot, uint8_t orig, size_t body,
                                         ModelOutput& out) {
  const size_t ioa_len = static_cast<size_t>(opts_.sizes.ioa);
  if (body != ioa_len + 1) {
    out.malformed = true;
    return;
  }
  const int rc = opts_.response_class;
  const int cause = cot & 0x3F;
  const int qcc = a[a.size() - 1];
  const int request = qcc & 0x3F;
  const int freeze = qcc >> 6;
  if (cause == kCotDeactivation) {
    out.asdus.push_back({rc, mirror(a, kCotDeactCon, false)});
    return;
  }
  if (cause != kCotActivation) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownCause, true)});
    return;
  }
  if (request < 1 || request > 5) {
    out.asdus.push_back({rc, mirror(a, kCotActCon, true)});
    return;
  }
  out.asdus.push_back({rc, mirror(a, kCotActCon, false)});
  std::vector<const Point*> pts;
  for (Point& p : points_) {
    if (p.type != PointType::kCounter || (request != 5 && p.group != request)) continue;
    // A freeze wraps the five-bit sequence number and keeps the upper three bits: quality 0x3F
    // becomes 0x20. Freeze values 2 and 3 also zero the count.
    if (freeze != 0) {
      // A freeze starts a new reading: next sequence number; reset clears the count.
      p.quality = static_cast<uint8_t>((p.quality & 0xE0) | ((p.quality + 1) & 0x1F));
      if (freeze >= 2) p.value = 0;
    } else {
      pts.push_back(&p);
    }
  }
  // Example: request 2 gives cause 39, and 5 gives 37.
  const int data_cause = request == 5 ? kCotCounterGeneral : kCotCounterGeneral + request;
  send_points(pts, static_cast<uint8_t>((cot & kCotTest) | data_cause), orig, rc, out);
  out.asdus.push_back({rc, mirror(a, kCotActTerm, false)});
}

// The body is the IOA alone. A read gets no ActCon, only the point with cause 5 or a negative
// mirror with cause 47.
void StationModel::read(const Bytes& a, uint8_t cot, uint8_t orig, size_t body, ModelOutput& out) {
  if (body != static_cast<size_t>(opts_.sizes.ioa)) {
    out.malformed = true;
    return;
  }
  const int rc = opts_.response_class;
  if ((cot & 0x3F) != kCotRequest) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownCause, true)});
    return;
  }
  const Point* p = find_point(get_le(a, header_size(), opts_.sizes.ioa));
  if (p == nullptr) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownObjectAddress, true)});
    return;
  }
  send_points({p}, static_cast<uint8_t>((cot & kCotTest) | kCotRequest), orig, rc, out);
}

// Checks run in this order: body length, cause, unknown address, deactivation, negative, then
// select or execute. Every request past the length check is logged as a CommandEvent.
void StationModel::command(const Bytes& a, uint8_t cot, int ca, size_t body, ModelOutput& out) {
  if (body != static_cast<size_t>(opts_.sizes.ioa) + 1) {
    out.malformed = true;
    return;
  }
  const int rc = opts_.response_class;
  const int type_id = a[0];
  const uint8_t co = a[a.size() - 1];
  CommandEvent ev;
  ev.type_id = type_id;
  ev.common_address = ca;
  ev.ioa = get_le(a, header_size(), opts_.sizes.ioa);
  ev.select = (co & 0x80) != 0;
  ev.value = type_id == kC_SC_NA ? (co & 1) : (co & 3);
  ev.qualifier = (co >> 2) & 0x1F;
  ev.cause = cot & 0x3F;

  auto it = commands_.find(ev.ioa);
  const CommandPoint* cp = it == commands_.end() ? nullptr : &it->second;
  if (ev.cause != kCotActivation && ev.cause != kCotDeactivation) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownCause, true)});
    out.commands.push_back(ev);
    return;
  }
  if (cp == nullptr && !opts_.accept_unknown_commands) {
    out.asdus.push_back({rc, mirror(a, kCotUnknownObjectAddress, true)});
    out.commands.push_back(ev);
    return;
  }
  if (ev.cause == kCotDeactivation) {
    selected_.erase(ev.ioa);
    out.asdus.push_back({rc, mirror(a, kCotDeactCon, false)});
    ev.positive = true;
    out.commands.push_back(ev);
    return;
  }
  // DCS values 0 and 3 are not permitted and are always refused.
  bool negative = all_negative_ || (type_id == kC_DC_NA && (ev.value == 0 || ev.value == 3));
  if (cp != nullptr) negative = negative || cp->negative || (cp->type_id && cp->type_id != type_id);

  // A select stores type and value even when require_select is off. A refused select clears any
  // earlier one.
  if (ev.select) {
    if (negative) {
      selected_.erase(ev.ioa);
    } else {
      selected_[ev.ioa] = {type_id, ev.value};
    }
    out.asdus.push_back({rc, mirror(a, kCotActCon, negative)});
  } else {
    // Only commands with require_select look at the selection. The execute must match the type and
    // value of the select.
    if (!negative && cp != nullptr && cp->require_select) {
      auto s = selected_.find(ev.ioa);
      negative =
          s == selected_.end() || s->second.type_id != type_id || s->second.value != ev.value;
    }
    // Any execute, refused or not, uses up the selection.
    selected_.erase(ev.ioa);
    out.asdus.push_back({rc, mirror(a, kCotActCon, negative)});
    if (!negative) {
      out.asdus.push_back({rc, mirror(a, kCotActTerm, false)});
      // A positive execute also sends ActTerm and moves the linked indication, or the point at the
      // command's own IOA.
      const uint32_t target = cp != nullptr && cp->linked_ioa != 0 ? cp->linked_ioa : ev.ioa;
      auto pi = index_.find(target);
      if (pi != index_.end()) {
        Point& p = points_[pi->second];
        const bool on = type_id == kC_SC_NA ? ev.value == 1 : ev.value == 2;
        // Only single and double points follow a command. A double goes to 2 (on) or 1 (off), then
        // the change is queued with cause 11.
        if (p.type == PointType::kSingle || p.type == PointType::kDouble) {
          if (p.type == PointType::kSingle) {
            p.value = on ? 1 : 0;
          } else {
            p.value = on ? 2 : 1;
          }
          queue_change(p, kCotReturnRemote, out);
        }
      }
    }
  }
  ev.positive = !negative;
  out.commands.push_back(ev);
}

}  // namespace orv::sim
