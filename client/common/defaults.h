// The client's built-in values in one record. Every client object takes the record it
// should use, so tests hand in their own (loopback gateways, another port, a test CA).
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace velmor {

struct Defaults {
  // The build's version.
  std::string version = "0.3.5";

  // Platform addresses. The default gateway is also the only entry of the default
  // endpoint list; the mirror serves the release manifest from a second domain.
  std::string gateway = "https://gateway.velmor.example";
  std::string chat_service = "https://chat.velmor.example";
  std::string manifest_mirror = "https://updates.velmor-mirror.example/client/manifest.json";
  // The engine build registry's source on the second domain (the gateway's own comes after).
  std::string registry_mirror = "https://updates.velmor-mirror.example/client/registry.json";
  // Onion hosts that stand for the gateway and the chat service while Tor is on.
  std::string gateway_onion = "velmorgatewayplaceholderaddressxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
  std::string chat_onion = "velmorchatserviceplaceholderaddressxxxxxxxxxxxxxxxxxxxxx.onion";

  // The page's listening address and the ports tried when it is taken.
  std::string listen_host = "127.0.0.1";
  int port = 18650;
  int fallback_port_first = 18651;
  int fallback_port_last = 18699;

  // Name of the data folder (below the per-user configuration folder) and of the
  // start-at-logon entry.
  std::string folder_name = "Velmor";
  std::string autostart_name = "Velmor";

  // The first nine characters of every local API token.
  std::string local_token_prefix = "vlmlocal_";

  // Release public keys: two Ed25519 keys in standard base64, comma-separated.
  std::string release_keys;

  // Hosts of the built-in engine build table and of the reference model.
  std::string llama_release_host = "https://llama-releases.velmor.example";
  std::string download_proxy = "https://dl-proxy.velmor.example/";
  std::string model_hub = "https://models.velmor.example";
  std::string model_hub_mirror = "https://models-mirror.velmor.example";
  // The reference model's expected SHA-256 and size; empty or 0: the built-in ones.
  std::string ref_model_sha256;
  int64_t ref_model_size = 0;

  // A CA file trusted besides the system's, for test builds; empty = none.
  std::string extra_ca_file;

  // Test builds read the record from a JSON file; absent members keep the built-in values.
  BASE_JSON_FIELDS(Field("version", &Defaults::version), Field("gateway", &Defaults::gateway),
                   Field("chat_service", &Defaults::chat_service),
                   Field("manifest_mirror", &Defaults::manifest_mirror),
                   Field("registry_mirror", &Defaults::registry_mirror),
                   Field("gateway_onion", &Defaults::gateway_onion), Field("chat_onion", &Defaults::chat_onion),
                   Field("listen_host", &Defaults::listen_host), Field("port", &Defaults::port),
                   Field("fallback_port_first", &Defaults::fallback_port_first),
                   Field("fallback_port_last", &Defaults::fallback_port_last),
                   Field("folder_name", &Defaults::folder_name), Field("autostart_name", &Defaults::autostart_name),
                   Field("local_token_prefix", &Defaults::local_token_prefix),
                   Field("release_keys", &Defaults::release_keys),
                   Field("llama_release_host", &Defaults::llama_release_host),
                   Field("download_proxy", &Defaults::download_proxy), Field("model_hub", &Defaults::model_hub),
                   Field("model_hub_mirror", &Defaults::model_hub_mirror),
                   Field("ref_model_sha256", &Defaults::ref_model_sha256, OmitEmpty),
                   Field("ref_model_size", &Defaults::ref_model_size, OmitEmpty),
                   Field("extra_ca_file", &Defaults::extra_ca_file));
};

// The record of this build (release keys from the build configuration).
const Defaults& BuiltInDefaults();

}  // namespace velmor
