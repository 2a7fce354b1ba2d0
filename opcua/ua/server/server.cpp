/*
 * Handles OPC UA service requests for the process. It decodes each request's type and header,
 * dispatches it to discovery, session, address-space or subscription services, and encodes either
 * the response or a ServiceFault. Answers leave only through hooks_.send, right away or later.
 * Writes to variables are forwarded to the library as ticketed commands and answered when every
 * verdict is in or at their timeout. Delayed ActivateSession answers are held until the throttle's
 * time. tick() performs this timed work and returns the next deadline for the process loop.
 */
#include "opcua/ua/server/server.h"

#include <cstdio>
#include <exception>

#include "opcua/ua/codec/ids.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/space/services.h"

namespace orv::ua::server {

namespace {

ServerDescription describe() {
  // Built in place: GCC 12 warns falsely (-Wrestrict) on assigning short literals here.
  const DateTime started = now();
  // The build date and the start time are both the moment the server is created.
  return ServerDescription{.application_uri = std::string(crypto::kApplicationUri),
                           .product_uri = std::string(crypto::kProductUri),
                           .application_name = std::string(crypto::kApplicationName),
                           .manufacturer_name = std::string(crypto::kApplicationName),
                           .software_version = "1",
                           .build_number = "1",
                           .build_date = started,
                           .start_time = started};
}

// The response of every request this server answers is the request's encoding id + 3.
uint32_t response_type(uint32_t request) {
  // Applied to every answered request type; bad results become a ServiceFault instead, so the
  // computed type is then unused.
  return request + 3;
}

bool session_less(uint32_t type) {
  // These requests need no activated session and are dispatched before any session check.
  return type == id::GetEndpointsRequest || type == id::FindServersRequest ||
         type == id::CreateSessionRequest || type == id::ActivateSessionRequest ||
         type == id::CloseSessionRequest;
}

// The services of an activated session.
bool session_service(uint32_t type) {
  switch (type) {
    case id::CancelRequest:
    case id::ReadRequest:
    case id::WriteRequest:
    case id::BrowseRequest:
    case id::BrowseNextRequest:
    case id::TranslateBrowsePathsToNodeIdsRequest:
    case id::RegisterNodesRequest:
    case id::UnregisterNodesRequest:
    case id::CreateSubscriptionRequest:
    case id::ModifySubscriptionRequest:
    case id::SetPublishingModeRequest:
    case id::DeleteSubscriptionsRequest:
    case id::CreateMonitoredItemsRequest:
    case id::ModifyMonitoredItemsRequest:
    case id::SetMonitoringModeRequest:
    case id::DeleteMonitoredItemsRequest:
    case id::SetTriggeringRequest:
    case id::RepublishRequest:
    case id::TransferSubscriptionsRequest:
    case id::PublishRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

void build_space(AddressSpace& space, const LinkInit& init) {
  // Folders come first so that variables can refer to their group.
  for (const LinkGroup& g : init.groups) space.add_folder(g.index, g.name);
  for (const LinkVariable& v : init.variables) {
    // A variable the space rejects is skipped, along with its initial value. Its access is cut
    // down to the read and write bits.
    if (!space.add_variable(v.index, v.group, static_cast<VarType>(v.type),
                            v.access & (kAccessRead | kAccessWrite), v.name)) {
      continue;
    }
    space.set_value(v.index, v.initial.value, v.initial.status, from_unix_ms(v.initial.source_ms),
                    from_unix_ms(v.initial.server_ms));
  }
}

Server::Server(const LinkInit& init, const crypto::ServerIdentity& identity,
               DiscoveryConfig discovery, Credentials credentials, ServerHooks hooks,
               SubscriptionLimits limits)
    : discovery_(std::move(discovery)),
      hooks_(std::move(hooks)),
      identity_(identity),
      space_(std::make_unique<AddressSpace>(describe())),
      sessions_(identity_, discovery_, std::move(credentials)),
      items_refused_(
          "monitored items refused, all " + std::to_string(limits.max_items) + " in use,",
          "refused") {
  build_space(*space_, init);
  // Created after the space is built; publish answers go out through send_response, like every
  // other answer.
  subs_ = std::make_unique<Subscriptions>(
      *space_,
      [this](const PublishSlot& slot, uint32_t result, std::string_view body) {
        send_response(slot.connection, slot.request_id, id::PublishResponse, slot.request_handle,
                      result, body);
      },
      limits);
}

Server::~Server() = default;

void Server::encode_response(std::string& to, uint32_t response_type, uint32_t request_handle,
                             uint32_t result, std::string_view body_after_header) {
  // The buffer is cleared before encoding, so a caller can reuse it.
  to.clear();
  Encoder e(to);
  // For a bad result the body is dropped and only a ServiceFault with the response header is sent.
  if (status::is_bad(result)) {
    encode_message_type(e, id::ServiceFault);
    encode_response_header(e, now(), request_handle, result);
  } else {
    encode_message_type(e, response_type);
    encode_response_header(e, now(), request_handle, result);
    to.append(body_after_header);
  }
}

void Server::send_response(uint64_t connection, uint32_t request_id, uint32_t response_type,
                           uint32_t request_handle, uint32_t result,
                           std::string_view body_after_header) {
  // scratch_ is reused for each answer, so hooks_.send must finish with the bytes before the next
  // call.
  encode_response(scratch_, response_type, request_handle, result, body_after_header);
  hooks_.send(connection, request_id, scratch_);
}

void Server::update(int32_t index, const LinkValue& v) {
  space_->set_value(index, v.value, v.status, from_unix_ms(v.source_ms), from_unix_ms(v.server_ms));
}

// Removes everything bound to the connection: session links, queued publish requests, held
// ActivateSession answers and pending writes. Verdicts that arrive later for its tickets find
// nothing and are ignored.
void Server::connection_closed(uint64_t connection) {
  sessions_.channel_closed(connection);
  subs_->drop_publish_requests(connection);
  for (auto it = held_.begin(); it != held_.end();) {
    it = it->second.connection == connection ? held_.erase(it) : std::next(it);
  }
  for (auto it = writes_.begin(); it != writes_.end();) {
    if (it->second.connection != connection) {
      ++it;
      continue;
    }
    for (uint32_t t : it->second.tickets) tickets_.erase(t);
    // The held result count is reduced by the size of each dropped write, so the limit stays
    // accurate.
    held_results_ -= it->second.results.size();
    it = writes_.erase(it);
  }
}

uint32_t Server::write(const ChannelView& ch, const RequestHeader& h, uint32_t request_id,
                       Decoder& in, Encoder& out, Clock::time_point now, bool& answered) {
  std::vector<uint32_t> results;
  std::vector<WriteCommand> commands;
  if (uint32_t s = check_writes(*space_, in, results, commands); s != status::Good) return s;
  PendingWrite w{ch.connection, request_id, h.request_handle, now + kVerdictTimeout, {}, {}, 0};
  const uint64_t number = next_write_;
  // Room is decided once for the whole request: either all its results can be held, or none of its
  // commands are sent.
  const bool room = held_results_ + results.size() <= kMaxHeldWriteResults;
  for (const WriteCommand& c : commands) {
    if (!hooks_.command) break;
    // Without a verdict to come, the command did not go out.
    const uint32_t ticket = ++next_ticket_;
    // A ticket still in use after the counter wraps is skipped; every refused command marks its
    // item BadResourceUnavailable.
    if (!room || tickets_.size() >= kMaxUndecidedCommands || tickets_.contains(ticket) ||
        !hooks_.command(ticket, c.index, c.value)) {
      results[c.item] = status::BadResourceUnavailable;
      continue;
    }
    tickets_.emplace(ticket, Ticket{number, c.item});
    w.tickets.push_back(ticket);
  }
  // With no command sent, whether the request had none or all were refused, the results are
  // answered at once.
  if (w.tickets.empty()) {
    encode_write_results(out, results);
    return status::Good;
  }
  w.undecided = w.tickets.size();
  held_results_ += results.size();
  w.results = std::move(results);
  writes_.emplace(number, std::move(w));
  ++next_write_;
  // The answer is held, and finish_write sends it when the last verdict arrives or the deadline
  // passes.
  answered = true;
  return status::Good;
}

void Server::verdict(uint32_t ticket, uint32_t status) {
  auto t = tickets_.find(ticket);
  // An unknown ticket, one already timed out or belonging to a closed connection, is ignored.
  if (t == tickets_.end()) return;
  const Ticket at = t->second;
  tickets_.erase(t);
  auto w = writes_.find(at.write);
  if (w == writes_.end()) return;
  w->second.results[at.item] = status;
  // The last verdict finishes the write; all tickets are settled by then, so the Good passed here
  // replaces none of the results.
  if (--w->second.undecided == 0) finish_write(at.write, status::Good);
}

void Server::finish_write(uint64_t write, uint32_t undecided) {
  auto it = writes_.find(write);
  if (it == writes_.end()) return;
  PendingWrite& w = it->second;
  // Tickets still undecided take the given status, BadTimeout when the write comes from tick().
  for (uint32_t t : w.tickets) {
    auto found = tickets_.find(t);
    if (found == tickets_.end()) continue;
    w.results[found->second.item] = undecided;
    tickets_.erase(found);
  }
  std::string body;
  Encoder e(body);
  encode_write_results(e, w.results);
  send_response(w.connection, w.request_id, id::WriteResponse, w.request_handle, status::Good,
                body);
  held_results_ -= w.results.size();
  writes_.erase(it);
}

void Server::request(const ChannelView& ch, uint32_t request_id, std::string_view body,
                     Clock::time_point now) {
  Decoder in(body);
  uint32_t type = 0;
  RequestHeader h;
  try {
    type = decode_message_type(in);
    h = decode_request_header(in);
  } catch (const DecodeError&) {
    // Only the fault matters here, so the response type of 0 never reaches the client.
    send_response(ch.connection, request_id, 0, h.request_handle, status::BadDecodingError, {});
    return;
  }
  std::string out_body;
  Encoder out(out_body);
  bool answered = false;
  uint32_t result = status::Good;
  try {
    result = dispatch(ch, type, h, request_id, in, out, now, answered);
  } catch (const DecodeError&) {
    result = status::BadDecodingError;
  } catch (const std::exception& e) {
    // A fault of one request must not end every client's service.
    std::fprintf(stderr, "fexlor4-server: request %u failed: %s\n", type, e.what());
    result = status::BadInternalError;
  }
  if (hooks_.trace) hooks_.trace(type, result);
  // Held writes, held ActivateSession answers and taken Publish requests are sent later, not here.
  if (answered) return;
  send_response(ch.connection, request_id, response_type(type), h.request_handle, result, out_body);
}

uint32_t Server::dispatch(const ChannelView& ch, uint32_t type, const RequestHeader& h,
                          uint32_t request_id, Decoder& in, Encoder& out, Clock::time_point now,
                          bool& answered) {
  if (session_less(type)) {
    switch (type) {
      case id::GetEndpointsRequest:
        return get_endpoints_service(discovery_, in, out);
      case id::FindServersRequest:
        return find_servers_service(discovery_, in, out);
      case id::CreateSessionRequest: {
        std::vector<uint64_t> gone;
        const uint32_t result = sessions_.create(ch, in, out, now, gone);
        // Sessions pushed out to make room for the new one also lose their subscriptions.
        for (uint64_t id : gone) subs_->close_session(id, true);
        return result;
      }
      case id::ActivateSessionRequest: {
        Sessions::Activation a = sessions_.activate(ch, h, in, out, now);
        if (!a.keep_certificate.empty() && hooks_.keep_certificate) {
          hooks_.keep_certificate(a.keep_certificate);
        }
        // With no throttle delay, the answer is sent right away.
        if (a.answer_at <= now) return a.result;
        // A login attempt: answered when the throttle says.
        std::string response;
        // The answer is encoded now, with the session's result, and only its sending waits.
        encode_response(response, response_type(type), h.request_handle, a.result, out.buffer());
        held_.emplace(a.answer_at, Held{ch.connection, request_id, std::move(response)});
        answered = true;
        return a.result;
      }
      case id::CloseSessionRequest: {
        const Sessions::Closed c = sessions_.close(ch, h, in);
        if (c.result == status::Good) subs_->close_session(c.session, c.delete_subscriptions);
        return c.result;
      }
    }
  }

  if (!session_service(type)) return status::BadServiceUnsupported;
  uint32_t session_status = status::Good;
  Session* s = sessions_.check(ch, h, session_status, now);
  // A missing or inactive session gives the status that check set, such as a bad session id.
  if (s == nullptr) return session_status;
  const uint64_t sid = s->id;
  switch (type) {
    case id::CancelRequest:
      // The handle to cancel is read but nothing is cancelled; the answer reports a count of 0.
      in.u32();
      out.u32(0);
      return status::Good;
    case id::ReadRequest:
      return read_service(*space_, in, out, ::orv::ua::now());
    case id::WriteRequest:
      return write(ch, h, request_id, in, out, now, answered);
    case id::BrowseRequest:
      return browse_service(*space_, s->browse, in, out);
    case id::BrowseNextRequest:
      return browse_next_service(*space_, s->browse, in, out);
    case id::TranslateBrowsePathsToNodeIdsRequest:
      return translate_browse_paths_service(*space_, in, out);
    case id::RegisterNodesRequest:
      return register_nodes_service(*space_, in, out);
    case id::UnregisterNodesRequest:
      return unregister_nodes_service(*space_, in, out);
    case id::CreateSubscriptionRequest:
      // The callback lets a full subscription table free room by closing another session that
      // gives way.
      return subs_->create_subscription(sid, in, out,
                                        [&] { return free_vanished(sid, false, now); });
    case id::ModifySubscriptionRequest:
      return subs_->modify_subscription(sid, in, out);
    case id::SetPublishingModeRequest:
      return subs_->set_publishing_mode(sid, in, out);
    case id::DeleteSubscriptionsRequest:
      return subs_->delete_subscriptions(sid, in, out);
    case id::CreateMonitoredItemsRequest: {
      const uint64_t refused = subs_->stats().items_refused;
      const uint32_t r = subs_->create_monitored_items(
          sid, in, out, [&] { return free_vanished(sid, true, now); });
      // Only refusals caused by this request are counted for the client's address.
      if (subs_->stats().items_refused > refused) {
        items_refused_.note(ch.peer_address, now, subs_->stats().items_refused - refused);
      }
      return r;
    }
    case id::ModifyMonitoredItemsRequest:
      return subs_->modify_monitored_items(sid, in, out);
    case id::SetMonitoringModeRequest:
      return subs_->set_monitoring_mode(sid, in, out);
    case id::DeleteMonitoredItemsRequest:
      return subs_->delete_monitored_items(sid, in, out);
    case id::SetTriggeringRequest:
      return subs_->set_triggering(sid, in, out);
    case id::RepublishRequest:
      return subs_->republish(sid, in, out);
    case id::TransferSubscriptionsRequest:
      return subs_->transfer_subscriptions(sid, in, out);
    case id::PublishRequest: {
      PublishSlot slot;
      slot.connection = ch.connection;
      slot.request_id = request_id;
      slot.request_handle = h.request_handle;
      // A timeout hint of 0 leaves the slot without a deadline.
      if (h.timeout_hint > 0) slot.deadline = now + std::chrono::milliseconds(h.timeout_hint);
      const uint32_t r = subs_->publish(sid, slot, in);
      // Taken: the subscriptions answer it through the sender.
      if (!status::is_bad(r)) answered = true;
      return r;
    }
    default:
      return status::BadServiceUnsupported;
  }
}

// Asks the sessions to give way one session other than the asking one that holds items, or
// subscriptions when `items` is false, and closes its subscriptions to free room. Returns whether
// one was closed.
bool Server::free_vanished(uint64_t asking, bool items, Clock::time_point now) {
  const std::optional<uint64_t> gone = sessions_.give_way(now, [&](uint64_t id) {
    return id != asking && (items ? subs_->item_count(id) : subs_->subscription_count(id)) > 0;
  });
  if (!gone) return false;
  subs_->close_session(*gone, true);
  return true;
}

void Server::log_lines(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (hooks_.log) hooks_.log(l);
  }
}

void Server::flush_log(Clock::time_point now) {
  std::vector<std::string> lines;
  sessions_.throttle().flush_log(now, lines);
  sessions_.flush_log(now, lines);
  items_refused_.flush(now, lines);
  log_lines(lines);
}

Server::Clock::time_point Server::tick(Clock::time_point now) {
  std::vector<uint64_t> gone;
  // Expired sessions lose their subscriptions before anything else is ticked.
  sessions_.expire(now, gone);
  for (uint64_t id : gone) subs_->close_session(id, true);

  std::vector<std::string> lines;
  sessions_.throttle().tick(now, lines);
  sessions_.tick_log(now, lines);
  items_refused_.tick(now, lines);
  log_lines(lines);

  size_t late = 0;
  // finish_write removes each late write, so the loop moves on until the first remaining write is
  // not yet due.
  while (!writes_.empty() && writes_.begin()->second.deadline <= now) {
    finish_write(writes_.begin()->first, status::BadTimeout);
    ++late;
  }
  if (late > 0 && hooks_.log) {
    hooks_.log(std::to_string(late) + " client writes got no verdict in time: answered BadTimeout");
  }

  while (!held_.empty() && held_.begin()->first <= now) {
    Held h = std::move(held_.begin()->second);
    held_.erase(held_.begin());
    // Held ActivateSession answers whose time has come are sent as they were encoded.
    hooks_.send(h.connection, h.request_id, h.body);
  }

  // The earliest of all timers, which the process loop uses for its wait.
  Clock::time_point next = subs_->tick(now);
  if (auto t = sessions_.next_deadline(); t && *t < next) next = *t;
  if (auto t = sessions_.throttle().next_deadline(); t && *t < next) next = *t;
  if (auto t = earliest(sessions_.next_log_deadline(), items_refused_.next_deadline());
      t && *t < next) {
    next = *t;
  }
  if (!held_.empty() && held_.begin()->first < next) next = held_.begin()->first;
  if (!writes_.empty() && writes_.begin()->second.deadline < next) {
    next = writes_.begin()->second.deadline;
  }
  return next;
}

}  // namespace orv::ua::server
