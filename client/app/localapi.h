// The local API token test and the page's switch for it (GET and POST /api/localapi).
// The local server routes these and calls LocalAuthed from its guard.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "client/app/store.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// True only when the setting local_api is on, the token file holds a token, and the
// request presents exactly it: after "Bearer " in Authorization, or else in x-api-key.
// The comparison takes the same time whichever bytes differ.
bool LocalAuthed(const Store& store, const net::Request& req);

// The view both routes answer with.
struct LocalAPIView {
  bool on = false;
  std::string base;
  std::optional<std::string> token;  // only while on
  BASE_JSON_FIELDS(Field("on", &LocalAPIView::on), Field("base", &LocalAPIView::base),
                   Field("token", &LocalAPIView::token, OmitEmpty));
};

LocalAPIView MakeLocalAPIView(const Store& store, std::string_view port);

// GET /api/localapi.
void HandleLocalAPIGet(const Store& store, std::string_view port, const net::Request& req, net::ResponseWriter& w);
// POST /api/localapi: body {"on": bool, "renew": bool}.
void HandleLocalAPIPost(Store& store, std::string_view port, const net::Request& req, net::ResponseWriter& w);

}  // namespace velmor
