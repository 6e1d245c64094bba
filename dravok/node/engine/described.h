// Engines described in the engine-specs file: loading the table, expanding a spec's
// templates into a command line, starting and probing such an engine, the install-request
// folder through which the node asks the desktop client to install one, and the reports
// of the described engines in the node's registration.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/node/engine/engine.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"
#include "fit/engine_spec.h"

namespace node {

using specTable = std::map<std::string, fit::EngineSpec>;

// Longest wait for the client to install a described engine.
inline constexpr base::Duration kEngineInstallLimit = std::chrono::hours(3);

// No table and no error for an empty path; otherwise the read or parse error, or the table.
base::Result<std::optional<specTable>> loadEngineSpecs(const std::string& path);

// Replaces {host} {port} {model} {ctx} {parallel} in one pass; other braces stay.
std::string specExpand(const std::string& tmpl, const std::string& file, int port, const fit::EngineSpec& spec,
                       const wire::Assignment& a);

struct specCmd {
  std::string program;
  std::vector<std::string> args;
  // The node's environment followed by the spec's entries; a later name wins.
  std::vector<std::string> env;
};
specCmd specCommand(const std::string& root, const std::string& file, int port, const fit::EngineSpec& spec,
                    const wire::Assignment& a);

// Starts the described engine with the install root as its working folder.
base::Result<std::unique_ptr<execProc>> startSpec(const std::string& root, const std::string& file, int port,
                                                  const fit::EngineSpec& spec, const wire::Assignment& a);

// True when GET base + the spec's health path ("/health" when empty) answers 200 within 2 s.
bool specHealthy(std::stop_token stop, const std::string& base, const fit::EngineSpec& spec);

struct installCheck {
  bool ready = false;
  std::string fail;  // non-empty: the assignment cannot run
};

// Whether the described engine is installed under root; otherwise asks the client through
// installDir and waits, with the give-up clock since (zero: not waiting), up to 3 hours.
installCheck specInstallFor(const std::string& installDir, const std::string& root, base::Time& since,
                            base::Time now, const fit::EngineSpec& spec);

// Longest wait for the client to install stable-diffusion.cpp.
inline constexpr base::Duration kSDInstallLimit = std::chrono::minutes(30);

// The first of dir/ffmpeg and dir/bin/ffmpeg that is a regular file; "" when neither is.
std::string findFFmpeg(const std::string& dir);

struct videoTools {
  bool ready = false;
  std::string missing;  // "sd-cli" or "ffmpeg"
};
// Whether dir holds the video tools: sd-cli and ffmpeg.
videoTools sdVideoReady(const std::string& dir);

// Like specInstallFor for stable-diffusion.cpp in dir: sd-server in image mode, the video
// tools in video mode; waits up to 30 minutes.
installCheck sdInstallFor(const std::string& installDir, const std::string& dir, bool video, base::Time& since,
                          base::Time now);

// One report per described engine, by ascending id.
std::vector<wire::EngineReport> specReports(const specTable* table);

// The described kind: an engine of the engine-specs table, installed under engineRoot/id/version
// (or in the engine table's folder when no engine root is set).
class specKind : public engineKind {
 public:
  explicit specKind(fit::EngineSpec spec) : spec_(std::move(spec)) {}
  std::string dir(const std::string& path) const override { return path; }
  prepResult prepare(std::stop_token stop, const prep& p) override;
  bool needsFile() const override { return true; }
  base::Result<std::unique_ptr<engineProc>> start(const launch& l) override;
  bool healthy(std::stop_token stop, const std::string& base) override;
  const fit::EngineSpec& spec() const { return spec_; }

 private:
  fit::EngineSpec spec_;
};

// The install root of spec: engine_root/id/version when engine_root is set, else dir.
base::Result<std::string> specRoot(const std::string& engine_root, const std::string& dir,
                                   const fit::EngineSpec& spec);

}  // namespace node
