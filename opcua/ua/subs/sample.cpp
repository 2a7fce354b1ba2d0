/*
 * Packs a DataValue into a compact Sample, keeping numbers, booleans, times and status codes
 * inline as 64 raw bits and anything else behind a shared Variant, and writes it back in DataValue
 * binary form. ChangeFilter::passes compares the last queued Sample with a new one to decide
 * whether to report it, and decode_filter builds that filter from a request, returning an item
 * status when it rejects one. SampleQueue is a ring buffer that grows on demand up to the item's
 * capacity; when full, it drops the oldest sample or replaces the newest, and can flag the loss
 * with overflow bits.
 */
#include "opcua/ua/subs/sample.h"

#include <bit>
#include <cmath>
#include <type_traits>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"

namespace orv::ua::subs {
namespace {

// Scalars held inline: numbers, booleans, times and status codes.
bool inline_bits(const Value& v, uint64_t& bits) {
  return std::visit(
      [&bits](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          bits = x ? 1 : 0;
          return true;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          // Signed integers are sign-extended, so an Int16 of -2 is stored as 0xFFFFFFFFFFFFFFFE;
          // encode truncates this back to 0xFFFE, and number() reads it as int64_t to recover -2.
          bits = static_cast<uint64_t>(static_cast<int64_t>(x));
          return true;
        } else if constexpr (std::is_integral_v<T>) {
          bits = static_cast<uint64_t>(x);
          return true;
        } else if constexpr (std::is_same_v<T, float>) {
          // Only the 32-bit pattern is kept, in the low bits, matching the u32 that encode writes
          // and the bit_cast back in number().
          bits = std::bit_cast<uint32_t>(x);
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          bits = std::bit_cast<uint64_t>(x);
          return true;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          bits = static_cast<uint64_t>(x.ticks);
          return true;
        } else if constexpr (std::is_same_v<T, StatusCode>) {
          bits = x.code;
          return true;
        } else {
          // Returning false makes from() box the value instead.
          return false;
        }
      },
      v);
}

// The encoding is the shortest way to compare two values of any kind.
std::string encoded(const Variant& v) {
  std::string out;
  Encoder e(out);
  e.variant(v);
  return out;
}

}  // namespace

Sample Sample::from(const DataValue& v) {
  Sample s;
  if (v.has_value) {
    s.mask |= kValue;
    // A null value keeps kValue set but has no box and type Null, so encode writes just the type
    // byte.
    if (!v.value.is_array && inline_bits(v.value.scalar, s.bits)) {
      s.type = type_of(v.value.scalar);
    } else if (!v.value.is_null()) {
      s.boxed = std::make_shared<const Variant>(v.value);
    }
  }
  if (v.has_status) {
    s.mask |= kStatus;
    s.status = v.status;
  }
  if (v.has_source_time) {
    s.mask |= kSource;
    s.source = v.source_time.ticks;
    // Zero picoseconds are neither flagged nor encoded.
    if (v.source_picoseconds != 0) {
      s.mask |= kSourcePico;
      s.source_pico = v.source_picoseconds;
    }
  }
  if (v.has_server_time) {
    s.mask |= kServer;
    s.server = v.server_time.ticks;
    if (v.server_picoseconds != 0) {
      s.mask |= kServerPico;
      s.server_pico = v.server_picoseconds;
    }
  }
  return s;
}

void Sample::encode(Encoder& e) const {
  // A status of Good is left out even when it was given.
  uint8_t m = mask;
  // The status defaults to 0, so a Good status is written the same way as an absent one.
  if (status == 0) m &= static_cast<uint8_t>(~kStatus);
  e.u8(m);
  if (m & kValue) {
    if (boxed) {
      e.variant(*boxed);
    } else {
      e.u8(static_cast<uint8_t>(type));
      switch (type) {
        case BuiltinType::Boolean:
        case BuiltinType::SByte:
        case BuiltinType::Byte:
          e.u8(static_cast<uint8_t>(bits));
          break;
        case BuiltinType::Int16:
        case BuiltinType::UInt16:
          e.u16(static_cast<uint16_t>(bits));
          break;
        case BuiltinType::Int32:
        case BuiltinType::UInt32:
        case BuiltinType::Float:
        case BuiltinType::StatusCode:
          e.u32(static_cast<uint32_t>(bits));
          break;
        case BuiltinType::Int64:
        case BuiltinType::UInt64:
        case BuiltinType::Double:
        case BuiltinType::DateTime:
          e.u64(bits);
          break;
        default:  // null
          break;
      }
    }
  }
  if (m & kStatus) e.u32(status);
  if (m & kSource) e.i64(source);
  if (m & kSourcePico) e.u16(source_pico);
  if (m & kServer) e.i64(server);
  if (m & kServerPico) e.u16(server_pico);
}

bool Sample::same_value(const Sample& o) const {
  if (has_value() != o.has_value()) return false;
  // Inline values match only on the same type and bits: Int32 5 differs from Int64 5, and +0.0
  // differs from -0.0.
  if (!boxed && !o.boxed) return type == o.type && bits == o.bits;
  if (!boxed || !o.boxed) return false;
  // Identical pointers skip encoding; otherwise the encoded bytes are compared.
  return boxed == o.boxed || encoded(*boxed) == encoded(*o.boxed);
}

std::optional<double> Sample::number() const {
  if (!has_value() || boxed) return std::nullopt;
  switch (type) {
    case BuiltinType::SByte:
    case BuiltinType::Int16:
    case BuiltinType::Int32:
    case BuiltinType::Int64:
      return static_cast<double>(static_cast<int64_t>(bits));
    case BuiltinType::Byte:
    case BuiltinType::UInt16:
    case BuiltinType::UInt32:
    case BuiltinType::UInt64:
      return static_cast<double>(bits);
    case BuiltinType::Float:
      // Boolean, DateTime and StatusCode fall to default and yield no number, so a deadband
      // ignores them.
      return std::bit_cast<float>(static_cast<uint32_t>(bits));
    case BuiltinType::Double:
      return std::bit_cast<double>(bits);
    default:
      return std::nullopt;
  }
}

bool ChangeFilter::passes(const Sample& last, const Sample& next) const {
  // A status change is always reported, whatever the trigger.
  if (last.status != next.status) return true;
  if (trigger == Trigger::Status) return false;
  // Timestamps count only with this trigger: a change in source presence, ticks or picoseconds is
  // reported.
  if (trigger == Trigger::StatusValueTimestamp &&
      ((last.mask & Sample::kSource) != (next.mask & Sample::kSource) ||
       last.source != next.source || last.source_pico != next.source_pico)) {
    return true;
  }
  if (deadband == Deadband::Absolute) {
    const auto a = last.number();
    const auto b = next.number();
    if (a && b) {
      // A NaN on exactly one side is reported; NaN on both is not. Example: last 10, next 10.5 and
      // deadband 0.5 gives 0.5 > 0.5, so the value is not reported.
      if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) != std::isnan(*b);
      return std::fabs(*b - *a) > deadband_value;
    }
  }
  // Non-numeric values, or filters without an absolute deadband, are compared exactly.
  return !last.same_value(next);
}

uint32_t decode_filter(const ExtensionObject& filter, bool value_attribute, ChangeFilter& out) {
  out = ChangeFilter{};
  // An empty ExtensionObject means no filter, so the defaults stay: StatusValue and no deadband.
  if (filter.type_id.is_null() && filter.encoding == 0) return status::Good;
  const NodeId& t = filter.type_id;
  if (t.ns != 0 || t.kind != NodeId::Kind::Numeric) return status::BadMonitoredItemFilterInvalid;
  if (t.numeric == id::EventFilter) return status::BadFilterNotAllowed;
  if (t.numeric == id::AggregateFilter) return status::BadMonitoredItemFilterUnsupported;
  if (t.numeric != id::DataChangeFilter || filter.encoding != 1) {
    return status::BadMonitoredItemFilterInvalid;
  }
  // A data change filter applies only to the Value attribute.
  if (!value_attribute) return status::BadFilterNotAllowed;
  uint32_t trigger = 0, deadband = 0;
  double value = 0;
  try {
    Decoder d(filter.body);
    trigger = d.u32();
    deadband = d.u32();
    value = d.f64();
  } catch (const DecodeError&) {
    return status::BadMonitoredItemFilterInvalid;
  }
  if (trigger > 2) return status::BadMonitoredItemFilterInvalid;
  // Deadband 2 (Percent) is recognised but refused as unsupported.
  if (deadband == 2) return status::BadMonitoredItemFilterUnsupported;
  if (deadband > 2) return status::BadDeadbandFilterInvalid;
  // The negated comparison also rejects NaN.
  if (deadband == 1 && !(value >= 0 && std::isfinite(value))) {
    return status::BadDeadbandFilterInvalid;
  }
  out.trigger = static_cast<Trigger>(trigger);
  out.deadband = static_cast<Deadband>(deadband);
  out.deadband_value = deadband == 1 ? value : 0;
  return status::Good;
}

namespace {

void mark_overflow(Sample& s) {
  // Setting kStatus makes encode write the status, since a Good status would otherwise be dropped.
  s.status |= kOverflowBits;
  s.mask |= Sample::kStatus;
}

}  // namespace

void SampleQueue::push(Sample s, uint32_t capacity, bool discard_oldest, bool overflow_bits) {
  // A capacity of 0 is treated as 1.
  if (capacity == 0) capacity = 1;
  if (count_ >= capacity) {
    if (!discard_oldest) {
      // Discarding the newest overwrites the last slot, so the count stays the same.
      Sample& last = at(count_ - 1);
      last = std::move(s);
      if (overflow_bits) mark_overflow(last);
      return;
    }
    while (count_ >= capacity) pop();
    if (overflow_bits) mark_overflow(count_ > 0 ? front() : s);
  }
  if (count_ == buf_.size()) {
    // Grow (to the capacity at most) and unwrap.
    std::vector<Sample> bigger;
    // The buffer doubles, capped at capacity: size 4 with capacity 10 reserves 8. Moving in order
    // makes head 0, and resize fills the spare slots.
    bigger.reserve(std::min<size_t>(std::max<size_t>(buf_.size() * 2, 1), capacity));
    for (size_t i = 0; i < count_; ++i) bigger.push_back(std::move(at(i)));
    bigger.resize(bigger.capacity());
    buf_ = std::move(bigger);
    head_ = 0;
  }
  at(count_) = std::move(s);
  ++count_;
}

void SampleQueue::pop() {
  // Only the box is released, so a freed slot holds no Variant memory.
  buf_[head_].boxed.reset();
  head_ = (head_ + 1) % buf_.size();
  --count_;
  if (count_ == 0) head_ = 0;
}

size_t SampleQueue::clear() {
  const size_t n = count_;
  while (count_ > 0) pop();
  return n;
}

size_t SampleQueue::shrink(uint32_t capacity) {
  if (capacity == 0) capacity = 1;
  const size_t n = count_;
  while (count_ > capacity) pop();
  // Returns how many were dropped.
  return n - count_;
}

void SampleQueue::trim() {
  // The buffer is freed only when empty and above 16 slots, and the next push grows it again from
  // one slot.
  if (count_ == 0 && buf_.size() > 16) {
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = 0;
  }
}

}  // namespace orv::ua::subs
