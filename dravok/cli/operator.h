// The operator client: an identity of role operator, enrolled with the controller's CA
// the first time and kept in a certificate file beside the key (renewed when it nears
// its end), makes one request over mutual TLS to an operator route.
//
//   OperatorFlags op;
//   DefineOperatorFlags(flags, op, JoinHelp::kStandard);
//   BASE_TRY(flags.Parse(args));
//   std::string reply;
//   BASE_TRY(operatorCall({}, op, "/v1/tokens", body_json, &reply));
//
// Bodies go as compact JSON text (none: the JSON null); replies come back as the raw
// bytes of the body for the caller to decode.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "base/result.h"

namespace cli {

// The flags every operator command shares.
struct OperatorFlags {
  std::string* controller = nullptr;
  std::string* ca = nullptr;
  std::string* key = nullptr;
  std::string* join_token = nullptr;
};

enum class JoinHelp { kStandard, kRevoke };

void DefineOperatorFlags(base::FlagSet& flags, OperatorFlags& op, JoinHelp join_help);

// Where the certificate of the key at key_path is kept: "<key_path>.cert.pem", 0600.
std::string OperatorCertPath(const std::string& key_path);

// Enrols, then sends method to the controller URL (trailing "/" removed) + path with
// Content-Type application/json and body (nullopt: "null"). 2xx is success; with a
// reply the body (at most 64 MiB) is stored there. Any other status fails with
// "<status line>: <first 512 bytes of the body, trimmed>".
base::Status operatorDo(std::stop_token stop, std::string_view method, const OperatorFlags& op,
                        std::string_view path, const std::optional<std::string>& body, std::string* reply);
// operatorDo with POST.
base::Status operatorCall(std::stop_token stop, const OperatorFlags& op, std::string_view path,
                          const std::optional<std::string>& body, std::string* reply);
// Enrols, then GETs the path without body or content type. Only 200 is success; the
// raw body goes to reply. A body above 64 MiB fails with "response body too large".
base::Status operatorGet(std::stop_token stop, const OperatorFlags& op, std::string_view path, std::string* reply);

// One path segment with every byte outside A-Z, a-z, 0-9, "-", "_" and "~" written as
// %XX, dots included, so a value can never reach another route.
std::string PathSegment(std::string_view value);

}  // namespace cli
