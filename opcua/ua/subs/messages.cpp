/*
 * Builds the encoded notification messages and Publish response bodies, and reads id lists from
 * requests. DataChangeWriter writes a message header with zero placeholders for the body length
 * and the notification count. add appends entries, and finish appends empty diagnostics and
 * patches both placeholders in place. finish must therefore come last, with nothing else written
 * to out in between.
 */
#include "opcua/ua/subs/messages.h"

#include "opcua/ua/codec/ids.h"

namespace orv::ua::subs {
namespace {

// Overwrites four existing bytes at `at`, least significant byte first.
void put_u32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void u32_array(Encoder& e, const std::vector<uint32_t>& values) {
  encode_array(e, values, [](Encoder& x, uint32_t v) { x.u32(v); });
}

}  // namespace

DataChangeWriter::DataChangeWriter(std::string& out, uint32_t sequence_number,
                                   DateTime publish_time)
    : out_(out) {
  Encoder e(out_);
  e.u32(sequence_number);
  e.date_time(publish_time);
  // One extension object follows, and its body length and notification count start as zero
  // placeholders.
  e.length(1);
  e.node_id(NodeId(0, id::DataChangeNotification));
  e.u8(1);  // binary body
  // These offsets are remembered so that finish can patch the values once the entries are known.
  body_length_at_ = out_.size();
  e.i32(0);
  count_at_ = out_.size();
  e.i32(0);
}

void DataChangeWriter::add(uint32_t client_handle, const Sample& value) {
  Encoder e(out_);
  e.u32(client_handle);
  value.encode(e);
  ++count_;
}

void DataChangeWriter::finish() {
  Encoder e(out_);
  e.length(0);  // no diagnostics
  put_u32(out_, count_at_, count_);
  // The body length counts everything after its own four bytes. For example, 40 bytes written from
  // its offset give a length of 36.
  put_u32(out_, body_length_at_, static_cast<uint32_t>(out_.size() - body_length_at_ - 4));
}

void encode_status_change(std::string& out, uint32_t sequence_number, DateTime publish_time,
                          uint32_t status) {
  Encoder e(out);
  e.u32(sequence_number);
  e.date_time(publish_time);
  e.length(1);
  e.node_id(NodeId(0, id::StatusChangeNotification));
  e.u8(1);
  e.i32(5);  // status code and an empty diagnostic info
  e.status_code(status);
  e.diagnostic_info_empty();
}

void encode_keep_alive(std::string& out, uint32_t sequence_number, DateTime publish_time) {
  Encoder e(out);
  // The sequence number given is written as is; the caller decides whether it is consumed.
  e.u32(sequence_number);
  e.date_time(publish_time);
  e.length(0);
}

std::vector<uint32_t> decode_ids(Decoder& d) {
  return decode_array(d, 4, [](Decoder& x) { return x.u32(); });
}

void encode_results(Encoder& e, const std::vector<uint32_t>& results) {
  encode_array(e, results, [](Encoder& x, uint32_t r) { x.status_code(r); });
  e.length(0);  // no diagnostics
}

void encode_publish_response(Encoder& e, uint32_t subscription_id,
                             const std::vector<uint32_t>& available_sequence_numbers,
                             bool more_notifications, std::string_view notification_message,
                             const std::vector<uint32_t>& acknowledgement_results) {
  e.u32(subscription_id);
  u32_array(e, available_sequence_numbers);
  e.boolean(more_notifications);
  // The message is already encoded, so it is copied in verbatim, byte for byte as retained for
  // retransmission.
  e.buffer().append(notification_message);
  encode_results(e, acknowledgement_results);
}

}  // namespace orv::ua::subs
