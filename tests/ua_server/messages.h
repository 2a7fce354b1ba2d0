/*
 * Turns the binary messages the server sends back into plain structs so the tests can check their
 * fields, and writes the fixed body of a CreateSession request from a test client.
 * decode_endpoints reads an array of endpoint descriptions and calls decode_application for the
 * server description nested in each one. Every field is read in wire order, so reading one more or
 * one fewer value misaligns all the fields after it.
 */
#pragma once
// Decoding of the discovery structures the server sends, for the tests to look into them.

#include <string>
#include <string_view>
#include <vector>

#include "opcua/ua/codec/binary.h"

namespace orv::ua::server::test {

struct TokenPolicy {
  std::string policy_id;
  int32_t type = -1;
  std::string security_policy;
};

struct Application {
  std::string uri;
  std::string product_uri;
  std::string name;
  std::string locale;
  int32_t type = -1;
  std::vector<std::string> discovery_urls;
};

struct Endpoint {
  std::string url;
  Application server;
  std::string certificate;
  uint32_t mode = 0;
  std::string policy;
  std::vector<TokenPolicy> tokens;
  std::string transport;
  uint8_t level = 0;
};

// The fields of a CreateSessionRequest after its request header.
inline void encode_create_session(Encoder& e, std::string_view client_nonce,
                                  std::string_view client_certificate, double timeout_ms) {
  // Only the nonce, certificate and timeout change between calls; everything before them is a
  // fixed client description written in wire order.
  e.string(std::string_view("urn:client"));
  e.string(std::string_view("urn:client:product"));
  e.localized_text(LocalizedText{UaString("en"), UaString("client")});
  e.i32(1);
  e.null_string();
  e.null_string();
  e.length(0);
  e.null_string();
  e.string(std::string_view("opc.tcp://localhost:4840"));
  e.string(std::string_view("session"));
  e.byte_string(client_nonce);
  e.byte_string(client_certificate);
  e.f64(timeout_ms);
  e.u32(0);
}

inline Application decode_application(Decoder& d) {
  Application a;
  a.uri = d.string().data;
  a.product_uri = d.string().data;
  const LocalizedText name = d.localized_text();
  a.name = name.text.data;
  a.locale = name.locale.data;
  a.type = d.i32();
  // These two strings are read and dropped so the decoder lands on the discovery URL array.
  d.string();
  d.string();
  // The count comes from the wire; a negative one leaves the list empty because the loop never
  // runs.
  const int32_t n = d.length(4);
  for (int32_t i = 0; i < n; ++i) a.discovery_urls.push_back(d.string().data);
  return a;
}

inline std::vector<Endpoint> decode_endpoints(Decoder& d) {
  std::vector<Endpoint> out;
  const int32_t n = d.length(4);
  for (int32_t i = 0; i < n; ++i) {
    Endpoint e;
    e.url = d.string().data;
    e.server = decode_application(d);
    e.certificate = d.byte_string().data;
    e.mode = d.u32();
    e.policy = d.string().data;
    const int32_t t = d.length(4);
    for (int32_t k = 0; k < t; ++k) {
      TokenPolicy p;
      p.policy_id = d.string().data;
      p.type = d.i32();
      // Both token fields are consumed only to reach the security policy string after them.
      d.string();
      d.string();
      p.security_policy = d.string().data;
      e.tokens.push_back(p);
    }
    e.transport = d.string().data;
    e.level = d.u8();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orv::ua::server::test
