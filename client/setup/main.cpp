// velmor-setup: see setup.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/setup/setup.h"
#include "platform/process.h"
#include "platform/system.h"

extern "C" {
// Connects the setup logic to the running process: main fills an Env with the embedded programs,
// the path of its own executable and a launcher, and setup::Main's result becomes the exit status.
extern const char dv_payload_velmor_begin[], dv_payload_velmor_end[];
extern const char dv_payload_dravok_begin[], dv_payload_dravok_end[];
}

int main(int argc, char** argv) {
  platform::RaiseOpenFileLimit();
  setup::Env env;
  env.payload = [](std::string_view name) -> std::optional<std::string_view> {
    // The view spans the bytes between the two symbols without copying them; install streams the
    // program to disk from there.
    if (name == "velmor") return std::string_view(dv_payload_velmor_begin, dv_payload_velmor_end - dv_payload_velmor_begin);
    if (name == "dravok") return std::string_view(dv_payload_dravok_begin, dv_payload_dravok_end - dv_payload_dravok_begin);
    // For a program it needs, install turns this into an "incomplete" error before it changes any
    // file.
    return std::nullopt;
  };
  // install copies the file at this path into the folder as the uninstaller.
  env.self = [] { return platform::ExecutablePath(); };
  env.can_ask = setup::canAsk;
  // The client runs on after the installer has ended: no die_with_parent, no output kept.
  env.start = [](const std::filesystem::path& program) -> base::Status {
    platform::SpawnOptions o;
    o.argv = {program.string()};
    o.dir = program.parent_path();
    o.stdout_sink = platform::Sink::Null();
    o.stderr_sink = platform::Sink::Null();
    auto p = platform::Spawn(std::move(o));
    // Main drops this status, so a client that fails to start does not make the install fail.
    if (!p) return std::unexpected(p.error());
    return base::Ok();
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  return setup::Main(args, env);
}
