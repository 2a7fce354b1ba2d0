// Browse, BrowseNext and TranslateBrowsePathsToNodeIds over the space's references.

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/node.h"
#include "opcua/ua/space/operations.h"
#include "opcua/ua/space/services.h"

namespace orv::ua {

namespace {

using Point = BrowseContinuations::Point;
using Reference = AddressSpace::Reference;

// Directions: 0 forward, 1 inverse, 2 both; larger values are refused.
constexpr uint32_t kBrowseBoth = 2;
// Result mask bits, each asking for one field of a ReferenceDescription.
constexpr uint32_t kResultReferenceType = 1, kResultIsForward = 2, kResultNodeClass = 4,
                   kResultBrowseName = 8, kResultDisplayName = 16, kResultTypeDefinition = 32;
// The RemainingPathIndex of a target that the whole path reached.
constexpr uint32_t kFullyResolved = 0xFFFFFFFFu;
// Deeper paths than any of the space's are refused before they cost a scan per element.
constexpr int32_t kMaxPathElements = 64;

// What one request may still cost; the continuation points it made, dropped when it fails.
struct Work {
  // Visits left to the whole request, shared across all of its nodes or paths.
  size_t visits_left = 0;
  size_t response_limit = 0;
  std::vector<std::string> points;
  uint32_t failure = 0;  // Good while within the limits

  explicit Work(const AddressSpace& space)
      : visits_left(space.description().max_references_visited),
        response_limit(space.description().max_response_size) {}
  // Counts one visit. Once the budget is spent it records BadTooManyOperations, which stays for
  // the rest of the request.
  bool visit() {
    if (visits_left == 0) {
      failure = status::BadTooManyOperations;
      return false;
    }
    --visits_left;
    return true;
  }
  // Checked after each encoded reference, so a response goes at most one reference past the limit
  // before the request fails.
  bool fits(const Encoder& out) {
    if (out.size() <= response_limit) return true;
    failure = status::BadResponseTooLarge;
    return false;
  }
  // On failure it erases the points this request created, since the client never receives them.
  uint32_t finish(BrowseContinuations& session) {
    if (failure != status::Good) {
      for (const std::string& p : points) session.erase(p);
    }
    return failure;
  }
};

// A wanted type of 0 matches every reference.
bool type_matches(const AddressSpace& space, uint32_t type, uint32_t wanted, bool subtypes) {
  return wanted == 0 || type == wanted || (subtypes && space.is_subtype(type, wanted));
}

bool matches(const AddressSpace& space, const Point& p, const Reference& r) {
  // Direction 0 keeps only forward references, 1 only inverse, and 2 keeps both.
  if (p.direction == 0 && !r.forward) return false;
  if (p.direction == 1 && r.forward) return false;
  if (!type_matches(space, r.type, p.reference_type, p.include_subtypes)) return false;
  // The mask holds NodeClass bits; 0 accepts every class.
  return p.node_class_mask == 0 || (p.node_class_mask & space.node_class(r.target)) != 0;
}

// Fields the mask leaves out are still written as null or zero, since the layout is fixed. The
// target's NodeId is always given.
void encode_reference(const AddressSpace& space, uint32_t mask, const Reference& r, Encoder& out) {
  out.node_id(mask & kResultReferenceType ? NodeId(0, r.type) : NodeId());
  out.boolean((mask & kResultIsForward) != 0 && r.forward);
  out.expanded_node_id(ExpandedNodeId{space.node_id(r.target), UaString(), 0});
  out.qualified_name(mask & kResultBrowseName ? space.browse_name(r.target) : QualifiedName{});
  out.localized_text(mask & kResultDisplayName ? space.display_name(r.target) : LocalizedText{});
  out.u32(mask & kResultNodeClass ? space.node_class(r.target) : 0);
  out.expanded_node_id(ExpandedNodeId{
      mask & kResultTypeDefinition ? space.type_definition(r.target) : NodeId(), UaString(), 0});
}

// A result with a status, no continuation point and an empty reference array.
void encode_failed(uint32_t code, Encoder& out) {
  out.status_code(code);
  out.byte_string(ByteString());
  out.length(0);
}

// One BrowseResult from the point's position on; leaves a continuation point when the
// references go beyond the client's maximum. False when the request went over its limits.
bool browse_from(const AddressSpace& space, BrowseContinuations& session, Point p,
                 std::vector<Reference>& found, Work& work, Encoder& out) {
  found.clear();
  size_t count = space.reference_count(p.node);
  size_t i = p.next;
  bool more = false;
  // Starts at p.next, where an earlier call stopped, or 0 for a fresh browse.
  for (; i < count; ++i) {
    if (!work.visit()) return false;
    Reference r = space.reference(p.node, i);
    if (!matches(space, p, r)) continue;
    // Stops on the first match beyond the maximum, leaving i on it so the next call resumes there.
    // With a maximum of 2 and matches at 0, 3 and 5, the stored next is 5.
    if (p.max_references != 0 && found.size() == p.max_references) {
      more = true;
      break;
    }
    found.push_back(r);
  }
  std::string point;
  if (more) {
    // With the session's points all in use, only this node fails, its found references are
    // dropped, and the request goes on.
    if (session.size() >= space.description().max_browse_continuation_points) {
      encode_failed(status::BadNoContinuationPoints, out);
      return true;
    }
    // The stored copy holds the index at which to resume.
    p.next = i;
    point = session.add(p);
    work.points.push_back(point);
  }
  out.status_code(status::Good);
  if (more) {
    out.byte_string(std::string_view(point));
  } else {
    out.byte_string(ByteString());
  }
  out.length(static_cast<int32_t>(found.size()));
  for (const Reference& r : found) {
    encode_reference(space, p.result_mask, r, out);
    if (!work.fits(out)) return false;
  }
  return true;
}

struct Description {
  NodeId node;
  uint32_t direction = 0;
  NodeId reference_type;
  bool include_subtypes = false;
  uint32_t node_class_mask = 0;
  uint32_t result_mask = 0;
};

struct PathElement {
  NodeId reference_type;
  bool inverse = false;
  bool include_subtypes = false;
  QualifiedName target;
};

// One element of a relative path: `current` becomes the targets it leads to.
uint32_t step(const AddressSpace& space, const PathElement& e, std::vector<NodeRef>& current,
              std::vector<NodeRef>& next, Work& work) {
  // A null reference type leaves type 0, which matches any type.
  uint32_t type = 0;
  if (!e.reference_type.is_null()) {
    if (!space.is_reference_type(e.reference_type)) return status::BadNoMatch;
    type = e.reference_type.numeric;
  }
  next.clear();
  for (NodeRef node : current) {
    size_t count = space.reference_count(node);
    for (size_t i = 0; i < count; ++i) {
      if (!work.visit()) return status::BadTooManyOperations;
      Reference r = space.reference(node, i);
      // An inverse element wants inverse references, so a reference whose forward flag equals
      // e.inverse points the wrong way.
      if (r.forward == e.inverse) continue;
      if (!type_matches(space, r.type, type, e.include_subtypes)) continue;
      if (!space.has_browse_name(r.target, e.target)) continue;
      next.push_back(r.target);
    }
  }
  // Several nodes of the frontier may lead to the same target.
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  current.swap(next);
  return current.empty() ? status::BadNoMatch : status::Good;
}

}  // namespace

BrowseContinuations::BrowseContinuations() {
  std::random_device random;
  // Seeds the id counter from two random_device draws combined into 64 bits; add then hands out
  // consecutive ids.
  next_id_ = (static_cast<uint64_t>(random()) << 32) ^ random();
}

std::string BrowseContinuations::add(const Point& p) {
  Point stored = p;
  stored.id = next_id_++;
  points_.push_back(stored);
  // The client's continuation point is the id's 8 raw bytes in host byte order.
  std::string bytes(sizeof stored.id, '\0');
  std::memcpy(bytes.data(), &stored.id, sizeof stored.id);
  return bytes;
}

BrowseContinuations::Point* BrowseContinuations::find(std::string_view bytes) {
  // Bytes of any other length cannot name a point.
  if (bytes.size() != sizeof(uint64_t)) return nullptr;
  uint64_t id = 0;
  std::memcpy(&id, bytes.data(), sizeof id);
  // A linear search; browse_from adds points only while the session holds fewer than
  // max_browse_continuation_points.
  for (Point& p : points_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

void BrowseContinuations::erase(std::string_view bytes) {
  Point* p = find(bytes);
  // Erasing by position keeps the other points in order; an unknown id is ignored.
  if (p != nullptr) points_.erase(points_.begin() + (p - points_.data()));
}

uint32_t browse_service(const AddressSpace& space, BrowseContinuations& session, Decoder& in,
                        Encoder& out) {
  NodeId view = in.node_id();
  in.date_time();
  in.u32();  // view version
  // Applies to every node of the request; 0 sets no limit.
  uint32_t max_references = in.u32();
  // NodeId, direction, NodeId, bool, two masks: at least 2 + 4 + 2 + 1 + 4 + 4 bytes.
  int32_t n = in.length(17);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  // Decoded whole first: a broken request leaves no continuation points behind.
  auto next_description = [](Decoder& d) {
    Description b;
    b.node = d.node_id();
    b.direction = d.u32();
    b.reference_type = d.node_id();
    b.include_subtypes = d.boolean();
    b.node_class_mask = d.u32();
    b.result_mask = d.u32();
    return b;
  };
  // A copy placed at the first description, decoded again in the second pass.
  Decoder again = in;
  for (int32_t i = 0; i < n; ++i) next_description(in);
  // Only the null view, the whole space, is known.
  if (!view.is_null()) return status::BadViewIdUnknown;

  std::vector<Reference> found;
  Work work(space);
  // The count comes before the results, and each iteration writes exactly one result.
  out.length(n);
  for (int32_t i = 0; i < n; ++i) {
    const Description d = next_description(again);
    Point p;
    p.node = space.find(d.node);
    if (p.node == kNoNode) {
      encode_failed(status::BadNodeIdUnknown, out);
      continue;
    }
    if (d.direction > kBrowseBoth) {
      encode_failed(status::BadBrowseDirectionInvalid, out);
      continue;
    }
    if (!d.reference_type.is_null() && !space.is_reference_type(d.reference_type)) {
      encode_failed(status::BadReferenceTypeIdInvalid, out);
      continue;
    }
    p.direction = d.direction;
    // Only the numeric part is kept. is_reference_type passed, and namespace 1 holds only folders
    // and variables, so the type is a namespace 0 reference type.
    p.reference_type = d.reference_type.is_null() ? 0 : d.reference_type.numeric;
    p.include_subtypes = d.include_subtypes;
    p.node_class_mask = d.node_class_mask;
    p.result_mask = d.result_mask;
    p.max_references = max_references;
    // False means a request-wide limit was reached; work.finish then returns its status.
    if (!browse_from(space, session, p, found, work, out)) break;
  }
  if (uint32_t failed = work.finish(session); failed != status::Good) return failed;
  // An empty DiagnosticInfos array.
  out.length(0);
  return status::Good;
}

uint32_t browse_next_service(const AddressSpace& space, BrowseContinuations& session, Decoder& in,
                             Encoder& out) {
  // With release set, the points are only freed, and each gets a Good result with no references.
  bool release = in.boolean();
  int32_t n = in.length(4);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  Decoder again = in;
  // Every point is read before any is erased or used.
  for (int32_t i = 0; i < n; ++i) in.byte_string();

  std::vector<Reference> found;
  Work work(space);
  out.length(n);
  for (int32_t i = 0; i < n; ++i) {
    const ByteString bytes = again.byte_string();
    Point* p = session.find(bytes.data);
    if (p == nullptr) {
      encode_failed(status::BadContinuationPointInvalid, out);
      continue;
    }
    // Copied before erase, which frees the stored point; the resumed browse may store a new one.
    Point resumed = *p;
    session.erase(bytes.data);
    if (release) {
      encode_failed(status::Good, out);
      continue;
    }
    if (!browse_from(space, session, resumed, found, work, out)) break;
  }
  if (uint32_t failed = work.finish(session); failed != status::Good) return failed;
  out.length(0);
  return status::Good;
}

uint32_t translate_browse_paths_service(const AddressSpace& space, Decoder& in, Encoder& out) {
  // Starting node and the element count: at least 2 + 4 bytes.
  int32_t n = in.length(6);
  if (uint32_t s = check_count(n, space); s != status::Good) return s;
  std::vector<NodeRef> current;
  std::vector<NodeRef> next;
  Work work(space);
  out.length(n);
  for (int32_t i = 0; i < n; ++i) {
    NodeId start = in.node_id();
    // Reference type, two flags, target name: at least 2 + 1 + 1 + 6 bytes.
    int32_t count = in.length(10);
    // An unknown start still has its elements decoded, so the decoder reaches the next path.
    NodeRef node = space.find(start);
    // The path is followed while it is read: nothing of its length is held.
    bool bad_name = false;
    uint32_t followed = status::Good;
    current.assign(1, node);
    for (int32_t k = 0; k < count; ++k) {
      PathElement e;
      e.reference_type = in.node_id();
      e.inverse = in.boolean();
      e.include_subtypes = in.boolean();
      e.target = in.qualified_name();
      // Once any target name is null or empty, the rest of the path is decoded but not followed.
      bad_name = bad_name || e.target.name.null || e.target.name.data.empty();
      // Following stops at the first failing step while decoding goes on.
      if (node != kNoNode && !bad_name && followed == status::Good) {
        // A path longer than 64 elements fails on its first element without any scan.
        followed = count > kMaxPathElements ? status::BadTooManyOperations
                                            : step(space, e, current, next, work);
      }
    }
    // Precedence: an empty path first, then an unknown start, then a bad name, then the outcome of
    // following.
    uint32_t result = count == 0        ? status::BadNothingToDo
                      : node == kNoNode ? status::BadNodeIdUnknown
                      : bad_name        ? status::BadBrowseNameInvalid
                                        : followed;
    // A spent visit budget fails the whole request rather than one path.
    if (work.failure != status::Good) return work.failure;
    out.status_code(result);
    if (result != status::Good) {
      out.length(0);
      continue;
    }
    // Targets come out sorted by NodeRef and without duplicates, as step leaves them.
    out.length(static_cast<int32_t>(current.size()));
    for (NodeRef t : current) {
      out.expanded_node_id(ExpandedNodeId{space.node_id(t), UaString(), 0});
      out.u32(kFullyResolved);
    }
  }
  // An empty DiagnosticInfos array.
  out.length(0);
  return status::Good;
}

}  // namespace orv::ua
