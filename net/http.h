// HTTP requests, response writers, the router and the small reply helpers shared by every
// server of the system. Handlers are plain synchronous functions, as in Go:
//
//   net::Router r;
//   r.Handle("GET", "/v1/nodes/{id}", [](const net::Request& req, net::ResponseWriter& w) {
//     net::WriteText(w, 200, req.PathValue("id"));
//   });
//
// The server (net/server.h) runs connections asynchronously and calls handlers on a worker
// pool; a handler that has to wait long (a long poll) parks its response instead of
// holding its thread.
#pragma once

#include "net/recorder.h"
#include "net/request.h"
#include "net/router.h"
#include "net/writer.h"
