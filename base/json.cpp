/*
 * Parses JSON text by recursive descent straight from the bytes into a tree of Value objects, or
 * only checks its syntax when no output is given. The Parser methods share one cursor, and each
 * leaves it just after what it consumed, or on the offending byte when it reports a bad character.
 * Scalars keep views into the input, so the text must outlive the tree. The name functions at the
 * end compare member names with case folded; Value::Find and MatchField use them, with different
 * rules for which match wins.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/json_internal.h"
#include "base/strings.h"
#include "base/time.h"

namespace base::json {

using internal::IsSpace;
using internal::kHex;

namespace {

// Nesting deeper than this is refused; real documents stay far below it and the
// parser and decoder recurse once per level.
constexpr int kMaxDepth = 512;

constexpr uint32_t kReplacement = kRuneError;

// Quotes a character for a syntax error message, like Go's quoteChar.
std::string QuoteChar(char c) {
  // The single quote is escaped because the result is itself wrapped in single quotes. The double
  // quote needs no escape.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // char may be signed, so bytes from 0x80 up could be negative. The unsigned copy keeps the range
  // test and the table indexes below correct: 0xC3 splits into 0xC and 3.
  auto u = static_cast<uint8_t>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
  }
  std::string out = "'\\x";
  out.push_back(kHex[u >> 4]);
  out.push_back(kHex[u & 0xF]);
  out.push_back('\'');
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Accepts exactly one value: "1 2" parses the 1, skips the space and then fails on '2'.
  Status ParseText(Value* out) {
    SkipSpace();
    BASE_TRY(ParseValue(out, 0));
    SkipSpace();
    if (pos_ < s_.size()) return Bad("after top-level value");
    return Ok();
  }

  // One value after optional white space; whatever follows it is left alone.
  Status ParseFirst(Value* out) {
    SkipSpace();
    return ParseValue(out, 0);
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // pos_ must already stand on the offending byte, since the message quotes it. At the end of the
  // text the context is dropped and the end-of-input message is used.
  std::unexpected<Error> Bad(std::string_view context) {
    if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
    return Err(StrCat("invalid character ", QuoteChar(s_[pos_]), " ", context));
  }

  // out == nullptr: only check the syntax.
  Status ParseValue(Value* out, int depth) {
    if (pos_ >= s_.size()) return Bad("");
    size_t start = pos_;
    char c = s_[pos_];
    switch (c) {
      case '{':
        // depth counts the containers around this value and is 0 at the top. 512 nested containers
        // are therefore accepted and the 513th is refused, which bounds the recursion.
        if (depth >= kMaxDepth) return Err("exceeded max depth");
        BASE_TRY(ParseObject(out, depth + 1));
        break;
      case '[':
        if (depth >= kMaxDepth) return Err("exceeded max depth");
        BASE_TRY(ParseArray(out, depth + 1));
        break;
      case '"':
        // ParseString expects the cursor after the opening quote.
        ++pos_;
        BASE_TRY(ParseString(out ? &out->str_ : nullptr));
        if (out) out->kind_ = Value::Kind::kString;
        break;
      case 't':
        BASE_TRY(ParseLiteral("true"));
        if (out) {
          out->kind_ = Value::Kind::kBool;
          out->bool_ = true;
        }
        break;
      case 'f':
        BASE_TRY(ParseLiteral("false"));
        // bool_ is not assigned, because every Value passed in is newly made and starts out false.
        if (out) out->kind_ = Value::Kind::kBool;
        break;
      case 'n':
        BASE_TRY(ParseLiteral("null"));
        if (out) out->kind_ = Value::Kind::kNull;
        break;
      default:
        if (c == '-' || IsDigit(c)) {
          // Only the syntax is checked. The number is not converted; its literal stays available
          // through raw_, so no precision is lost here.
          BASE_TRY(ParseNumber());
          if (out) out->kind_ = Value::Kind::kNumber;
        } else {
          return Bad("looking for beginning of value");
        }
    }
    // Spans the value's own bytes, with quotes or brackets but without surrounding white space. It
    // points into the text and not into the tree, so it stays valid when Values move as a vector
    // grows.
    if (out) out->raw_ = s_.substr(start, pos_ - start);
    return Ok();
  }

  Status ParseLiteral(std::string_view word) {
    // The cursor moves with each matched letter, so the error names the first one that differs:
    // "trux" reports 'x' and says that 'e' was expected.
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != word[i]) {
        if (i == 0) return Bad("looking for beginning of value");
        return Bad(StrCat("in literal ", word, " (expecting ", QuoteChar(word[i]), ")"));
      }
    }
    return Ok();
  }

  // The cursor must be on '-' or a digit, which ParseValue checks before the call.
  Status ParseNumber() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad("in numeric literal");
    }
    // A leading zero ends the integer part. For "01" the number is just 0, and ParseText then
    // rejects the '1' that follows.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad("after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad("in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return Ok();
  }

  // Reads four hex digits at pos_; -1 when they are not there.
  int ReadHex4() {
    // The subtraction is unsigned and relies on pos_ never passing the end of the text.
    if (s_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexVal(s_[pos_ + i]);
      if (h < 0) return -1;
      // "00e9" goes through 0, 0, 14 and 14 * 16 + 9 = 233. Four digits give at most 0xFFFF, so
      // int cannot overflow.
      v = v * 16 + h;
    }
    return v;
  }

  // pos_ is just after the opening quote. Decodes like Go: invalid UTF-8 and lone
  // surrogates become U+FFFD.
  Status ParseString(std::string* out) {
    size_t run = pos_;  // start of bytes copied as they are
    // Appends the bytes from run up to the cursor. It must be called before the cursor steps over
    // an escape or a bad byte, and run must be reset afterwards, or bytes would be copied twice or
    // raw.
    auto flush = [&] {
      if (out) out->append(s_.data() + run, pos_ - run);
    };
    while (true) {
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        flush();
        ++pos_;
        if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
        char e = s_[pos_];
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return Bad("in string escape code");
        }
        ++pos_;
        if (simple) {
          if (out) out->push_back(simple);
        } else {
          int r = ReadHex4();
          if (r < 0) {
            // Point at the offending character for the message.
            while (pos_ < s_.size() && HexVal(s_[pos_]) >= 0) ++pos_;
            return Bad("in \\u hexadecimal character escape");
          }
          pos_ += 4;
          uint32_t rune = static_cast<uint32_t>(r);
          if (rune >= 0xD800 && rune < 0xE000) {
            rune = kReplacement;
            // Only a high surrogate can start a pair, and the second escape needs six more bytes.
            // Otherwise the rune stays the replacement character.
            if (r < 0xDC00 && s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              int lo = ReadHex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (lo - 0xDC00);
                pos_ += 4;
              } else {
                pos_ = save;  // the next escape is read on its own
              }
            }
          }
          if (out) AppendRune(*out, rune);
        }
        run = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      auto [r, size] = DecodeRune(s_, pos_);
      if (r < 0) {
        flush();
        if (out) AppendRune(*out, kReplacement);
        // Only one byte is skipped, so a valid character that starts right after a bad byte is
        // still decoded.
        ++pos_;
        run = pos_;
        continue;
      }
      // Valid multi-byte characters stay in the current run and are copied by the next flush.
      pos_ += size;
    }
  }

  Status ParseArray(Value* out, int depth) {
    ++pos_;  // '['
    if (out) out->kind_ = Value::Kind::kArray;
    SkipSpace();
    // An empty array is recognized only here, before the first element. In "[1,]" the ']' reaches
    // ParseValue, which refuses it.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      Value* item = nullptr;
      // The pointer is valid until the next emplace_back on this vector. Parsing the element grows
      // only the element's own items_, so it holds for as long as it is used.
      if (out) item = &out->items_.emplace_back();
      BASE_TRY(ParseValue(item, depth));
      SkipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      return Bad("after array element");
    }
  }

  Status ParseObject(Value* out, int depth) {
    ++pos_;  // '{'
    if (out) out->kind_ = Value::Kind::kObject;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      // Also refuses a trailing comma: in {"a":1,} the '}' stands where a key must start.
      if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
      ++pos_;
      std::string key;
      BASE_TRY(ParseString(out ? &key : nullptr));
      SkipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] != ':') return Bad("after object key");
      ++pos_;
      SkipSpace();
      Value* item = nullptr;
      if (out) {
        item = &out->items_.emplace_back();
        // Members with the same name are all kept, in input order. Which one counts is left to the
        // reader of the tree.
        item->key_ = std::move(key);
      }
      BASE_TRY(ParseValue(item, depth));
      SkipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      return Bad("after object key:value pair");
    }
  }

  std::string_view s_;
  // Next byte to read; it may equal s_.size() but never exceeds it.
  size_t pos_ = 0;
};

Result<Value> Parse(std::string_view text) {
  Value v;
  Parser p(text);
  BASE_TRY(p.ParseText(&v));
  return v;
}

Result<Value> ParsePrefix(std::string_view text) {
  Value v;
  Parser p(text);
  BASE_TRY(p.ParseFirst(&v));
  return v;
}

bool Valid(std::string_view text) {
  Parser p(text);
  // With a null output no tree is built, and the rules are the same as in Parse, including the
  // depth limit.
  return p.ParseText(nullptr).has_value();
}

Status internal::CheckSyntax(std::string_view json) { return Parser(json).ParseText(nullptr); }

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Name matching

namespace {

// The next folded unit of a name: ASCII letters upper-cased, the Kelvin sign and the
// long s as the letters they fold to, other runes as themselves, invalid bytes apart.
uint32_t NextFolded(std::string_view s, size_t& i) {
  // i must be inside s. It is moved past the unit that was read, so repeated calls walk the whole
  // name.
  auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    ++i;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    return c;
  }
  auto [r, size] = DecodeRune(s, i);
  i += size;
  // Runes end at 0x10FFFF, so the top bit keeps an invalid byte from ever equalling a real
  // character. Two invalid bytes match only when they are the same.
  if (r < 0) return 0x80000000u | c;
  if (r == 0x212A) return 'K';
  if (r == 0x017F) return 'S';
  return static_cast<uint32_t>(r);
}

}  // namespace

bool NameFoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // The two positions move separately because folded equals can differ in length: the long s takes
  // two bytes and 's' takes one.
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  // Both names must be used up, so "ab" does not match "abc".
  return i == a.size() && j == b.size();
}

const Value* Value::Find(std::string_view name) const {
  const Value* found = nullptr;
  // The loop runs to the end so that the last match wins. An exact spelling has no priority: with
  // members "A" and then "a", Find("A") returns the second.
  for (const Value& m : items_) {
    if (NameFoldEqual(m.key_, name)) found = &m;
  }
  return found;
}

namespace detail {

int MatchField(std::string_view key, const std::string_view* names, int count) {
  // Exact matches are tried over all names first. With the fields "ID" and "id", the key "id"
  // gives index 1, although a folded search alone would stop at 0.
  for (int i = 0; i < count; ++i) {
    if (names[i] == key) return i;
  }
  for (int i = 0; i < count; ++i) {
    if (NameFoldEqual(names[i], key)) return i;
  }
  return -1;
}

}  // namespace detail

}  // namespace base::json
