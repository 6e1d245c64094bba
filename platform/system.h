// Machine and user facilities: folders, machine ID, free ports, opening a URL and
// message boxes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// This build's operating system and architecture, and the suffix of executables.
inline constexpr std::string_view kPlatform = "linux/amd64";
inline constexpr std::string_view kExeSuffix = "";

// $HOME.
base::Result<std::filesystem::path> HomeDir();
// The per-user settings folder: $XDG_CONFIG_HOME, else ~/.config.
base::Result<std::filesystem::path> ConfigDir();
// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share.
base::Result<std::filesystem::path> DataDir();

// The path of the running executable.
base::Result<std::filesystem::path> ExecutablePath();

std::string HostName();
// The machine's ID: the trimmed content of id_file, or the host name when the file
// is missing or empty.
std::string MachineID(const std::filesystem::path& id_file = "/etc/machine-id");

// A TCP port on 127.0.0.1 that was free a moment ago (bind port 0, read it, close).
base::Result<int> FreeLoopbackPort();
// Whether a server could listen on 127.0.0.1:port now (bound and closed at once, with
// SO_REUSEADDR as servers bind); the error says what holds it ("address already in use").
base::Status LoopbackPortFree(int port);

// Raises the soft open-file limit to the hard one, as each program does at start (a
// server's connection cap follows the limit). Returns the soft limit in force afterwards
// (0 when unlimited or unknown).
size_t RaiseOpenFileLimit();

// Opens url with xdg-open, detached (not waited for).
base::Status OpenURL(std::string_view url);

// Shows a message to the user: always on standard error, and as a dialog through
// zenity when it is installed (waits until the dialog is closed).
enum class MessageKind { kInfo, kError };
void ShowMessage(std::string_view title, std::string_view text, MessageKind kind);

// Asks the user a question: through zenity when it is installed and a display is set,
// else on the terminal when standard input is one, else nobody can answer (kNone).
// Closing the dialog, or an answer that is none of the offered ones, is kNone.
enum class Question { kYesNo, kYesNoDefaultNo, kYesNoCancel };
enum class Answer { kYes, kNo, kCancel, kNone };
Answer Ask(std::string_view title, std::string_view text, Question question);
// The terminal form of Ask: the text and a prompt on out, one line read from in.
Answer AskTerminal(std::string_view title, std::string_view text, Question question, std::FILE* in, std::FILE* out);

}  // namespace platform
