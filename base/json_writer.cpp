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

// Appends valid JSON laid out as Go's json.Indent does, its outermost value at `depth`:
// each element on its own line starting with prefix and one indent per level, ": "
// after names, {} and [] kept short, white space outside strings dropped.
void internal::AppendIndented(std::string& out, std::string_view json, std::string_view prefix,
                              std::string_view indent, int depth) {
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
  if (auto st = internal::CheckSyntax(json); !st) return Err("json: invalid raw value: " + st.error().message());
  Sep();
  if (indented_) {
    internal::AppendIndented(out_, json, prefix_, indent_, depth_);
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
  BASE_TRY(internal::CheckSyntax(json));
  std::string out;
  out.reserve(json.size() * 2);
  internal::AppendIndented(out, json, prefix, indent, 0);
  return out;
}

}  // namespace base::json
