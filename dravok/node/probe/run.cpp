/*
 * Parses the engine option into a map, tells its location forms apart by prefix, and runs one
 * external tool to its end under a time limit. run returns text only when the tool ended with
 * success, no stop was requested and the output stayed below the cap. Otherwise the caller gets an
 * error and no partial output.
 */
#include "dravok/node/probe/run.h"

#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/engine/engine.h"
#include "platform/process.h"
#include "platform/system.h"

namespace node {

base::Status engineFlag::Set(std::string_view text) {
  const size_t eq = text.find('=');
  // Refuses "dir", "=dir" and "a=". Later signs belong to the location: "a=b=c" gives a the
  // location "b=c".
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) {
    return base::Err(base::StrCat("want name=dir, got ", base::GoQuote(text)));
  }
  engines[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  return base::Ok();
}

std::string engineFlag::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, location] : engines) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(name).append(":").append(location);
  }
  out.push_back(']');
  return out;
}

bool IsComfyLocation(std::string_view location) {
  return base::HasPrefix(location, "http://") || base::HasPrefix(location, "https://");
}

bool engineFlag::needsRef() const {
  for (const auto& [name, location] : engines) {
    if (!base::HasPrefix(location, kSDPrefix) && !IsComfyLocation(location)) return true;
  }
  return false;
}

std::filesystem::path exe(const std::filesystem::path& folder, std::string_view program) {
  return folder / base::StrCat(program, platform::kExeSuffix);
}

base::Result<std::string> run(std::stop_token stop, bool combined, const std::string& program,
                              const std::vector<std::string>& args, base::Duration limit) {
  platform::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_sink = platform::Sink::Tail();
  opts.stderr_sink = combined ? platform::Sink::Tail() : platform::Sink::Null();
  opts.tail_bytes = kToolOutputCap;
  opts.die_with_parent = true;
  opts.env = withEngineEnv({});
  if (stop.stop_requested()) return base::Err("stopped");
  platform::Process proc = BASE_TRY(platform::Spawn(std::move(opts)));

  std::optional<platform::ExitStatus> status;
  {
    // Leaving the block unregisters the callback and waits for one still running on another
    // thread, so KillTree cannot overlap the reading of the output.
    std::stop_callback on_stop(stop, [&proc] { proc.KillTree(); });
    status = proc.Wait(limit);
    if (!status) {
      proc.KillTree();
      proc.Wait();
      return base::Err(base::StrCat("still running after ", base::FormatDuration(limit), "; killed"));
    }
  }
  // Checked before the exit status, so a kill by the callback is reported as "stopped" and not as
  // a failed program.
  if (stop.stop_requested()) return base::Err("stopped");
  if (!status->Success()) return base::Err(status->String());
  std::string out = proc.Tail();
  // The tail is limited to the cap, so a full one may have been cut: exactly 4194304 bytes is
  // already refused.
  if (out.size() >= kToolOutputCap) return base::Err(base::StrCat("output larger than ", kToolOutputCap >> 20, " MiB"));
  return out;
}

}  // namespace node
