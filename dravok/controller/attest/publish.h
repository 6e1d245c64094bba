// The controller's publish hook bound to a transparency log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace controller {

using PublishFn = std::function<base::Status(std::string_view type, std::string_view name, std::string_view data)>;

// A hook that appends {type, name, data} to the log at url with the bearer token,
// giving up after 10 s, and returns the append's error unchanged. The token is kept in
// a wiped buffer, never logged, and never sent over plain http to a remote host.
PublishFn TLogPublisher(std::string url, std::string token);

}  // namespace controller
