// The router: matches method and path to a handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"
#include "net/writer.h"

namespace net {

struct RouteOptions {
  // Largest request body (0 = the server's default).
  size_t max_body = 0;
  // The handler never waits for anything and answers small (a health check, a reply
  // computed under a short lock): the server runs it on the connection's event loop,
  // without the hop to a worker thread. Its writes never block.
  bool inline_handler = false;
};

// Matches method and path. Patterns are split at "/"; a segment "{name}" matches exactly
// one non-empty segment other than "." and ".." (decoded), and a literal segment beats a
// wildcard at the first place where two patterns differ. A path that matches only under other methods is answered 405 with
// "Allow"; a path that matches nothing 404 (both as plain-text errors).
//
// A route registered with method kAnyMethod takes every method. A prefix route
// (HandlePrefix, pattern ending in "/") takes every path below it; a path that a pattern
// route matches with the request's method goes to that route, and of several prefixes
// the longest wins.
class Router {
 public:
  static constexpr std::string_view kAnyMethod = "*";
  // Serves HEAD requests with the GET route of the path (the body is not sent).
  void EnableHeadForGet(bool on = true) { head_for_get_ = on; }
  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  // Every path that begins with prefix ("/v1/"; literal segments only).
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler h, RouteOptions opts = {});

  void Serve(const Request& req, ResponseWriter& w) const;
  // The route's body cap for the request head; 0 when unknown or unset.
  size_t BodyLimit(const Request& head) const;
  // Whether the request's route runs its handler on the event loop.
  bool RunsInline(const Request& head) const;
  // The router as a server's service. The router must outlive the server and must not
  // change after serving starts.
  Service AsService() const;
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" kept as is
    Handler handler;
    RouteOptions opts;
    bool prefix = false;  // segments without the trailing empty one
  };
  const Route* Match(const Request& req, std::vector<std::string>* segs, std::string* allow) const;

  std::vector<Route> routes_;
  bool head_for_get_ = false;
};

}  // namespace net
