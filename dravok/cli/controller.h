// dravok controller: the control plane's flags, its start-up checks in order, the two
// background tasks and serving.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "net/server.h"

namespace cli {

// Whether a -listen address binds to loopback only: a 127.0.0.0/8 or ::1 host, or
// "localhost". An empty host (":18000", every interface), any other address or name,
// and text that is not host:port are not.
bool LoopbackListen(std::string_view listen);

// How the controller's server treats connections: the server's header, idle and body
// limits, and a cap kept a reserve below the open-file limit, followed as it changes.
net::ServerOptions ControllerServerOptions();

// The command. It returns only when the start-up fails or serving stops: 2 for flag
// errors and the plain-line refusals of number flags, -attest-verifiers and -attest-quorum, 1 after
// the ERROR record of a failed step.
int ControllerCommand(std::span<const std::string> args);

}  // namespace cli
