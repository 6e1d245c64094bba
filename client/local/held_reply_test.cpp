#include "client/local/held_reply.h"

#include <gtest/gtest.h>

#include <random>

#include "net/recorder.h"

namespace velmor {
namespace {

// One exchange with a local program as the relay sees it: a head (or none), some pieces
// of body, then the end, whole or failed.
struct Exchange {
  bool head = true;
  int status = 200;
  std::vector<std::string> pieces;
  bool ok = true;
};

net::ResponseRecorder run(const Exchange& e) {
  net::ResponseRecorder w;
  heldReply out(w, [](const net::ClientResponse& head, net::ResponseWriter& to) {
    to.header().Set("X-Up", head.headers.Get("X-Up"));
    to.WriteHeader(head.status);
  });
  net::ClientResponse head;
  head.status = e.status;
  head.headers.Set("X-Up", "engine");
  if (e.head) out.Head(head);
  for (const std::string& p : e.pieces) out.Body().Write(p);
  base::Result<net::ClientResponse> end = head;
  if (!e.ok) end = base::Err("engine gone");
  out.End(end, 503, "local model: ");
  return w;
}

TEST(HeldReply, NamedCases) {
  struct Case {
    std::string name;
    Exchange e;
    int status;
    std::string body;
    bool aborted;
  };
  const std::string gone = "{\"error\":{\"message\":\"local model: engine gone\"}}\n";
  const Case cases[] = {
      {"dies before its head", {.head = false, .pieces = {}, .ok = false}, 503, gone, false},
      {"dies after its head", {.pieces = {}, .ok = false}, 503, gone, false},
      {"dies after its head of an error", {.status = 500, .pieces = {}, .ok = false}, 503, gone, false},
      {"dies in its body", {.pieces = {"{\"id\":"}, .ok = false}, 200, "{\"id\":", true},
      {"whole", {.pieces = {"{\"id\":", "1}"}}, 200, "{\"id\":1}", false},
      {"whole without a body", {.status = 204, .pieces = {}}, 204, "", false},
  };
  for (const Case& c : cases) {
    net::ResponseRecorder w = run(c.e);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.aborted, c.aborted) << c.name;
  }
}

// The rule: a reply is cut only once something of it went out; before that every failure
// is told with the status given, and the program's head never goes out with it.
TEST(HeldReply, CutOnlyAfterTheBodyBegan) {
  std::mt19937 rng(88);
  for (int i = 0; i < 500; ++i) {
    Exchange e;
    e.ok = rng() % 2;
    e.head = e.ok || rng() % 4 != 0;
    e.status = std::array{200, 201, 204, 400, 500}[rng() % 5];
    if (e.head)
      for (int n = rng() % 4; n > 0; --n) e.pieces.push_back(std::string(1 + rng() % 5, char('a' + rng() % 26)));
    std::string sent;
    for (const std::string& p : e.pieces) sent += p;
    net::ResponseRecorder w = run(e);
    SCOPED_TRACE(testing::Message() << "ok " << e.ok << " head " << e.head << " pieces " << e.pieces.size());
    if (!e.ok && e.pieces.empty()) {
      EXPECT_FALSE(w.aborted);
      EXPECT_EQ(w.status(), 503);
      EXPECT_FALSE(w.headers().Has("X-Up"));
      EXPECT_NE(w.body.find("local model: engine gone"), std::string::npos) << w.body;
    } else {
      EXPECT_EQ(w.aborted, !e.ok);
      EXPECT_EQ(w.status(), e.status);
      EXPECT_EQ(w.headers().Get("X-Up"), "engine");
      EXPECT_EQ(w.body, sent);
    }
  }
}

}  // namespace
}  // namespace velmor
