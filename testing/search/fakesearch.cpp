/*
 * Plays two search engines from one loopback HTTP server. Each route gets a handler bound to its
 * engine name, which records the query and headers in the shared State, picks the answer set for
 * that engine and writes it out. The test thread sets answers and reads the records through
 * FakeSearch under the same mutex. The page builders are independent of the server and only make
 * HTML to put in an answer's body.
 */
#include "testing/search/fakesearch.h"

#include <cctype>
#include <chrono>

#include "net/http.h"
#include "net/server.h"

namespace fakesearch {

// Owned jointly by FakeSearch and the handlers. The mutex guards every other member; the condition
// variable signals a change of releases.
struct FakeSearch::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::vector<std::string>> queries;
  std::map<std::string, std::string> last_headers;
  uint64_t releases = 0;
};

namespace {

// Percent-encodes every byte outside the unreserved set of URLs: "a/b" becomes "a%2Fb". The loop
// variable is unsigned because isalnum and the table index need a non-negative value.
std::string escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Titles, links and snippets go in unescaped, so a test can supply entities or markup of its own.
// Each link appears three times: in the tile, in the heading and as the cited address.
std::string BingPage(const std::vector<Hit>& hits) {
  std::string page = "<!DOCTYPE html><html><head><title>results</title></head><body><ol id=\"b_results\">\n";
  for (const Hit& h : hits) {
    page += "<li class=\"b_algo\" data-tag=\"\"><div class=\"b_tpcn\"><a class=\"tilk\" href=\"" + h.url +
            "\"><div class=\"tpic\"></div></a></div>\n<h2 class=\"\"><a href=\"" + h.url +
            "\" h=\"ID=SERP,5012.1\">" + h.title + "</a></h2>\n<div class=\"b_caption\" role=\"contentinfo\">" +
            "<div class=\"b_attribution\"><cite>" + h.url + "</cite></div><p class=\"b_lineclamp2\">" + h.snippet +
            "</p></div></li>\n";
  }
  page += "</ol></body></html>\n";
  return page;
}

std::string DuckPage(const std::vector<Hit>& hits) {
  std::string page = "<!DOCTYPE html><html><body><div id=\"links\" class=\"results\">\n";
  for (const Hit& h : hits) {
    page += "<div class=\"result results_links results_links_deep web-result \">\n"
            "  <div class=\"links_main links_deep result__body\">\n"
            "    <h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"" +
            h.url + "\">" + h.title +
            "</a></h2>\n"
            "    <a class=\"result__snippet\" href=\"" +
            h.url + "\">" + h.snippet +
            "</a>\n"
            "  </div>\n"
            "</div>\n";
  }
  page += "</div></body></html>\n";
  return page;
}

// The target is escaped so that its own "&" cannot end the uddg value. The separator is "&amp;"
// because the link is pasted as it stands into an href attribute; a reader must decode the entity
// first, then the percent signs.
std::string DuckRedirect(const std::string& target) {
  return "//duckduckgo.com/l/?uddg=" + escape(target) + "&amp;rut=8f1c2e";
}

std::string BlockPage() {
  return "<html><body><h1>One last step</h1><p>Please solve the challenge below to continue.</p>"
         "<div class=\"captcha\">Are you a robot?</div></body></html>\n";
}

FakeSearch::FakeSearch() : state_(std::make_shared<State>()) {
  // The handlers capture this pointer rather than the object, so their state stays valid as long
  // as they exist.
  auto st = state_;
  auto serve = [st](const std::string& engine) {
    return [st, engine](const net::Request& req, net::ResponseWriter& w) {
      Answer a;
      {
        std::unique_lock lock(st->mu);
        // Recorded before any slow wait, so a test can see that a query arrived while its answer
        // is still held back.
        st->queries[engine].push_back(req.QueryValue("q"));
        st->last_headers.clear();
        for (const auto& [k, v] : req.headers.fields()) st->last_headers[net::CanonicalHeaderKey(k)] = v;
        auto it = st->answers.find(engine);
        // The answer is copied: a Set during the wait affects later requests, not this one.
        // Without an entry the default Answer stands.
        if (it != st->answers.end()) a = it->second;
        if (a.slow) {
          // Waits for the count to move on from the value seen here, so a Release frees the
          // requests already waiting, while later slow ones need another. With seen at 0, the next
          // Release makes it 1 and ends the loop. The short timed wait is there to notice a stop
          // request, and it gives up the mutex meanwhile.
          uint64_t seen = st->releases;
          while (st->releases == seen && !req.stop.stop_requested())
            st->cv.wait_for(lock, std::chrono::milliseconds(20));
          if (req.stop.stop_requested()) return;
        }
      }
      // The mutex is free by now, so writing to a sluggish client does not block the other
      // requests or the test.
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(a.status);
      w.Write(a.body);
    };
  };
  router_ = std::make_unique<net::Router>();
  router_->Handle("GET", "/search", serve("bing"));
  router_->Handle("GET", "/html/", serve("duckduckgo"));
  server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
  // Port 0 lets the system choose a free port, so several fakes can run side by side.
  url_ = "http://" + server_->ListenTCP("127.0.0.1:0").value();
}

FakeSearch::~FakeSearch() {
  // Must come first, so that handlers held in a slow answer can finish within the shutdown's two
  // seconds.
  Release();
  server_->Shutdown(std::chrono::seconds(2));
}

void FakeSearch::Set(const std::string& engine, Answer a) {
  std::lock_guard lock(state_->mu);
  state_->answers[engine] = std::move(a);
}

void FakeSearch::Release() {
  std::lock_guard lock(state_->mu);
  ++state_->releases;
  state_->cv.notify_all();
}

std::vector<std::string> FakeSearch::Queries(const std::string& engine) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->queries.find(engine);
  return it == state_->queries.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, std::string> FakeSearch::LastHeaders() const {
  std::lock_guard lock(state_->mu);
  return state_->last_headers;
}

}  // namespace fakesearch
