// Fake public search engines for the node's web search service: one loopback HTTP
// server answering the first engine's "/search" and the second's "/html/" pages with
// what the test set: a result page, a block page, any status, or a slow answer that
// waits until the caller gives up or the test releases it.
//
//   fakesearch::FakeSearch engines;
//   engines.Set("bing", {.status = 200, .body = fakesearch::BingPage({{"T", "https://a.example/", "s"}})});
//   settings.bingURL = engines.URL(); settings.duckURL = engines.URL();
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {
class Server;
class Router;
}

namespace fakesearch {

struct Hit {
  std::string title;  // HTML as it stands in the page
  std::string url;    // the link target as written (entities included)
  std::string snippet;
};

// A page of the first engine's markup ("b_algo" blocks) and of the second's
// ("result__body" blocks, links as written: use DuckRedirect for its redirect form).
std::string BingPage(const std::vector<Hit>& hits);
std::string DuckPage(const std::vector<Hit>& hits);
// The second engine's redirect link to target: "//duckduckgo.com/l/?uddg=<escaped>&rut=...".
std::string DuckRedirect(const std::string& target);
// A page that asks the visitor to prove being human.
std::string BlockPage();

struct Answer {
  int status = 200;
  std::string body;
  bool slow = false;  // wait until the caller leaves or Release is called, then answer
};

class FakeSearch {
 public:
  FakeSearch();
  ~FakeSearch();
  FakeSearch(const FakeSearch&) = delete;
  FakeSearch& operator=(const FakeSearch&) = delete;

  // "http://127.0.0.1:<port>", the base address of both engines.
  const std::string& URL() const { return url_; }
  // What the engine ("bing" or "duckduckgo") answers from now on; unset: 200 and an
  // empty page.
  void Set(const std::string& engine, Answer a);
  // Lets every slow answer go.
  void Release();
  // The "q" values the engine received, decoded, in order.
  std::vector<std::string> Queries(const std::string& engine) const;
  // The request headers of the latest request to any engine.
  std::map<std::string, std::string> LastHeaders() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::Router> router_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
};

}  // namespace fakesearch
