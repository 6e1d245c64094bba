/*
 * Answers a web search by asking two engines at once and merging the hits read from their result
 * pages. serveSearch checks the query and hands it to Search, which tries the cache, then the rate
 * limit, then starts one thread per engine running ask. The threads report into a shared round,
 * and Search waits on it until both have answered, a grace period after the first hits has run
 * out, or the caller stops. The cache, the recent searches and the engines' back-off state share
 * mu_, which is not held while a page is fetched.
 */
#include "dravok/node/meter/search.h"

#include <re2/re2.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "dravok/wire/tables.h"
#include "net/client.h"
#include "net/url.h"

namespace node {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

bool blockPage(std::string_view page) {
  return re2::RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), wire::SearchPatterns().block_page);
}

// Go's unicode.IsSpace, for trimming a query.
size_t leadingSpace(std::string_view s, size_t i) {
  // Gives the byte length of the space character at i, or 0 if there is none; i must lie inside s.
  // U+3000, three bytes in UTF-8, gives 3.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  auto [r, n] = base::DecodeRune(s, i);
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
               r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? n : 0;
}

std::string_view trimUnicode(std::string_view s) {
  while (!s.empty()) {
    size_t n = leadingSpace(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the back: find the last non-space character.
  size_t end = 0;
  // Scanning forward keeps multi-byte characters whole. end moves only past a non-space, so for "a
  // b  " it goes to 1, then 3, and the last two spaces are cut.
  for (size_t i = 0; i < s.size();) {
    size_t n = leadingSpace(s, i);
    if (n) {
      i += n;
      continue;
    }
    auto [r, len] = base::DecodeRune(s, i);
    i += len > 0 ? len : 1;
    end = i;
  }
  return s.substr(0, end);
}

// Counts characters rather than bytes: 200 three-byte characters take 600 bytes but count as 200.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto [r, len] = base::DecodeRune(s, i);
    i += len > 0 ? len : 1;
  }
  return n;
}

// The message goes into the JSON unescaped, so pass only text without quotes, backslashes or
// control characters.
void jsonError(net::ResponseWriter& w, int status, std::string_view message) {
  net::WriteError(w, status, base::StrCat(R"({"error":{"message":")", message, R"("}})"));
}

struct searchRequest {
  std::string input;
  std::string query;
  BASE_JSON_FIELDS(Field("input", &searchRequest::input), Field("query", &searchRequest::query));
};

}  // namespace

// Queries that differ only in case or spacing share a cache entry: " Foo \t BAR " becomes "foo
// bar". A run of spaces is only remembered, then written as one space when another character
// follows, so none lead or trail.
std::string searchKey(std::string_view query) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < query.size();) {
    if (size_t n = leadingSpace(query, i)) {
      space = true;
      i += n;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    auto [r, len] = base::DecodeRune(query, i);
    out.append(query.substr(i, len > 0 ? len : 1));
    i += len > 0 ? len : 1;
  }
  return base::ToLower(out);
}

searchService::searchService(searchSettings s) : now_(s.clock ? *s.clock : base::SystemClock()) {
  client = s.client ? s.client
                    : std::make_shared<net::Client>(net::ClientOptions{.timeout = std::chrono::seconds(4)});
  std::string bing = s.bingURL, duck = s.duckURL, domain = s.duckDomain;
  while (!bing.empty() && bing.back() == '/') bing.pop_back();
  while (!duck.empty() && duck.back() == '/') duck.pop_back();
  engines.push_back(searchEngine{
      .name = "bing",
      .build = [bing](std::string_view q) { return base::StrCat(bing, "/search?mkt=en-US&setlang=en&q=", net::QueryEscape(q)); },
      .parse = [](std::string_view page) { return parseBingPage(page); },
      .blocked =
          [](int status, std::string_view page) {
            if (status == 429 || status == 403) return true;
            // Block wording counts only when no result could be parsed, so a result page that
            // happens to contain it is kept.
            return parseBingPage(page).empty() && blockPage(page);
          },
  });
  engines.push_back(searchEngine{
      .name = "duckduckgo",
      .build = [duck](std::string_view q) { return base::StrCat(duck, "/html/?q=", net::QueryEscape(q)); },
      .parse = [domain](std::string_view page) { return parseDuckPage(page, domain); },
      .blocked =
          [domain](int status, std::string_view page) {
            if (status == 202 || status == 403 || status == 429) return true;
            return parseDuckPage(page, domain).empty() && blockPage(page);
          },
  });
}

std::shared_ptr<searchService> newSearchService(searchSettings settings) {
  return std::make_shared<searchService>(std::move(settings));
}

// A sliding window of one minute: entries 60 seconds old or more are dropped. A refused call is
// not recorded, so retrying does not prolong the refusal.
bool searchService::allow() {
  std::lock_guard lock(mu_);
  const base::Time now = now_.Now();
  std::erase_if(recent_, [&](const base::Time& t) { return now - t >= std::chrono::seconds(60); });
  if (recent_.size() >= static_cast<size_t>(perMin)) return false;
  recent_.push_back(now);
  return true;
}

bool searchService::suspended(const std::string& engine) {
  std::lock_guard lock(mu_);
  auto it = state_.find(engine);
  return it != state_.end() && now_.Now().Before(it->second.until);
}

void searchService::block(const std::string& engine) {
  std::lock_guard lock(mu_);
  engineState& st = state_[engine];
  // A wait of 2 minutes grows to 4, 8, 16 and then 30 rather than 32; anything that doubles to
  // less than 2 minutes is raised to 2.
  st.wait = std::clamp<base::Duration>(2 * st.wait, std::chrono::minutes(2), std::chrono::minutes(30));
  st.until = now_.Now() + st.wait;
}

// Dropping the whole entry also forgets the grown wait, so the next block does not go on doubling
// it.
void searchService::fine(const std::string& engine) {
  std::lock_guard lock(mu_);
  state_.erase(engine);
}

searchService::asked searchService::ask(std::stop_token stop, const searchEngine& e, std::string_view query) {
  if (suspended(e.name)) return {{}, "suspended"};
  net::ClientRequest req;
  req.method = "GET";
  req.url = e.build(query);
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("Accept", "text/html,application/xhtml+xml");
  req.headers.Set("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.6");
  req.stop = stop;
  std::string page;
  bool full = false;
  int status = 0;
  auto res = client->Stream(
      req,
      [&](const net::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        // Reading stops once the cap is reached, so this subtraction cannot wrap.
        page.append(piece.substr(0, kMaxPage - page.size()));
        if (page.size() >= kMaxPage) {
          full = true;
          return false;  // the rest of the page is not read
        }
        return true;
      });
  // Stopping at the cap is deliberate, so a missing result after it is no failure and the cut page
  // is judged as usual.
  if (!res && !full) {
    // A caller that went away says nothing about the engine.
    if (!stop.stop_requested()) block(e.name);
    return {{}, "failed"};
  }
  if (e.blocked(status, page)) {
    block(e.name);
    return {{}, "blocked"};
  }
  // Only an unblocked 200 clears the back-off; another status, such as 500, leaves it unchanged.
  if (status == 200) {
    fine(e.name);
    return {e.parse(page), "ok"};
  }
  return {{}, "failed"};
}

base::Result<searchReply> searchService::Search(std::stop_token stop, std::string_view query) {
  const std::string key = searchKey(query);
  {
    // A hit returns before allow(), so it uses none of the minute's allowance.
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.until.After(now_.Now())) return it->second.out;
  }
  if (!allow()) return std::unexpected(wire::SearchRateLimitError());

  // What the engine tasks hand back; a task that ends after the search stopped waiting
  // drops its result here.
  struct Round {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, asked>> entries;
    bool grace_over = false;
  };
  auto round = std::make_shared<Round>();
  auto self = shared_from_this();
  for (const searchEngine& e : engines) {
    // A detached thread can outlive this call, so it holds the service through self, its own
    // copies of the engine and query, and a share of the round.
    std::thread([self, round, e, q = std::string(query), stop] {
      asked a = self->ask(stop, e, q);
      std::lock_guard lock(round->mu);
      round->entries.emplace_back(e.name, std::move(a));
      round->cv.notify_all();
    }).detach();
  }

  searchReply out;
  std::map<std::string, std::vector<searchResult>> lists;
  std::optional<base::Timer> timer;
  {
    // Must be registered before round->mu is locked: if stop was already requested, the callback
    // runs right here and takes that mutex. It is also destroyed after the lock is released,
    // because its destructor waits for a callback running on another thread.
    std::stop_callback on_stop(stop, [round] {
      std::lock_guard lock(round->mu);
      round->cv.notify_all();
    });
    std::unique_lock lock(round->mu);
    size_t taken = 0;
    while (taken < engines.size() && !round->grace_over && !stop.stop_requested()) {
      round->cv.wait(lock, [&] {
        return round->entries.size() > taken || round->grace_over || stop.stop_requested();
      });
      for (; taken < round->entries.size(); ++taken) {
        auto& [name, a] = round->entries[taken];
        out.engines[name] = a.status;
        // Only an answer with hits starts the grace period; an empty or failed one does not
        // shorten the other engine's time.
        if (a.status == "ok" && !a.results.empty()) {
          lists[name] = std::move(a.results);
          if (!timer)
            timer = now_.AfterFunc(grace, [round] {
              std::lock_guard l(round->mu);
              round->grace_over = true;
              round->cv.notify_all();
            });
        }
      }
    }
  }
  if (timer) timer->Stop();
  for (const searchEngine& e : engines)
    if (!out.engines.contains(e.name)) out.engines[e.name] = "slow";
  out.results = merge(lists, maxHits);
  // Empty answers are not cached, so the next try asks again. A cached reply repeats its engine
  // statuses as well as its hits.
  if (!out.results.empty()) {
    std::lock_guard lock(mu_);
    if (cache_.size() > kCacheCap) cache_.clear();
    cache_[key] = cachedSearch{out, now_.Now() + std::chrono::seconds(90)};
  }
  return out;
}

void searchService::serveSearch(const net::Request& req, net::ResponseWriter& w) {
  searchRequest in;
  std::string_view body = std::string_view(req.body).substr(0, kMaxBody);
  if (!base::json::DecodeFirstInto(body, in)) {
    jsonError(w, 400, "bad request");
    return;
  }
  // input wins; query is used only when input is empty or all spaces.
  std::string_view q = trimUnicode(in.input);
  if (q.empty()) q = trimUnicode(in.query);
  if (q.empty() || runeCount(q) > kMaxQueryRunes) {
    jsonError(w, 400, "the query is empty or longer than 200 characters");
    return;
  }
  auto answer = Search(req.stop, q);
  if (!answer) {
    w.header().Set("Retry-After", "30");
    jsonError(w, 429, "this node is searching as much as it allows");
    return;
  }
  if (answer->results.empty()) {
    jsonError(w, 503, "no engine gave results");
    return;
  }
  (void)net::WriteJSON(w, *answer);
}

net::Handler searchService::Handler() {
  auto router = std::make_shared<net::Router>();
  // The captured pointer keeps the service alive as long as the handler exists.
  auto self = shared_from_this();
  router->Handle("GET", "/svc/search/v1/models", [](const net::Request&, net::ResponseWriter& w) {
    net::WriteJSONText(w, R"({"data":[{"id":"web-search","object":"model"}],"object":"list"})");
  });
  router->Handle("POST", "/svc/search/v1/search",
                 [self](const net::Request& req, net::ResponseWriter& w) { self->serveSearch(req, w); });
  return [router](const net::Request& req, net::ResponseWriter& w) { router->Serve(req, w); };
}

net::Handler withSearch(net::Handler api, std::shared_ptr<searchService> svc) {
  if (!svc) return api;
  net::Handler search = svc->Handler();
  return [api = std::move(api), search = std::move(search)](const net::Request& req, net::ResponseWriter& w) {
    // The closing slash matters: anything below /svc/search/ goes to the search router, even with
    // no matching route there, while /svc/searching stays with the API.
    if (req.path.starts_with("/svc/search/")) search(req, w);
    else api(req, w);
  };
}

}  // namespace node
