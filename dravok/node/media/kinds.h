// The engine kinds of media models: a ComfyUI instance the node's owner runs (reached by
// its address) and a stable-diffusion.cpp folder.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "dravok/node/engine/engine.h"
#include "dravok/node/models/fetch.h"

namespace media {

// Asks the fetcher for each auxiliary file of the assignment in order; the first one that
// fails or is not there yet ends the call with its role and progress.
struct auxStatus {
  bool ready = false;
  std::string progress;
  std::optional<base::Error> err;
};
auxStatus ensureAux(std::stop_token stop, node::modelFetcher& fetcher, const wire::Assignment& a);

// Where an auxiliary file lies on the node: the model folder and the file's last path part.
std::filesystem::path auxPath(const std::filesystem::path& model_dir, const wire::AuxFile& f);

class comfyKind : public node::engineKind {
 public:
  std::string dir(const std::string& path) const override { return path; }
  node::prepResult prepare(std::stop_token, const node::prep&) override { return {.ready = true}; }
  bool needsFile() const override { return false; }
  base::Result<std::unique_ptr<node::engineProc>> start(const node::launch& l) override;
  bool healthy(std::stop_token stop, const std::string& base) override { return node::healthy(stop, base); }
};

class sdKind : public node::engineKind {
 public:
  std::string dir(const std::string& path) const override;
  node::prepResult prepare(std::stop_token stop, const node::prep& p) override;
  bool needsFile() const override { return true; }
  base::Result<std::unique_ptr<node::engineProc>> start(const node::launch& l) override;
  bool healthy(std::stop_token stop, const std::string& base) override { return node::healthy(stop, base); }

 private:
  std::filesystem::path modelDir_;  // learned from the fetcher at prepare
};

}  // namespace media
