// JSON codec with Go-compatible output.
//
// A record declares its members once and gets both directions:
//
//   struct NodeInfo {
//     std::string node_id;
//     std::vector<std::string> tags;
//     std::optional<base::Time> seen;
//     BASE_JSON_FIELDS(Field("node_id", &NodeInfo::node_id),
//                      Field("tags", &NodeInfo::tags, OmitEmpty),
//                      Field("seen", &NodeInfo::seen, OmitEmpty));
//   };
//   std::string text = BASE_TRY(base::json::Encode(info));
//   NodeInfo back = BASE_TRY(base::json::Decode<NodeInfo>(text));
//
// Output matches Go's encoding/json byte for byte: members in declaration order, map
// keys in byte order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as
// \ufffd, floats in Go's shortest form. Input follows Go's Unmarshal: member names match
// exactly first, then without regard to ASCII case; unknown members are ignored unless
// strict; absent members keep the value they had; null leaves scalars alone and clears
// lists, maps, bytes and optionals.
//
// Member types: bool, integers of every width, float, double, std::string, Bytes
// (std::vector<uint8_t>, padded base64), base::Time (RFC 3339 with nanoseconds, offset
// kept), Duration (std::chrono::nanoseconds, integer nanoseconds), std::optional<T>,
// std::vector<T>, std::map<std::string, T>, records, json::Raw (the exact received
// bytes), nlohmann::json (include base/json_dynamic.h) and any type with an Adapter.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base {
class Time;  // base/time.h
}  // namespace base

namespace base::json {

// ---------------------------------------------------------------------------
// Field declarations.

struct Option {
  uint8_t bits;
};
// Leaves the member out when it holds Go's empty value: false, 0, "", an empty list,
// map or byte string, nullopt, an empty Raw, a null dynamic value. Records and times are
// never empty (as in Go).
inline constexpr Option OmitEmpty{1};
// Writes an empty list, map or byte string as null instead of [] / {} / "" (Go's nil
// slice or map). std::optional<std::vector<T>> is the other way to keep both apart.
inline constexpr Option NullIfEmpty{2};

template <class C, class M>
struct FieldSpec {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  uint8_t options;
  constexpr bool omit_empty() const { return options & OmitEmpty.bits; }
  constexpr bool null_if_empty() const { return options & NullIfEmpty.bits; }
};

template <class C, class M, class... O>
  requires(std::same_as<O, Option> && ...)
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member, O... options) {
  return FieldSpec<C, M>{name, member, static_cast<uint8_t>((0 | ... | options.bits))};
}

// Names visible inside BASE_JSON_FIELDS.
namespace field_dsl {
using ::base::json::Field;
using ::base::json::NullIfEmpty;
using ::base::json::OmitEmpty;
}  // namespace field_dsl

// Declares a record's members, in output order, inside the class body.
#define BASE_JSON_FIELDS(...)                        \
  static constexpr auto JsonFields() {               \
    using namespace ::base::json::field_dsl;         \
    return std::make_tuple(__VA_ARGS__);             \
  }

// A member that holds one JSON value exactly as received, and is written back verbatim
// (after checking that it is valid JSON). Empty means absent and is written as null.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// ---------------------------------------------------------------------------
// Parsed values (used by Decode and by custom adapters).

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The exact bytes of this value in the parsed text (which must outlive it).
  std::string_view raw() const { return raw_; }
  bool boolean() const { return bool_; }
  // The literal of a number ("-1.5e3").
  std::string_view number() const { return raw_; }
  // The decoded text of a string (invalid UTF-8 and lone surrogates as U+FFFD).
  const std::string& str() const { return str_; }
  // Array elements, or object members in input order (each with its key()).
  const std::vector<Value>& items() const { return items_; }
  // For an object member: its decoded name.
  const std::string& key() const { return key_; }
  // An object's member by name without regard to case; of several, the last one (as
  // in Go, each later member overwrites the earlier); nullptr when absent.
  const Value* Find(std::string_view name) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string_view raw_;
  std::string str_;
  std::string key_;
  std::vector<Value> items_;
};

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Value::Kind kind);

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// The result refers into `text`.
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of `text` (leading white space allowed) and ignores
// whatever follows it, as a stream decoder reading one value does.
Result<Value> ParsePrefix(std::string_view text);
// The results refer into their input, so a string that dies with the call (a
// temporary, a moved-from local) is refused at compile time: keep the text in a
// variable that outlives the value.
template <class S>
  requires std::same_as<std::remove_cvref_t<S>, std::string> && (!std::is_lvalue_reference_v<S>)
Result<Value> Parse(S&& text) = delete;
template <class S>
  requires std::same_as<std::remove_cvref_t<S>, std::string> && (!std::is_lvalue_reference_v<S>)
Result<Value> ParsePrefix(S&& text) = delete;
bool Valid(std::string_view text);

// Go's name matching: ASCII case folded, plus the Kelvin sign and long s that fold to
// ASCII letters.
bool NameFoldEqual(std::string_view a, std::string_view b);

// Re-lays out valid JSON the way Go's MarshalIndent does: each element on its own line
// starting with prefix and one indent per level, ": " after names, {} and [] kept short.
Result<std::string> Indent(std::string_view json, std::string_view prefix, std::string_view indent);

// ---------------------------------------------------------------------------
// Writer: compact output with Go's escaping. Commas and colons are placed
// automatically; adapters call the value methods and Key.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Indented output, laid out as Indent(compact, prefix, indent) would lay it out, in one
  // pass: the state file is written this way, and a second pass over it cost as much as
  // the encoding itself.
  Writer(std::string& out, std::string_view prefix, std::string_view indent);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  Status Double(double v);  // NaN and infinities are errors
  Status Float(float v);
  void String(std::string_view v);
  Status RawValue(std::string_view json);  // verbatim after validation; empty writes null
  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

 private:
  void Sep();
  void Newline();
  void Open(char c);
  void Close(char c);
  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  // Indented mode: just after '{' or '[' the newline waits, so {} and [] stay short.
  bool indented_ = false;
  bool open_ = false;
  int depth_ = 0;
  std::string_view prefix_;
  std::string_view indent_;
  // "\n", the prefix and depth_ indents, grown as the depth does.
  std::string line_;
};

// Appends s as a quoted JSON string with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Decoding state: options and the member path for error messages.

struct DecodeOptions {
  bool strict = false;  // refuse unknown members (Go's DisallowUnknownFields)
};

class DecodeContext {
 public:
  explicit DecodeContext(DecodeOptions options) : options_(options) {}
  const DecodeOptions& options() const { return options_; }

  // "json: cannot unmarshal <what> into field a.b of type <type>"; `what` is the value's
  // kind, or "number <literal>" for numbers.
  Error TypeError(const Value& v, std::string_view type) const;
  // "json: unknown field \"name\""
  Error UnknownField(std::string_view name) const;
  // "json: field a.b: <message>" for other failures (bad base64, bad time).
  Error FieldError(std::string_view message) const;

  void Push(std::string_view field) { path_.push_back(field); }
  void Pop() { path_.pop_back(); }

 private:
  std::string Where() const;
  DecodeOptions options_;
  std::vector<std::string_view> path_;
};

// ---------------------------------------------------------------------------
// Extension point: specialize for a type that is none of the built-in kinds.
//
//   template <> struct base::json::Adapter<MyType> {
//     static Status Encode(Writer& w, const MyType& v);
//     static Status Decode(const Value& v, MyType& out, DecodeContext& ctx);
//     static bool IsEmpty(const MyType& v);  // optional; default: never empty
//   };
template <class T, class Enable = void>
struct Adapter;

// Adapter for an enum written as strings. `names` is an array of
// std::pair<E, std::string_view>:
//   inline constexpr std::pair<Role, std::string_view> kRoleNames[] = {
//       {Role::kUser, "user"}, {Role::kAdmin, "admin"}};
//   template <> struct base::json::Adapter<Role> : base::json::EnumAdapter<Role, kRoleNames> {};
template <class E, const auto& names>
struct EnumAdapter {
  static Status Encode(Writer& w, const E& v) {
    for (const auto& [e, name] : names) {
      if (e == v) {
        w.String(name);
        return Ok();
      }
    }
    return Err("json: enum value without a name");
  }
  static Status Decode(const Value& v, E& out, DecodeContext& ctx) {
    if (v.is_null()) return Ok();
    if (v.kind() != Value::Kind::kString) return Err(ctx.TypeError(v, "string"));
    for (const auto& [e, name] : names) {
      if (name == v.str()) {
        out = e;
        return Ok();
      }
    }
    return Err(ctx.FieldError("unknown value \"" + v.str() + "\""));
  }
  // Empty for omit-empty when its name is "", as a Go string type is.
  static bool IsEmpty(const E& v) {
    for (const auto& [e, name] : names) {
      if (e == v) return name.empty();
    }
    return false;
  }
};

// ---------------------------------------------------------------------------
// Implementation details of the templates.

namespace detail {

template <class T>
concept Record = requires { T::JsonFields(); };
template <class T>
concept HasAdapter = requires { &Adapter<T>::Encode; };
template <class T>
concept AdapterWithIsEmpty = requires(const T& v) { { Adapter<T>::IsEmpty(v) } -> std::same_as<bool>; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
constexpr bool kIsBytes = std::is_same_v<T, std::vector<uint8_t>>;

template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                        !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                        !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

// Non-template pieces in json.cpp.
Status EncodeTime(Writer& w, const Time& t);
Status DecodeTime(const Value& v, Time& out, DecodeContext& ctx);
void EncodeBytes(Writer& w, const std::vector<uint8_t>& b);
Status DecodeBytes(const Value& v, std::vector<uint8_t>& out, DecodeContext& ctx);
Status DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out, std::string_view type,
                    DecodeContext& ctx);
Status DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out, std::string_view type, DecodeContext& ctx);
Status DecodeDouble(const Value& v, double& out, std::string_view type, DecodeContext& ctx);
// Rounds the literal straight to float, as Go's ParseFloat(s, 32) does: a literal that
// rounds to the largest float is accepted, one beyond it is an error.
Status DecodeFloat(const Value& v, float& out, DecodeContext& ctx);
// Index of the field matching `key` the way Go matches (exact first, then folded); -1 when none.
int MatchField(std::string_view key, const std::string_view* names, int count);

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasAdapter<T>) {
    if constexpr (AdapterWithIsEmpty<T>) return Adapter<T>::IsEmpty(v);
    else return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInt<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value ||
                       std::is_same_v<T, Raw>) {
    return v.empty();
  } else {
    return false;  // records, times
  }
}

template <class T>
Status Encode(Writer& w, const T& v, bool null_if_empty = false);
template <class T>
Status Decode(const Value& v, T& out, DecodeContext& ctx);

template <class T>
Status EncodeRecord(Writer& w, const T& v) {
  w.BeginObject();
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!st) return;
          const auto& member = v.*(field.member);
          if (field.omit_empty() && IsEmpty(member)) return;
          w.Key(field.name);
          st = Encode(w, member, field.null_if_empty());
        };
        (one(f), ...);
      },
      T::JsonFields());
  if (!st) return st;
  w.EndObject();
  return Ok();
}

template <class T>
Status DecodeRecord(const Value& v, T& out, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kObject) return Err(ctx.TypeError(v, "object"));
  static constexpr auto fields = T::JsonFields();
  constexpr int n = static_cast<int>(std::tuple_size_v<std::remove_const_t<decltype(fields)>>);
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);
  for (const Value& m : v.items()) {
    int idx = MatchField(m.key(), names.data(), n);
    if (idx < 0) {
      if (ctx.options().strict) return Err(ctx.UnknownField(m.key()));
      continue;
    }
    Status st = Ok();
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto one = [&](const auto& field) {
        ctx.Push(field.name);
        st = Decode(m, out.*(field.member), ctx);
        ctx.Pop();
      };
      ((idx == static_cast<int>(I) ? one(std::get<I>(fields)) : void()), ...);
    }(std::make_index_sequence<n>{});
    if (!st) return st;
  }
  return Ok();
}

template <class T>
Status Encode(Writer& w, const T& v, bool null_if_empty) {
  if constexpr (HasAdapter<T>) {
    return Adapter<T>::Encode(w, v);
  } else if constexpr (Record<T>) {
    return EncodeRecord(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInt<T>) {
    if constexpr (std::is_signed_v<T>) w.Int(v);
    else w.Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return w.Double(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return w.Float(v);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) w.Int(static_cast<U>(v));
    else w.Uint(static_cast<U>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, Time>) {
    return EncodeTime(w, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return w.RawValue(v.bytes);
  } else if constexpr (kIsBytes<T>) {
    if (null_if_empty && v.empty()) w.Null();
    else EncodeBytes(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) w.Null();
    else return Encode(w, *v);
  } else if constexpr (IsVector<T>::value) {
    if (null_if_empty && v.empty()) {
      w.Null();
      return Ok();
    }
    w.BeginArray();
    for (size_t i = 0; i < v.size(); ++i) {
      const typename T::value_type& e = v[i];
      BASE_TRY(Encode(w, e));
    }
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    if (null_if_empty && v.empty()) {
      w.Null();
      return Ok();
    }
    // std::map<std::string> iterates in byte order, as Go sorts map keys.
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      BASE_TRY(Encode(w, e));
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "base::json: type has no JSON form (declare JsonFields or an Adapter)");
  }
  return Ok();
}

template <class T>
Status Decode(const Value& v, T& out, DecodeContext& ctx) {
  using K = Value::Kind;
  if constexpr (HasAdapter<T>) {
    return Adapter<T>::Decode(v, out, ctx);
  } else if constexpr (Record<T>) {
    return DecodeRecord(v, out, ctx);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return Ok();
    if (v.kind() != K::kBool) return Err(ctx.TypeError(v, "bool"));
    out = v.boolean();
  } else if constexpr (kIsInt<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      BASE_TRY(DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x,
                            IntTypeName<T>(), ctx));
      if (!v.is_null()) out = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      BASE_TRY(DecodeUnsigned(v, std::numeric_limits<T>::max(), x, IntTypeName<T>(), ctx));
      if (!v.is_null()) out = static_cast<T>(x);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return DecodeFloat(v, out, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    BASE_TRY(DecodeDouble(v, x, "float64", ctx));
    if (!v.is_null()) out = static_cast<T>(x);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    U x{};
    BASE_TRY(Decode(v, x, ctx));
    if (!v.is_null()) out = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return Ok();
    if (v.kind() != K::kString) return Err(ctx.TypeError(v, "string"));
    out = v.str();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    int64_t x = 0;
    BASE_TRY(DecodeSigned(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), x,
                          "duration", ctx));
    if (!v.is_null()) out = std::chrono::nanoseconds(x);
  } else if constexpr (std::is_same_v<T, Time>) {
    return DecodeTime(v, out, ctx);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.bytes.assign(v.raw());
  } else if constexpr (kIsBytes<T>) {
    return DecodeBytes(v, out, ctx);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Decode(v, *out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != K::kArray) return Err(ctx.TypeError(v, "array"));
    out.clear();
    out.reserve(v.items().size());
    for (const Value& e : v.items()) {
      typename T::value_type x{};
      BASE_TRY(Decode(e, x, ctx));
      out.push_back(std::move(x));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != K::kObject) return Err(ctx.TypeError(v, "object"));
    // As in Go: existing entries stay, each received one is decoded fresh.
    for (const Value& e : v.items()) {
      typename T::mapped_type x{};
      BASE_TRY(Decode(e, x, ctx));
      out.insert_or_assign(e.key(), std::move(x));
    }
  } else {
    static_assert(sizeof(T) == 0, "base::json: type has no JSON form (declare JsonFields or an Adapter)");
  }
  return Ok();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Entry points.

// Writes v into w (for adapters of composite types).
template <class T>
Status EncodeTo(Writer& w, const T& v) {
  return detail::Encode(w, v);
}
// Decodes a parsed value into out (for adapters of composite types).
template <class T>
Status DecodeFrom(const Value& v, T& out, DecodeContext& ctx) {
  return detail::Decode(v, out, ctx);
}

// Compact encoding, as Go's json.Marshal.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  Writer w(out);
  BASE_TRY(detail::Encode(w, v));
  return out;
}

// Indented encoding, as Go's json.MarshalIndent(v, prefix, indent).
template <class T>
Result<std::string> EncodeIndent(const T& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Writer w(out, prefix, indent);
  BASE_TRY(detail::Encode(w, v));
  return out;
}

// Decodes into an existing value: members absent from the text keep their values.
template <class T>
Status DecodeInto(std::string_view text, T& out, DecodeOptions options = {}) {
  Value v = BASE_TRY(Parse(text));
  DecodeContext ctx(options);
  return detail::Decode(v, out, ctx);
}

// DecodeInto of the first JSON value of text; bytes after it are ignored.
template <class T>
Status DecodeFirstInto(std::string_view text, T& out, DecodeOptions options = {}) {
  Value v = BASE_TRY(ParsePrefix(text));
  DecodeContext ctx(options);
  return detail::Decode(v, out, ctx);
}

template <class T>
Result<T> Decode(std::string_view text, DecodeOptions options = {}) {
  T out{};
  BASE_TRY(DecodeInto(text, out, options));
  return out;
}

}  // namespace base::json
