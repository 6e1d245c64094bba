/*
 * Converts between nlohmann::json trees and this library's Writer and Value, for data whose shape
 * isn't fixed by a C++ type. Both directions recurse through arrays and objects and pass the first
 * error up.
 */
#include "base/json_dynamic.h"

#include <charconv>

namespace base::json::detail {

Status EncodeDynamic(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      w.Null();
      return Ok();
    case T::boolean:
      w.Bool(v.get<bool>());
      return Ok();
    case T::number_integer:
      w.Int(v.get<int64_t>());
      return Ok();
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return Ok();
    case T::number_float:
      return w.Double(v.get<double>());
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return Ok();
    case T::array:
      w.BeginArray();
      // A failing element returns before EndArray, leaving the array open in the writer; objects
      // behave the same way.
      for (const auto& e : v) BASE_TRY(EncodeDynamic(w, e));
      w.EndArray();
      return Ok();
    case T::object:
      w.BeginObject();
      // nlohmann::json sorts object keys by default, so names are written in that order, not in
      // input order.
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        BASE_TRY(EncodeDynamic(w, e));
      }
      w.EndObject();
      return Ok();
    case T::binary:
    case T::discarded:
      break;
  }
  return Err("json: unsupported dynamic value");
}

// Unlike the typed decoders, null here overwrites the target with a JSON null.
Status DecodeDynamic(const Value& v, nlohmann::json& out, DecodeContext& ctx) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = nullptr;
      return Ok();
    case Value::Kind::kBool:
      out = v.boolean();
      return Ok();
    case Value::Kind::kNumber: {
      std::string_view s = v.number();
      const char* end = s.data() + s.size();
      int64_t i = 0;
      // "-0" stays a double so it is written back as "-0", as Go's float64 is.
      if (auto r = std::from_chars(s.data(), end, i);
          r.ec == std::errc() && r.ptr == end && !(i == 0 && s[0] == '-')) {
        out = i;
        return Ok();
      }
      // Only values too big for int64_t succeed here, such as 18446744073709551615. "1.0", "1e3"
      // and "-0" fall through to double.
      uint64_t u = 0;
      if (auto r = std::from_chars(s.data(), end, u); r.ec == std::errc() && r.ptr == end) {
        out = u;
        return Ok();
      }
      double d = 0;
      BASE_TRY(DecodeDouble(v, d, "float64", ctx));
      out = d;
      return Ok();
    }
    case Value::Kind::kString:
      out = v.str();
      return Ok();
    case Value::Kind::kArray: {
      // Built locally so that an error leaves out untouched, and created as an array so that empty
      // input stays [] rather than null.
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.items()) {
        nlohmann::json x;
        BASE_TRY(DecodeDynamic(e, x, ctx));
        a.push_back(std::move(x));
      }
      out = std::move(a);
      return Ok();
    }
    case Value::Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      for (const Value& e : v.items()) {
        nlohmann::json x;
        BASE_TRY(DecodeDynamic(e, x, ctx));
        o[e.key()] = std::move(x);  // a repeated name: the last one wins
      }
      out = std::move(o);
      return Ok();
    }
  }
  return Ok();
}

}  // namespace base::json::detail
