// URL checks shared by the clients that carry secrets.
#pragma once

#include <string_view>

namespace net {

// True for a URL that curl would fetch in clear text ("http:" with any number of
// slashes, or no scheme at all) from a host that is not a loopback address
// (127.0.0.0/8, ::1, "localhost"): a token sent there could be read on the way.
bool PlainToRemote(std::string_view url);

}  // namespace net
