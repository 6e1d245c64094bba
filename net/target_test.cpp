#include "net/target.h"

#include <array>
#include <cctype>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace net {
namespace {

struct TargetCase {
  const char* target;
  bool canonical;
  const char* decoded_path;  // when canonical
};

TEST(Target, CanonicalFormsAndRefusals) {
  const TargetCase cases[] = {
      {"/", true, "/"},
      {"/v1/chat/completions", true, "/v1/chat/completions"},
      {"/v1/chat/completions?stream=1&a=%2F", true, "/v1/chat/completions"},
      {"/v1/models?", true, "/v1/models"},
      {"/a/b%20c/d", true, "/a/b c/d"},
      {"/caf%C3%A9", true, "/caf\xC3\xA9"},
      {"/v1/a:b@c;d=e", true, "/v1/a:b@c;d=e"},
      {"/x/.well-known/..a", true, "/x/.well-known/..a"},
      // A fragment is never part of a request: the peer behind would drop it.
      {"/completion#/chat/completions", false, ""},
      {"/v1/chat/completions#", false, ""},
      {"/v1/models?a=1#x", false, ""},
      // Dot segments, plain and escaped.
      {"/v1/../completion", false, ""},
      {"/v1/./chat/completions", false, ""},
      {"/v1/chat/completions/..", false, ""},
      {"/v1/%2E%2E/completion", false, ""},
      {"/v1/%2e/x", false, ""},
      {"/.", false, ""},
      // Empty segments, trailing slashes included.
      {"//v1/chat/completions", false, ""},
      {"/v1//chat/completions", false, ""},
      {"/v1/chat/completions/", false, ""},
      // Encoded separators and terminators.
      {"/v1/chat%2Fcompletions", false, ""},
      {"/v1/chat%2fcompletions", false, ""},
      {"/v1%5Cchat/completions", false, ""},
      {"/v1/chat\\completions", false, ""},
      {"/v1/x%3F/y", false, ""},
      {"/v1/x%23/y", false, ""},
      {"/v1/x%25/y", false, ""},
      {"/v1/x%00/y", false, ""},
      {"/v1/x%0A", false, ""},
      // Escapes that are not the one canonical spelling, or not escapes at all.
      {"/v1/chat/c%6Fmpletions", false, ""},
      {"/v1/caf%c3%a9", false, ""},
      {"/v1/x%", false, ""},
      {"/v1/x%4", false, ""},
      {"/v1/x%ZZ", false, ""},
      {"/v1/models?a=%Z1", false, ""},
      // Bytes that may not appear plain.
      {"/v1/chat completions", false, ""},
      {"/v1/caf\xC3\xA9", false, ""},
      {"/v1/x\"y", false, ""},
      {"/v1/models?a=b c", false, ""},
      // Not in origin form.
      {"", false, ""},
      {"*", false, ""},
      {"v1/chat/completions", false, ""},
      {"http://127.0.0.1/v1/chat/completions", false, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    EXPECT_EQ(t.has_value(), c.canonical) << c.target;
    if (t && c.canonical) {
      EXPECT_EQ(t->String(), c.target);
      EXPECT_EQ(t->DecodedPath(), c.decoded_path) << c.target;
    }
    if (!t) {
      EXPECT_TRUE(t.error().message().starts_with("request target: ")) << t.error().message();
    }
  }
}

TEST(Target, QueryIsKeptApartFromThePath) {
  auto t = ParseTarget("/v1/embeddings?x=/v1/chat/completions");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->path, "/v1/embeddings");
  EXPECT_EQ(t->query, "x=/v1/chat/completions");
  EXPECT_TRUE(t->has_query);
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->segments[1], "embeddings");
}

TEST(Target, TableMatchesExactlyNeverBySuffixOrCase) {
  constexpr std::array<std::string_view, 2> table = {"/v1/chat/completions", "/chat/completions"};
  const std::pair<const char*, bool> rows[] = {
      {"/v1/chat/completions", true},   {"/chat/completions", true},
      {"/v1/chat/completions?x=1", true}, {"/x/chat/completions", false},
      {"/v2/v1/chat/completions", false}, {"/v1/chat/completionsx", false},
      {"/V1/chat/completions", false},  {"/v1/chat", false},
      {"/", false},
  };
  for (const auto& [target, in] : rows) {
    auto t = ParseTarget(target);
    ASSERT_TRUE(t.has_value()) << target;
    EXPECT_EQ(InTable(table, *t), in) << target;
  }
}

// The ID segment rule, on the ID forms the gateway's routes carry and on the spellings a
// framework may read as another name.
TEST(Target, IDSegmentsTakeOnlyIDCharacters) {
  const std::pair<const char*, bool> rows[] = {
      // Model names, job and video IDs.
      {"/v1/models/chat-default", true},
      {"/v1/models/Qwen2.5-7B-Instruct:q4_k_m", true},
      {"/v1/models/a..b.gguf", true},
      {"/v1/videos/video_0a1B-2c/content", true},
      {"/v1/videos/abc/cancel", true},
      {"/", true},
      // Escaped bytes: overlong, full-width and encoded dots, bytes that are no UTF-8.
      {"/v1/models/%C0%AE%C0%AE/account", false},
      {"/v1/models/%EF%BC%8E%EF%BC%8E", false},
      {"/v1/models/%FF", false},
      {"/v1/models/a%20b", false},
      {"/v1/account/merge%20", false},
      // A trailing or leading dot a reader may drop or hide behind.
      {"/v1/models/abc.", false},
      {"/v1/account/merge.", false},
      {"/v1/models/.abc", false},
      // Characters no ID holds, though canonical.
      {"/v1/models/a;b", false},
      {"/v1/models/a@b", false},
      {"/v1/models/a~b", false},
      {"/v1/models/a+b", false},
  };
  for (const auto& [target, ok] : rows) {
    auto t = ParseTarget(target);
    if (!t) {
      EXPECT_FALSE(ok) << target << ": " << t.error().message();
      continue;
    }
    EXPECT_EQ(IDSegments(*t), ok) << target;
  }
}

TEST(Target, PropertyIDSegmentsHoldOnlyTheListedCharacters) {
  const std::string_view listed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-";
  const std::array<std::string_view, 16> pieces = {"/", "a", "Z", "9", ".", "_", ":", "-", "%20", "%C0%AE",
                                                   "%FF", "~", "@", ";", "+", "%EF%BC%8E"};
  std::mt19937 rng(88);
  int accepted = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string s = "/";
    const int len = 1 + rng() % 8;
    for (int i = 0; i < len; ++i) s += pieces[rng() % pieces.size()];
    auto t = ParseTarget(s);
    if (!t) continue;
    bool want = true;
    for (const std::string& seg : t->segments)
      want = want && !seg.empty() && seg.find_first_not_of(listed) == std::string::npos && seg.front() != '.' &&
             seg.back() != '.';
    EXPECT_EQ(IDSegments(*t), want) << s;
    if (want) {
      ++accepted;
      // Nothing escaped is left: the path is its own decoding.
      EXPECT_EQ(t->path, t->DecodedPath()) << s;
    }
  }
  EXPECT_GT(accepted, 100);
}

// The rule, written again from its statement: a target is canonical when it starts with
// "/", holds no "#", its query holds only query characters and well-formed escapes, and its
// path is "/" or the canonical spelling of non-empty, non-dot segments, none of which
// decodes to a separator, a terminator, "%" or a control byte.
namespace target_oracle {

bool plainInPath(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string spell(std::string_view decoded) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (plainInPath(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool oracle(const std::string& s) {
  if (s.empty() || s[0] != '/' || s.find('#') != std::string::npos) return false;
  const size_t q = s.find('?');
  const std::string path = s.substr(0, q);
  if (q != std::string::npos) {
    const std::string query = s.substr(q + 1);
    for (size_t i = 0; i < query.size(); ++i) {
      const unsigned char c = query[i];
      if (c == '%') {
        if (i + 2 >= query.size() || !std::isxdigit(static_cast<unsigned char>(query[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(query[i + 2])))
          return false;
        i += 2;
      } else if (!(c < 0x80 && (plainInPath(c) || c == '/' || c == '?'))) {
        return false;
      }
    }
  }
  if (path == "/") return true;
  // Decode naively, segment by segment, then demand the canonical spelling back.
  std::string rebuilt;
  size_t start = 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string raw = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 1])) && std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        decoded.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(raw[i]);
      }
    }
    if (decoded.empty() || decoded == "." || decoded == "..") return false;
    for (unsigned char c : decoded)
      if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
    rebuilt += "/" + spell(decoded);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return rebuilt == path;
}

}  // namespace target_oracle

TEST(Target, PropertyParsedMeansCanonicalAndForwardedAsChecked) {
  const std::array<std::string_view, 34> pieces = {
      "/",   "/",   "a",   "v1",  "chat", "completions", ".",   "..",  "%2F", "%2f", "%5C", "\\",
      "%2E", "%41", "%C3", "%c3", "%",   "%4",  "#",     "?",   "=",   "&",   ";",   " ",  "%00",
      "~",   "@",   "%20", "%3F", "%25", "\xC3", "+", "%7E", "%7F"};
  std::mt19937 rng(85);
  int accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s = rng() % 8 ? "/" : "";
    const int len = 1 + rng() % 8;
    for (int i = 0; i < len; ++i) s += pieces[rng() % pieces.size()];
    auto t = ParseTarget(s);
    ASSERT_EQ(t.has_value(), target_oracle::oracle(s)) << s;
    if (!t) continue;
    ++accepted;
    // What is forwarded is what was checked: the rebuilt target is the target itself, and
    // its path is the checked segments spelled again.
    EXPECT_EQ(t->String(), s);
    std::string spelled = t->segments.empty() ? "/" : "";
    for (const auto& seg : t->segments) spelled += "/" + target_oracle::spell(seg);
    EXPECT_EQ(spelled, t->path) << s;
  }
  EXPECT_GT(accepted, 100);  // the generator reaches both sides of the rule
}

}  // namespace
}  // namespace net
