#pragma once
// The encoded forms a subscription sends: notification messages (kept encoded for
// retransmission) and the Publish response around one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/subs/sample.h"

namespace orv::ua::subs {

// A NotificationMessage holding one DataChangeNotification, written straight into `out`;
// counts and lengths are filled in by finish().
class DataChangeWriter {
 public:
  DataChangeWriter(std::string& out, uint32_t sequence_number, DateTime publish_time);
  void add(uint32_t client_handle, const Sample& value);
  void finish();
  uint32_t count() const { return count_; }

 private:
  std::string& out_;
  size_t body_length_at_ = 0;
  size_t count_at_ = 0;
  uint32_t count_ = 0;
};

// A NotificationMessage with one StatusChangeNotification.
void encode_status_change(std::string& out, uint32_t sequence_number, DateTime publish_time,
                          uint32_t status);
// A NotificationMessage without notifications (a keep-alive).
void encode_keep_alive(std::string& out, uint32_t sequence_number, DateTime publish_time);

// A request's list of ids (subscriptions, monitored items).
std::vector<uint32_t> decode_ids(Decoder& d);
// A response's status code per operation, without diagnostics.
void encode_results(Encoder& e, const std::vector<uint32_t>& results);

// The PublishResponse after its ResponseHeader.
void encode_publish_response(Encoder& e, uint32_t subscription_id,
                             const std::vector<uint32_t>& available_sequence_numbers,
                             bool more_notifications, std::string_view notification_message,
                             const std::vector<uint32_t>& acknowledgement_results);

}  // namespace orv::ua::subs
