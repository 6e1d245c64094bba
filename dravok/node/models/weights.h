// Sealed weights on the node: the check of the model file against its signed manifest
// before every engine start, and for an encrypted model the data-key request, the
// decryption into a private temporary file, and its removal once the engine has loaded it.
//
//   auto w = BASE_TRY(node::newWeights(ca_pem, fetch_key, assignment));
//   auto opened = BASE_TRY(w->open(stop));   // before every start: path, read-whole flag
//   ... engine healthy: w->dropPlaintext(); engine stopped: w->close();
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "artifact/manifest.h"
#include "base/result.h"
#include "base/secret.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/envelope.h"

namespace node {

// Obtains the model's data key.
using KeyFunc = std::function<base::Result<base::SecretBytes>(std::stop_token)>;

// Folders of plaintext are made in the system temporary folder with this prefix.
inline constexpr std::string_view kWeightsPrefix = "ondrel-weights-";

struct Opened {
  std::filesystem::path path;
  bool read_whole = false;  // the engine must read the file whole (it is deleted soon)
};

class weights {
 public:
  weights(wire::Assignment a, std::optional<artifact::Manifest> m, KeyFunc fetch);
  // close().
  ~weights();
  weights(const weights&) = delete;
  weights& operator=(const weights&) = delete;

  base::Result<Opened> open(std::stop_token stop);
  // True when no plaintext file remains on disk.
  bool dropPlaintext();
  // dropPlaintext, then removes the temporary folder and releases its lock.
  void close();

  // The current plaintext path; empty when none was made.
  std::filesystem::path plaintextPath() const;

 private:
  base::Status makeDirLocked(const std::unique_lock<std::mutex>&);
  bool dropLocked(const std::unique_lock<std::mutex>&);

  wire::Assignment a_;
  std::optional<artifact::Manifest> m_;
  KeyFunc fetch_;
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  mutable std::mutex mu_;
  std::filesystem::path plain_;
  bool removed_ = false;
};

// Verifies the assignment's manifest against the authority (none without one). The first
// call of the process first removes plaintext folders that earlier runs left behind.
base::Result<std::unique_ptr<weights>> newWeights(std::string_view ca_pem, KeyFunc fetch, const wire::Assignment& a);

// Removes the "ondrel-weights-*" folders of this user under tmp whose lock can be taken
// (a live weights object of any process holds its folder's lock). Returns how many.
int sweepStalePlaintext(const std::filesystem::path& tmp);

// POSTs {"model": model} to controller + "/v1/nodes/" + node + "/dek" and returns the key.
base::Result<base::SecretBytes> fetchDEK(std::stop_token stop, const wire::RequestFunc& send,
                                         const std::string& controller, const std::string& node,
                                         const std::string& model);

}  // namespace node
