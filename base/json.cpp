#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"

namespace base::json {

namespace {

// Nesting deeper than this is refused; real documents stay far below it and the
// parser and decoder recurse once per level.
constexpr int kMaxDepth = 512;

constexpr char kHex[] = "0123456789abcdef";

constexpr uint32_t kReplacement = kRuneError;

// Quotes a character for a syntax error message, like Go's quoteChar.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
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
        if (depth >= kMaxDepth) return Err("exceeded max depth");
        BASE_TRY(ParseObject(out, depth + 1));
        break;
      case '[':
        if (depth >= kMaxDepth) return Err("exceeded max depth");
        BASE_TRY(ParseArray(out, depth + 1));
        break;
      case '"':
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
        if (out) out->kind_ = Value::Kind::kBool;
        break;
      case 'n':
        BASE_TRY(ParseLiteral("null"));
        if (out) out->kind_ = Value::Kind::kNull;
        break;
      default:
        if (c == '-' || IsDigit(c)) {
          BASE_TRY(ParseNumber());
          if (out) out->kind_ = Value::Kind::kNumber;
        } else {
          return Bad("looking for beginning of value");
        }
    }
    if (out) out->raw_ = s_.substr(start, pos_ - start);
    return Ok();
  }

  Status ParseLiteral(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != word[i]) {
        if (i == 0) return Bad("looking for beginning of value");
        return Bad(StrCat("in literal ", word, " (expecting ", QuoteChar(word[i]), ")"));
      }
    }
    return Ok();
  }

  Status ParseNumber() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Bad("in numeric literal");
    }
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
    if (s_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexVal(s_[pos_ + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // pos_ is just after the opening quote. Decodes like Go: invalid UTF-8 and lone
  // surrogates become U+FFFD.
  Status ParseString(std::string* out) {
    size_t run = pos_;  // start of bytes copied as they are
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
        ++pos_;
        run = pos_;
        continue;
      }
      pos_ += size;
    }
  }

  Status ParseArray(Value* out, int depth) {
    ++pos_;  // '['
    if (out) out->kind_ = Value::Kind::kArray;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    while (true) {
      SkipSpace();
      Value* item = nullptr;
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
  return p.ParseText(nullptr).has_value();
}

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
  auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    ++i;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    return c;
  }
  auto [r, size] = DecodeRune(s, i);
  i += size;
  if (r < 0) return 0x80000000u | c;
  if (r == 0x212A) return 'K';
  if (r == 0x017F) return 'S';
  return static_cast<uint32_t>(r);
}

}  // namespace

bool NameFoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const Value* Value::Find(std::string_view name) const {
  const Value* found = nullptr;
  for (const Value& m : items_) {
    if (NameFoldEqual(m.key_, name)) found = &m;
  }
  return found;
}

namespace detail {

int MatchField(std::string_view key, const std::string_view* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (names[i] == key) return i;
  }
  for (int i = 0; i < count; ++i) {
    if (NameFoldEqual(names[i], key)) return i;
  }
  return -1;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writer

namespace {

// Bytes AppendQuoted copies as they are: printable ASCII other than the quote, the
// backslash and the three HTML characters Go escapes.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The index of the first byte at or after i that is not plain, or s.size().
size_t PlainRunEnd(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  // Eight bytes at a time while none of them needs attention; the byte loop then finds
  // the first that does (these word tests are exact for "any byte").
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    uint64_t special = (x & kHighs) | ((x - 0x20 * kOnes) & ~x & kHighs) | has_zero(x ^ ('"' * kOnes)) |
                       has_zero(x ^ ('\\' * kOnes)) | has_zero(x ^ ('<' * kOnes)) | has_zero(x ^ ('>' * kOnes)) |
                       has_zero(x ^ ('&' * kOnes));
    if (special != 0) break;
    i += 8;
  }
  while (i < n && kPlainByte[p[i]]) ++i;
  return i;
}

// Appends before, then s as it is, then after (a 0 leaves out that byte), in one step.
void AppendAround(std::string& out, char before, std::string_view s, char after) {
  const size_t old = out.size();
  const size_t n = s.size() + (before != 0) + (after != 0);
  out.resize(old + n);
  char* p = out.data() + old;
  if (before != 0) *p++ = before;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  if (after != 0) p[s.size()] = after;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  size_t i = PlainRunEnd(s, 0);
  if (i == s.size()) {  // nothing to escape, the usual case
    AppendAround(out, '"', s, '"');
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  while (i < s.size()) {
    i = PlainRunEnd(s, i);
    if (i == s.size()) break;
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, size] = DecodeRune(s, i);
    if (r < 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {

// Appends valid JSON laid out as Go's json.Indent does, its outermost value at `depth`:
// each element on its own line starting with prefix and one indent per level, ": "
// after names, {} and [] kept short, white space outside strings dropped.
void AppendIndented(std::string& out, std::string_view json, std::string_view prefix, std::string_view indent,
                    int depth) {
  bool need_indent = false;  // after '{' or '[': the newline waits so {} and [] stay short
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default: {
        // A number or a literal: copy the whole run at once.
        size_t j = i + 1;
        while (j < json.size() && !IsSpace(json[j]) && json[j] != ',' && json[j] != '}' && json[j] != ']') ++j;
        out.append(json.substr(i, j - i));
        i = j - 1;
      }
    }
  }
}

}  // namespace

Writer::Writer(std::string& out, std::string_view prefix, std::string_view indent)
    : out_(out), indented_(true), prefix_(prefix), indent_(indent) {
  line_.push_back('\n');
  line_.append(prefix_);
}

void Writer::Newline() {
  const size_t want = 1 + prefix_.size() + static_cast<size_t>(depth_) * indent_.size();
  while (line_.size() < want) line_.append(indent_);
  out_.append(line_.data(), want);
}

// Before a value or a key: the comma and, when indented, the line break it needs.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (indented_) {
    if (open_) {
      open_ = false;
      ++depth_;
      Newline();
    } else if (need_comma_) {
      out_.push_back(',');
      Newline();
    }
    return;
  }
  if (need_comma_) out_.push_back(',');
}

void Writer::Open(char c) {
  Sep();
  out_.push_back(c);
  need_comma_ = false;
  open_ = indented_;
}

void Writer::Close(char c) {
  if (open_) {
    open_ = false;  // empty: {} and [] stay on one line
  } else if (indented_) {
    --depth_;
    Newline();
  }
  out_.push_back(c);
  need_comma_ = true;
}

void Writer::Null() {
  Sep();
  out_.append("null");
  need_comma_ = true;
}

void Writer::Bool(bool v) {
  Sep();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

namespace {

// Go's floatEncoder: shortest round-trip digits, exponent form below 1e-6 and from
// 1e21 on, with a one-digit negative exponent kept short ("1e-7").
template <class F>
Status AppendGoFloat(std::string& out, F v, std::string_view type) {
  if (std::isnan(v) || std::isinf(v)) {
    return Err(StrCat("json: unsupported value: ", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"),
                      " (", type, ")"));
  }
  F a = std::fabs(v);
  bool exp = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  // The shortest digits come from the scientific form. std::to_chars' fixed form is
  // not used: past 2^53 it prints the exact binary value ("999999999999999868928")
  // where Go pads the shortest digits with zeros ("999999999999999900000").
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return Ok();
  }
  std::string_view sci(buf, n);
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  // The digits without the point: at most 17 for a double.
  char digits[32];
  int nd = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[nd++] = c;
  }
  int e10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), e10);
  // Here -7 < e10 < 21: the digits with the decimal point e10 + 1 places in.
  int dp = e10 + 1;
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (dp >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, static_cast<size_t>(nd - dp));
  }
  return Ok();
}

}  // namespace

Status Writer::Double(double v) {
  Sep();
  BASE_TRY(AppendGoFloat(out_, v, "float64"));
  need_comma_ = true;
  return Ok();
}

Status Writer::Float(float v) {
  Sep();
  BASE_TRY(AppendGoFloat(out_, v, "float32"));
  need_comma_ = true;
  return Ok();
}

void Writer::String(std::string_view v) {
  Sep();
  AppendQuoted(out_, v);
  need_comma_ = true;
}

Status Writer::RawValue(std::string_view json) {
  if (json.empty()) {
    Null();
    return Ok();
  }
  if (auto st = Parser(json).ParseText(nullptr); !st) return Err("json: invalid raw value: " + st.error().message());
  Sep();
  if (indented_) {
    AppendIndented(out_, json, prefix_, indent_, depth_);
  } else {
    out_.append(json);
  }
  need_comma_ = true;
  return Ok();
}

void Writer::BeginObject() { Open('{'); }

void Writer::Key(std::string_view name) {
  Sep();
  if (PlainRunEnd(name, 0) == name.size()) {
    AppendAround(out_, '"', name, '"');
  } else {
    AppendQuoted(out_, name);
  }
  if (indented_) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
  need_comma_ = false;
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() { Open('['); }

void Writer::EndArray() { Close(']'); }

// ---------------------------------------------------------------------------
// Indent (Go's json.Indent layout).

Result<std::string> Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  BASE_TRY(Parser(json).ParseText(nullptr));
  std::string out;
  out.reserve(json.size() * 2);
  AppendIndented(out, json, prefix, indent, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding helpers

std::string DecodeContext::Where() const {
  if (path_.empty()) return "value";
  std::string out = "field ";
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i) out.push_back('.');
    out.append(path_[i]);
  }
  return out;
}

Error DecodeContext::TypeError(const Value& v, std::string_view type) const {
  std::string what(KindName(v.kind()));
  if (v.kind() == Value::Kind::kNumber) what = StrCat("number ", v.number());
  return Error(StrCat("json: cannot unmarshal ", what, " into ", Where(), " of type ", type));
}

Error DecodeContext::UnknownField(std::string_view name) const {
  std::string q;
  AppendQuoted(q, name);
  return Error("json: unknown field " + q);
}

Error DecodeContext::FieldError(std::string_view message) const {
  if (path_.empty()) return Error(StrCat("json: ", message));
  return Error(StrCat("json: ", Where(), ": ", message));
}

namespace detail {

Status DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out, std::string_view type,
                    DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, type));
  std::string_view s = v.number();
  int64_t x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || x < min || x > max) {
    return Err(ctx.TypeError(v, type));
  }
  out = x;
  return Ok();
}

Status DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out, std::string_view type, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, type));
  std::string_view s = v.number();
  uint64_t x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || x > max) return Err(ctx.TypeError(v, type));
  out = x;
  return Ok();
}

Status DecodeDouble(const Value& v, double& out, std::string_view type, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, type));
  std::string_view s = v.number();
  double x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error as in Go; underflow rounds towards zero.
    std::string copy(s);
    x = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(x)) return Err(ctx.TypeError(v, type));
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Err(ctx.TypeError(v, type));
  }
  out = x;
  return Ok();
}

Status DecodeFloat(const Value& v, float& out, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, "float32"));
  std::string_view s = v.number();
  float x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(s);
    x = std::strtof(copy.c_str(), nullptr);
    if (std::isinf(x)) return Err(ctx.TypeError(v, "float32"));
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Err(ctx.TypeError(v, "float32"));
  }
  out = x;
  return Ok();
}

Status EncodeTime(Writer& w, const Time& t) {
  int year = t.Civil().year;
  if (year < 0 || year > 9999) return Err("json: time year outside of range [0,9999]");
  // The offset is written as ±hh:mm, which RFC 3339 allows only up to 23:59.
  int offset_minutes = t.OffsetSeconds() / 60;
  if (offset_minutes >= 24 * 60 || offset_minutes <= -24 * 60)
    return Err("json: time zone hour outside of range [0,23]");
  // FormatRFC3339Nano's layout, built on the stack: this runs for every signed receipt
  // and every spool line.
  CivilTime c = t.Civil();
  char buf[40];
  char* p = buf;
  auto digits = [&p](int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  digits(c.year, 4);
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  if (c.nanosecond != 0) {
    *p++ = '.';
    int frac = c.nanosecond, width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    digits(frac, width);
  }
  if (t.OffsetSeconds() == 0) {
    *p++ = 'Z';
  } else {
    int zone = offset_minutes;
    *p++ = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    digits(zone / 60, 2);
    *p++ = ':';
    digits(zone % 60, 2);
  }
  w.String(std::string_view(buf, static_cast<size_t>(p - buf)));
  return Ok();
}

Status DecodeTime(const Value& v, Time& out, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kString) return Err(ctx.TypeError(v, "time"));
  auto t = ParseRFC3339(v.str());
  if (!t) return Err(ctx.FieldError(t.error().message()));
  out = *t;
  return Ok();
}

void EncodeBytes(Writer& w, const std::vector<uint8_t>& b) {
  // Padded standard base64 into a per-thread buffer, so keys and signatures cost no
  // allocation once it has grown.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  thread_local std::string text;
  text.resize((b.size() + 2) / 3 * 4);
  char* p = text.data();
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  w.String(text);
}

Status DecodeBytes(const Value& v, std::vector<uint8_t>& out, DecodeContext& ctx) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (v.kind() != Value::Kind::kString) return Err(ctx.TypeError(v, "[]uint8"));
  // Go's base64 decoder skips line breaks.
  std::string_view s = v.str();
  std::string stripped;
  if (s.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : s) {
      if (c != '\r' && c != '\n') stripped.push_back(c);
    }
    s = stripped;
  }
  auto b = Base64Decode(s);
  if (!b) return Err(ctx.FieldError(b.error().message()));
  out = std::move(*b);
  return Ok();
}

}  // namespace detail

}  // namespace base::json
