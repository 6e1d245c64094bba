// Start at logon: an XDG autostart entry (<folder>/<name>.desktop, the folder normally
// $XDG_CONFIG_HOME/autostart).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The autostart folder of the user: ConfigDir()/autostart.
base::Result<std::filesystem::path> AutostartDir();

// One argument quoted for a desktop entry's Exec value when it needs quoting (blanks,
// quotes and the other reserved characters), with "%" doubled.
std::string QuoteExecArg(std::string_view arg);
// A desktop entry string value with its escapes (backslash, line feed, tab, return).
std::string DesktopString(std::string_view s);
// The Exec value for a command line, escaped as a desktop entry string.
std::string DesktopExec(const std::vector<std::string>& argv);

// Whether an entry of that name is present and not hidden.
base::Result<bool> AutostartEnabled(const std::filesystem::path& dir, std::string_view name);
// Writes the entry (atomically, 0644) running argv (argv[0] is the program path).
base::Status EnableAutostart(const std::filesystem::path& dir, std::string_view name,
                             const std::vector<std::string>& argv);
// Removes the entry; an absent one is success.
base::Status DisableAutostart(const std::filesystem::path& dir, std::string_view name);

}  // namespace platform
