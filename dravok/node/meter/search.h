// The node's web search service under /svc/search/: it asks two public search engines
// for their HTML result pages, merges and ranks the results and answers a short JSON
// list. It guards the node's address: at most 20 searches a minute, answers cached for
// 90 s, block pages recognised, and an engine that blocked or failed left alone for a
// growing while (2 minutes, doubling up to 30).
//
//   auto svc = node::newSearchService({});     // the engines' public hosts
//   handler = node::withSearch(proxy->AsHandler(), svc);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/node/meter/search_parse.h"
#include "net/http.h"
#include "net/transport.h"

namespace node {

struct searchReply {
  std::string object = "search.results";
  std::string model = "web-search";
  std::vector<searchResult> results;
  std::map<std::string, std::string> engines;  // engine name -> "ok", "blocked", "suspended", "failed", "slow"

  BASE_JSON_FIELDS(Field("object", &searchReply::object), Field("model", &searchReply::model),
                   Field("results", &searchReply::results), Field("engines", &searchReply::engines));
};

struct searchEngine {
  std::string name;
  std::function<std::string(std::string_view query)> build;  // the result page's address
  std::function<std::vector<searchResult>(std::string_view page)> parse;
  std::function<bool(int status, std::string_view page)> blocked;
};

struct searchSettings {
  // Base addresses of the engines' result pages.
  std::string bingURL = "https://www.bing.com";
  std::string duckURL = "https://html.duckduckgo.com";
  // The second engine's own domain, by which its redirect links are recognised.
  std::string duckDomain = "duckduckgo.com";
  // For the result pages; a client with a 4 s limit per page when null.
  std::shared_ptr<net::Transport> client;
  base::Clock* clock = nullptr;  // the system clock when null
};

class searchService : public std::enable_shared_from_this<searchService> {
 public:
  explicit searchService(searchSettings settings);

  // GET /svc/search/v1/models and POST /svc/search/v1/search; anything else under the
  // prefix is 404, or 405 when only the method differs. Keeps the service alive.
  net::Handler Handler();

  // The only error is "search rate limit".
  base::Result<searchReply> Search(std::stop_token stop, std::string_view query);

  struct asked {
    std::vector<searchResult> results;
    std::string status;
  };
  asked ask(std::stop_token stop, const searchEngine& e, std::string_view query);

  bool allow();
  bool suspended(const std::string& engine);
  void block(const std::string& engine);
  void fine(const std::string& engine);

  std::vector<searchEngine> engines;
  std::shared_ptr<net::Transport> client;
  int perMin = 20;
  size_t maxHits = 8;
  base::Duration grace = std::chrono::seconds(1);

  static constexpr size_t kMaxPage = size_t{2} << 20;
  static constexpr size_t kMaxBody = 16384;
  static constexpr size_t kMaxQueryRunes = 200;
  static constexpr size_t kCacheCap = 200;

 private:
  struct engineState {
    base::Time until;
    base::Duration wait{};
  };
  struct cachedSearch {
    searchReply out;
    base::Time until;
  };

  void serveSearch(const net::Request& req, net::ResponseWriter& w);

  base::Clock& now_;
  std::mutex mu_;
  std::map<std::string, engineState> state_;
  std::map<std::string, cachedSearch> cache_;
  std::vector<base::Time> recent_;
};

std::shared_ptr<searchService> newSearchService(searchSettings settings);

// The node API handler with the search routes in front: paths beginning "/svc/search/"
// go to the service. Without a service, the handler itself.
net::Handler withSearch(net::Handler api, std::shared_ptr<searchService> svc);

// The cache key of a query: white space runs collapsed, trimmed, lower case.
std::string searchKey(std::string_view query);

}  // namespace node
