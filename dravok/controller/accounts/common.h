// Small pieces the accounts handlers share.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace controller {

// Largest body of the accounts routes other than usage batches.
inline constexpr size_t kAccountsBodyCap = 4096;

// The body cut at cap bytes: a longer JSON value then fails to decode.
inline std::string_view CappedBody(const net::Request& req, size_t cap = kAccountsBodyCap) {
  std::string_view body = req.body;
  return body.size() > cap ? body.substr(0, cap) : body;
}

// The caller's identity ID from its client certificate; empty without one.
std::string CallerID(const net::Request& req);

// The text with an apostrophe in front when its first byte would make a spreadsheet
// read it as a formula (=, +, -, @, tab, carriage return).
std::string csvSafe(std::string_view text);

struct Usage;
// The usage entry's note: "%d in, %d out tokens", "%d images", "%.1fs video", as apply.
std::string usageNote(const Usage& u);

// The tenant-name rule: 1 to 63 of [a-z0-9._-], the first a letter or digit.
bool ValidTenant(std::string_view name);

}  // namespace controller
