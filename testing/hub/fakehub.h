// A fake model download host (a second instance plays its mirror): files served by path
// over HTTPS with a test-CA certificate for the given DNS names and IP addresses, byte
// ranges answered 206, and per-path scripted faults for the next requests. Every request
// is recorded with its header fields.
//
//   testca::TestCA ca;
//   fakehub::FakeHub hub(ca, {"hub.test", "127.0.0.1"});
//   hub.Put("/m/model.gguf", bytes);
//   hub.Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 503});
//   ... GET hub.URL("hub.test") + "/m/model.gguf" with hub.Resolve("hub.test") ...
//   hub.Requests()[0].headers.Get("Range");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"

namespace testca {
class TestCA;
}

namespace fakehub {

enum class Fault {
  kFullBody,  // answer 200 with the whole file even to a range request
  k416,       // answer 416 whatever the range
  kStatus,    // answer the status with the body text
  kCut,       // announce the full length, send `after` bytes, then break the connection
  kStall,     // send `after` bytes, then send nothing until Release() or the client leaves
};

struct Action {
  Fault kind = Fault::kStatus;
  int status = 500;
  std::string body;
  uint64_t after = 0;
  std::string location;  // kStatus: sent as the Location header (a redirect)
};

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  net::Headers headers;
  int status = 0;  // what the hub answered
};

class FakeHub {
 public:
  // HTTPS with a certificate for hosts, listening on 127.0.0.1.
  FakeHub(const testca::TestCA& ca, std::vector<std::string> hosts);
  // Plain HTTP on 127.0.0.1.
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "https://<host>:<port>" (or http for the plain hub); host defaults to 127.0.0.1.
  std::string URL(std::string_view host = "127.0.0.1") const;
  uint16_t Port() const { return port_; }
  // The curl resolve entry that sends host to this hub: "host:port:127.0.0.1".
  std::string Resolve(std::string_view host) const;

  // Serves content at the path (exact match, query ignored).
  void Put(std::string path, std::string content);
  // Queues a fault for the next request of the path; several queue in order.
  void Script(std::string path, Action action);
  // Ends every stall, now and later ones.
  void Release();

  std::vector<Seen> Requests() const;
  // Requests whose path (without query) is path.
  std::vector<Seen> RequestsFor(std::string_view path) const;
  void ClearRequests();

  struct State;

 private:
  void Start(void* ctx);
  std::shared_ptr<State> state_;
  std::string scheme_;
  uint16_t port_ = 0;
};

}  // namespace fakehub
