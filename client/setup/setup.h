// velmor-setup: installs velmor and dravok for the current user (no administrator
// rights), upgrades them in place and uninstalls them, talking to the user only through
// question boxes (or standard error when silent).
//
// Places: the install folder ($XDG_DATA_HOME/Velmor/app unless -dir, or the folder of a
// running "uninstall"), the menu entry and the uninstall entry in
// $XDG_DATA_HOME/applications, the installer's record install.json in the folder, the
// client's autostart entry, and the client's data folder $XDG_CONFIG_HOME/Velmor.
//
//   setup::Env env{.payload = payload, .message = box};
//   return setup::Main(args, env);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/common/defaults.h"

namespace setup {

// Box styles (the values of the classic message-box call) and its answers.
inline constexpr int kStyleQuestion = 36;        // Yes/No, question
inline constexpr int kStyleInfoYesNo = 68;       // Yes/No, information
inline constexpr int kStyleWarnYesNoCancel = 51; // Yes/No/Cancel, warning
inline constexpr int kStyleWarnDefaultNo = 308;  // Yes/No, warning, No the default
inline constexpr int kStyleInfo = 64;            // OK, information
inline constexpr int kYes = 6;
inline constexpr int kNo = 7;

inline constexpr std::string_view kTitle = "汐桥 Velmor";
// The installed programs, in placing order; the uninstaller is placed after them.
inline constexpr std::string_view kPrograms[] = {"velmor", "dravok"};
inline constexpr std::string_view kUninstaller = "uninstall";
inline constexpr std::string_view kRecordName = "install.json";
// The folder of the user's model files in the data folder: removing the data keeps it.
inline constexpr std::string_view kModelsFolder = "models";

// The texts of the boxes.
std::string InstallText(const velmor::Defaults& d, const std::filesystem::path& folder);
std::string UpgradeText(const velmor::Defaults& d, const std::filesystem::path& folder);
std::string InstalledText(const velmor::Defaults& d);
std::string UninstallText();
// The second uninstall box: what goes from the data folder (names) and what stays.
std::string ConfirmRemoveText(const std::filesystem::path& data, const std::vector<std::string>& names);
std::string UninstalledText();
std::string FailureText(std::string_view error);

// Shows one box (text, style) and returns the button pressed (kYes, kNo, anything else).
using MessageFn = std::function<int(const std::string& text, int style)>;
// The real boxes, over platform::Ask and platform::ShowMessage.
int message(const std::string& text, int style);
// Whether the real boxes can ask: a terminal on standard input, or zenity and a display.
bool canAsk();

// What the installer works with; tests replace any part.
struct Env {
  velmor::Defaults defaults = velmor::BuiltInDefaults();
  // An embedded file by name ("velmor", "dravok"); nullopt when the installer lacks it.
  std::function<std::optional<std::string_view>(std::string_view name)> payload;
  MessageFn message = setup::message;
  // Whether message can ask the user anything; unset: it can.
  std::function<bool()> can_ask;
  // The running program's path (the uninstaller's source and the folder choice).
  std::function<base::Result<std::filesystem::path>()> self;
  // Starts the installed client, detached and not waited for.
  std::function<base::Status(const std::filesystem::path& program)> start;
  // Where the words for standard error go.
  std::ostream* err = nullptr;
};

struct Options {
  bool silent = false;
  bool uninstall = false;
  bool remove_data = false;
  std::string dir;
  bool no_register = false;
  bool no_start = false;
};

// Replaces target with the bytes of src: they go to a temporary file in the target's
// folder first, then the old program is kept as <target>.old and the new one moved in;
// a failure leaves the old file in place under its name.
base::Status place(const std::filesystem::path& target, std::istream& src);

// The menu entry of the client.
base::Result<std::filesystem::path> startMenuLink();
// The uninstall entry beside it.
base::Result<std::filesystem::path> uninstallLink();
// The size of every file under folder, summed, in KiB (rounded down).
uint64_t folderKB(const std::filesystem::path& folder);

// The names in the data folder that removing the data takes (all but models), sorted.
std::vector<std::string> dataToRemove(const std::filesystem::path& data);
// The client's data folder, $XDG_CONFIG_HOME/<folder name>.
base::Result<std::filesystem::path> dataFolder(const Env& env);
// The installed names in folder that no install of ours recorded there and that do not
// hold what this installer writes: an install would overwrite them.
std::vector<std::string> foreignFiles(const std::filesystem::path& folder, const Env& env);

// The install folder: -dir; else the folder of a running program named "uninstall";
// else $XDG_DATA_HOME/<folder name>/app.
base::Result<std::filesystem::path> chooseFolder(const Options& o, const Env& env);

// Makes the install folder ready, or says why it cannot be trusted: an existing install
// folder must be a folder of the user's that nobody else may change; every existing
// folder above it the user's or the system's, and changeable by nobody else unless sticky
// (only an entry's owner may rename it there). The missing folders are made, 0755; an
// existing one keeps its mode.
base::Status trustFolder(const std::filesystem::path& folder);

// The steps after the prompt. An install that fails after replacing some programs puts
// the old ones back; it checks the free space first.
base::Status install(const std::filesystem::path& folder, bool no_register, Env& env);
base::Status remove(const std::filesystem::path& folder, bool remove_data, bool no_register, Env& env);

// Ends running velmor and dravok processes whose program lies inside folder, and waits
// (a few seconds at most) until they are gone.
void stopRunning(const std::filesystem::path& folder);

// The whole program on its arguments (after the program name); returns the exit status.
int Main(std::span<const std::string> args, Env& env);

}  // namespace setup
