/*
 * Writes the page API's JSON replies: writeError wraps its text in ErrorReply and hands it to
 * writeJSON, which encodes the value before WriteJSONBytes sets any header, so a failed encoding
 * can still be answered with 500.
 */
#include "client/app/pageapi.h"

namespace velmor {

namespace {
struct ErrorBody {
  std::string message;
  BASE_JSON_FIELDS(Field("message", &ErrorBody::message));
};
struct ErrorReply {
  ErrorBody error;
  BASE_JSON_FIELDS(Field("error", &ErrorReply::error));
};
}  // namespace

namespace pageapi_detail {
void WriteJSONBytes(net::ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}
}  // namespace pageapi_detail

void writeError(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ErrorReply{{std::string(message)}});
}

}  // namespace velmor
