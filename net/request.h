// A received HTTP request and its header fields, and the percent-decoding of paths and
// queries.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace net {

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in order of arrival; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// One received request. The handler may read it until it returns (a parked response keeps
// only what it copied).
struct Request {
  std::string method;             // "GET"
  std::string target;             // the request target as sent: "/v1/x%20y?a=1"
  std::string path;               // percent-decoded path: "/v1/x y"
  std::string raw_query;          // "a=1" (without "?")
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  int version = 11;               // 10 or 11
  Headers headers;
  std::string body;               // the whole body, within the route's cap
  // The body was over the route's cap and was not read (body is empty): set only for a
  // service whose head_only hook asked to answer such a request itself.
  bool too_large = false;
  std::string remote_addr;        // "127.0.0.1:51234", "[::1]:51234" or the stream's label
  std::string local_addr;         // the listening end: "127.0.0.1:18650"; empty for streams
  bool tls = false;
  // The certificates the TLS peer presented, leaf first, as DER; empty without TLS or
  // without a client certificate.
  std::vector<std::vector<uint8_t>> peer_certificates;
  // Fires when the client goes away (or the server gives up on the request at shutdown).
  std::stop_token stop;

  // Filled by the router: the values of the pattern's {name} segments.
  mutable std::vector<std::pair<std::string, std::string>> path_params;
  // A slot for an outer layer to keep what it derived about the caller (for example the
  // role and identity ID read from the certificate); the server leaves it empty.
  mutable std::any peer;
  // A slot that lives as long as the connection: every request of one connection gets the
  // same object, so an outer layer can keep what it learnt about the connection (the
  // local user owning the peer socket, say) without asking again. Requests of one
  // connection are handled one after the other.
  std::shared_ptr<std::any> connection;
  // Set by a server that owns the request through a shared pointer: a handler that parks
  // its response and goes on after returning keeps the request (its body) alive with it.
  std::weak_ptr<const Request> self;
  // The event loop the request's connection runs on; null for a server without one.
  boost::asio::io_context* loop = nullptr;

  // The value of {name}, or "" when the pattern has none.
  std::string PathValue(std::string_view name) const;
  // The first query value of that name, or "".
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

class Deferred;

// Percent-decoding of a path or query part ('+' is a space only in queries).
base::Result<std::string> PercentDecode(std::string_view s, bool query);
// Splits "a=1&b=x%20y" into decoded pairs; malformed escapes are kept as sent.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace net
