#pragma once
// One value of a monitored item as it waits in the item's queue: a DataValue in a fraction of
// its size (tens of thousands of items may each hold several), and the data change filter
// that decides whether a new value is worth a notification.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/codec/types.h"

namespace orv::ua::subs {

struct Sample {
  // Encoding mask bits of a DataValue.
  static constexpr uint8_t kValue = 0x01, kStatus = 0x02, kSource = 0x04, kServer = 0x08,
                           kSourcePico = 0x10, kServerPico = 0x20;

  uint8_t mask = 0;
  BuiltinType type = BuiltinType::Null;  // of an inline scalar
  uint16_t source_pico = 0;
  uint16_t server_pico = 0;
  uint32_t status = 0;
  uint64_t bits = 0;  // an inline scalar: integers widened, floats by their bits
  int64_t source = 0;
  int64_t server = 0;
  std::shared_ptr<const Variant> boxed;  // anything else (arrays, strings, structures)

  static Sample from(const DataValue& v);
  void encode(Encoder& e) const;  // as a DataValue

  bool has_value() const { return (mask & kValue) != 0; }
  bool same_value(const Sample& o) const;
  // The numeric value of a scalar number, for deadbands.
  std::optional<double> number() const;
};

enum class Trigger : uint32_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };
enum class Deadband : uint32_t { None = 0, Absolute = 1, Percent = 2 };

struct ChangeFilter {
  Trigger trigger = Trigger::StatusValue;
  Deadband deadband = Deadband::None;
  double deadband_value = 0;

  // Whether `next` differs enough from the last reported `last` to be reported.
  bool passes(const Sample& last, const Sample& next) const;
};

// A monitored item's filter from the request's ExtensionObject: Good and the filter, or the
// item's status (BadMonitoredItemFilterUnsupported, ...Invalid, BadFilterNotAllowed,
// BadDeadbandFilterInvalid).
uint32_t decode_filter(const ExtensionObject& filter, bool value_attribute, ChangeFilter& out);

// The queue of one monitored item: a ring that grows to its size on demand.
class SampleQueue {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Adds a sample. When it holds `capacity` already, the oldest
  // (discard_oldest) or the newest is replaced, and with `overflow_bits` the overflow bits go
  // on the value that stands where one was lost.
  void push(Sample s, uint32_t capacity, bool discard_oldest, bool overflow_bits);
  Sample& front() { return buf_[head_]; }
  void pop();
  size_t clear();  // how many were dropped
  // Drops the oldest beyond `capacity` (after a client made the queue smaller); how many.
  size_t shrink(uint32_t capacity);
  // Gives memory back after a burst.
  void trim();

 private:
  Sample& at(size_t i) { return buf_[(head_ + i) % buf_.size()]; }
  std::vector<Sample> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// InfoType DataValue with the Overflow bit, or'ed into a status.
inline constexpr uint32_t kOverflowBits = 0x480;

}  // namespace orv::ua::subs
