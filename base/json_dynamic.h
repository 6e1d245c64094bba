// nlohmann::json as a free-form member type of the base::json codec.
//
// Written with the codec's Go-compatible escaping and number forms (object keys in
// byte order, as nlohmann::json keeps them); read from the codec's own parse, so
// strings are already decoded the way Go decodes them. Numbers become integers when
// they are whole and fit int64 or uint64, doubles otherwise. A member of this type is
// empty for omit-empty only when it is null (Go's nil interface).
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace base::json {

namespace detail {
Status EncodeDynamic(Writer& w, const nlohmann::json& v);
Status DecodeDynamic(const Value& v, nlohmann::json& out, DecodeContext& ctx);
}  // namespace detail

template <>
struct Adapter<nlohmann::json> {
  static Status Encode(Writer& w, const nlohmann::json& v) { return detail::EncodeDynamic(w, v); }
  static Status Decode(const Value& v, nlohmann::json& out, DecodeContext& ctx) {
    return detail::DecodeDynamic(v, out, ctx);
  }
  static bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
};

}  // namespace base::json
