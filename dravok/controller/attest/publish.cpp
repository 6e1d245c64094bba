/*
 * Turns a log URL and a token into a hook that makes one append per call and hands back success or
 * the append's error, dropping the entry's index.
 */
#include "dravok/controller/attest/publish.h"

#include <memory>

#include "base/secret.h"
#include "tlog/tlog.h"

namespace controller {

PublishFn TLogPublisher(std::string url, std::string token) {
  // Shared because std::function copies its callable: the copies of the hook then use this one
  // buffer.
  auto secret = std::make_shared<base::SecretBytes>(base::SecretBytes::FromString(token));
  base::WipeString(token);
  return [url = std::move(url), secret](std::string_view type, std::string_view name,
                                        std::string_view data) -> base::Status {
    const std::string_view bearer(reinterpret_cast<const char*>(secret->data()), secret->size());
    tlog::Statement st{.type = std::string(type), .name = std::string(name), .data = std::string(data)};
    auto index = tlog::Append({}, nullptr, url, bearer, st, std::chrono::seconds(10));
    if (!index) return base::Err(index.error());
    return base::Ok();
  };
}

}  // namespace controller
