#pragma once
// The attribute and view services over the address space. Each decodes its request after
// the RequestHeader from `in`, writes the response body after the ResponseHeader to `out` and
// returns the service result: Good, or a Bad code (the caller then sends a ServiceFault and
// drops what was written). A DecodeError from `in` means BadDecodingError.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/codec/binary.h"
#include "opcua/ua/space/address_space.h"

namespace orv::ua {

// The browse continuation points of one session (at most the space's
// max_browse_continuation_points). The server keeps one per session and drops it with it.
class BrowseContinuations {
 public:
  struct Point {
    uint64_t id = 0;
    NodeRef node = kNoNode;
    uint32_t direction = 0;
    uint32_t reference_type = 0;  // 0: every reference
    bool include_subtypes = false;
    uint32_t node_class_mask = 0;
    uint32_t result_mask = 0;
    uint32_t max_references = 0;
    size_t next = 0;  // the node's reference number to go on from
  };

  BrowseContinuations();

  size_t size() const { return points_.size(); }
  void clear() { points_.clear(); }

  // Used by the services.
  std::string add(const Point& p);  // the continuation point's bytes
  Point* find(std::string_view bytes);
  void erase(std::string_view bytes);

 private:
  std::vector<Point> points_;
  uint64_t next_id_ = 0;  // from a random start: another session's points mean nothing here
};

uint32_t read_service(const AddressSpace& space, Decoder& in, Encoder& out, DateTime now);
// A client's writes of gateway variables, for a server whose commands are answered later:
// every write of the request is decoded (throwing DecodeError before anything is reported) and
// checked; `results` gets each write's status, `commands` the writes that passed (index, value
// as a double: Boolean 0/1; their result Good until the command's own verdict replaces it).
// The node keeps its value until the gateway sends the new state. Then the response body from
// the results.
struct WriteCommand {
  size_t item = 0;  // position in the request
  int32_t index = 0;
  double value = 0;  // Boolean as 0/1
};
uint32_t check_writes(const AddressSpace& space, Decoder& in, std::vector<uint32_t>& results,
                      std::vector<WriteCommand>& commands);
void encode_write_results(Encoder& out, const std::vector<uint32_t>& results);
uint32_t browse_service(const AddressSpace& space, BrowseContinuations& session, Decoder& in,
                        Encoder& out);
uint32_t browse_next_service(const AddressSpace& space, BrowseContinuations& session, Decoder& in,
                             Encoder& out);
uint32_t translate_browse_paths_service(const AddressSpace& space, Decoder& in, Encoder& out);
// Registration changes nothing here: the ids come back as they were given.
uint32_t register_nodes_service(const AddressSpace& space, Decoder& in, Encoder& out);
uint32_t unregister_nodes_service(const AddressSpace& space, Decoder& in, Encoder& out);

}  // namespace orv::ua
