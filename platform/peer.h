// The user at the other end of a loopback TCP connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace platform {

// For a connection seen from this side as local_addr <- remote_addr ("127.0.0.1:18650",
// "[::1]:51234"), the user owning the remote end's socket. Asks the kernel through
// sock_diag, else reads /proc/net/tcp and tcp6. Only loopback peers are looked up.
base::Result<uid_t> LoopbackPeerUID(std::string_view local_addr, std::string_view remote_addr);

// The /proc reading on its own, over the tables below proc_net ("/proc/net").
base::Result<uid_t> LoopbackPeerUIDFromProc(std::string_view local_addr, std::string_view remote_addr,
                                            const std::filesystem::path& proc_net = "/proc/net");

}  // namespace platform
