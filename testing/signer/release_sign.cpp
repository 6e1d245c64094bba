// release-sign: signs a body read from standard input as a release manifest (or, with
// -registry, as an engine registry) and prints the signed document.
//
//   release-sign -new-key key.b64          writes a new key (0600), prints its public half
//   release-sign -key key.b64 < body.json  prints {"release": ..., "signature": ...}
//   release-sign -key key.pem -registry < registry.json
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/flags.h"
#include "testing/signer/signer.h"

int main(int argc, char** argv) {
  base::FlagSet fs("release-sign", base::ErrorHandling::kExitOnError);
  std::string* key_file = fs.String("key", "", "the private key `file` (64 bytes in base64, or PKCS#8 PEM)");
  std::string* new_key = fs.String("new-key", "", "write a new private key to this `file` and print its public key");
  bool* registry = fs.Bool("registry", false, "sign an engine registry instead of a release manifest");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.Parse(args);

  if (!new_key->empty()) {
    auto pair = releasesign::NewPair();
    if (!pair) {
      std::fprintf(stderr, "release-sign: %s\n", pair.error().message().c_str());
      return 1;
    }
    std::string text = base::Base64Encode(std::span<const uint8_t>(pair->key.data(), pair->key.size())) + "\n";
    if (auto st = base::CreateFileExclusive(*new_key, text, base::kModePrivate); !st) {
      std::fprintf(stderr, "release-sign: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", pair->pub.c_str());
    return 0;
  }
  if (key_file->empty()) {
    std::fprintf(stderr, "release-sign: -key or -new-key is required\n");
    return 2;
  }
  auto key = releasesign::ReadKey(*key_file);
  if (!key) {
    std::fprintf(stderr, "release-sign: %s\n", key.error().message().c_str());
    return 1;
  }
  std::string body{std::istreambuf_iterator<char>(std::cin), {}};
  std::string doc = *registry ? releasesign::Registry(*key, body) : releasesign::Release(*key, body);
  std::printf("%s\n", doc.c_str());
  return 0;
}
