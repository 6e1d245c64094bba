// Reading the two engines' result pages, and the address handling of search results.
// Pure functions: no network, no locks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace node {

struct searchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::vector<std::string> engines;  // names of the engines that listed it

  BASE_JSON_FIELDS(Field("title", &searchResult::title), Field("url", &searchResult::url),
                   Field("snippet", &searchResult::snippet),
                   Field("engines", &searchResult::engines, base::json::OmitEmpty));
};

// The first engine's result page: every result block with a link to an http(s) address
// and a non-empty title, in page order.
std::vector<searchResult> parseBingPage(std::string_view page);
// The second engine's page, likewise; a redirect link of the engine itself (its host is
// own_domain or under it) carrying "uddg" yields the address it points to.
std::vector<searchResult> parseDuckPage(std::string_view page, std::string_view own_domain = "duckduckgo.com");

// A fragment without its tags, entities decoded, white space collapsed to single spaces.
std::string textOf(std::string_view fragment);
// Entities decoded and parsed: the normalised address for http and https, else "".
std::string httpURL(std::string_view target);
// A result's identity for merging: host (lower case, without "www."), path without
// trailing "/", "?" and the raw query; an address that does not parse stays as it is.
std::string normURL(std::string_view address);
// HTML character references decoded: numeric ones and the common named ones.
std::string htmlUnescape(std::string_view s);

// Ranks the engines' lists (engines by name, results in page order): one result per
// normURL, scored 1/(position+4) per appearance, highest first (ties in order of first
// appearance), at most `maximum`, snippets cut to 300 characters and "…".
std::vector<searchResult> merge(const std::map<std::string, std::vector<searchResult>>& lists, size_t maximum);

}  // namespace node
