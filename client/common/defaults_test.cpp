#include "client/common/defaults.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace velmor {
namespace {

// The build must carry two distinct Ed25519 public keys, or a default client would run
// without updater and registry.
TEST(Defaults, BuildCarriesTwoReleaseKeys) {
  const Defaults& d = BuiltInDefaults();
  auto pieces = base::Split(d.release_keys, ',');
  ASSERT_EQ(pieces.size(), 2u) << d.release_keys;
  std::vector<base::Bytes> keys;
  for (const auto& p : pieces) {
    auto k = base::Base64Decode(base::TrimSpace(p));
    ASSERT_TRUE(k) << p;
    EXPECT_EQ(k->size(), 32u) << p;
    keys.push_back(*k);
  }
  EXPECT_NE(keys[0], keys[1]);
}

// Only values another part depends on, each with the part that does.
TEST(Defaults, ValuesTheOtherPartsRelyOn) {
  const Defaults& d = BuiltInDefaults();
  // The command line's connect texts name port 18650, and its running-client probe walks
  // the fallback ports right after it.
  EXPECT_EQ(d.port, 18650);
  EXPECT_EQ(d.fallback_port_first, d.port + 1);
  EXPECT_GT(d.fallback_port_last, d.fallback_port_first);
  // The page's guard admits the IPv4 loopback host only.
  EXPECT_EQ(d.listen_host, "127.0.0.1");
  // The store's local token is the nine-character prefix and 48 hex digits.
  EXPECT_EQ(d.local_token_prefix.size(), 9u);
  // No extra trust anchor unless a test build adds one.
  EXPECT_TRUE(d.extra_ca_file.empty());
  // The account key never travels in clear text: every address is https, and paths are
  // joined to the gateway without a doubled "/".
  for (const std::string& a : {d.gateway, d.chat_service, d.manifest_mirror, d.model_hub, d.model_hub_mirror,
                               d.llama_release_host, d.download_proxy})
    EXPECT_TRUE(a.starts_with("https://")) << a;
  EXPECT_FALSE(d.gateway.ends_with("/"));
  // The Tor switch rewrites the default hosts to these version 3 onion names.
  for (const std::string& o : {d.gateway_onion, d.chat_onion}) {
    ASSERT_TRUE(o.ends_with(".onion")) << o;
    EXPECT_EQ(o.size(), 56u + 6u) << o;
  }
}

}  // namespace
}  // namespace velmor
