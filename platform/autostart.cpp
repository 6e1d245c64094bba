/*
 * Turns start at logon on, off or reports it, through one desktop entry file per name in a given
 * folder. All three operations get their path from EntryPath, which keeps the name to a single
 * path component. The command line passes through two layers of escaping, QuoteExecArg for each
 * argument and then DesktopString for the whole value.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "platform/system.h"

namespace platform {

namespace {

// The entry file of a name; a name that could leave the folder is refused.
base::Result<std::filesystem::path> EntryPath(const std::filesystem::path& dir, std::string_view name) {
  // A NUL would cut the path short in system calls, so that another file would be reached.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name == "." || name == "..")
    return base::Err(base::StrCat("autostart: bad entry name \"", name, "\""));
  return dir / base::StrCat(name, ".desktop");
}

}  // namespace

std::string DesktopString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<std::filesystem::path> AutostartDir() {
  auto base = BASE_TRY(ConfigDir());
  return base / "autostart";
}

// Percent signs are doubled with or without quotes: 50% becomes 50%%. An empty argument becomes
// "", since otherwise it would vanish from the command line.
std::string QuoteExecArg(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string doubled;
  for (char c : arg) {
    doubled += c;
    if (c == '%') doubled += '%';  // "%" starts a field code
  }
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) return doubled;
  std::string out = "\"";
  for (char c : doubled) {
    // Inside the quotes just these four need a backslash: a$b becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string DesktopExec(const std::vector<std::string>& argv) {
  std::vector<std::string> parts;
  for (const std::string& a : argv) parts.push_back(QuoteExecArg(a));
  // A reader undoes the string escapes first and the quoting second, so they are applied in
  // reverse. The backslash in "a\$b" is doubled here, giving "a\\$b".
  return DesktopString(base::Join(parts, " "));
}

// No file means off; a file means on unless a line switches it off.
base::Result<bool> AutostartEnabled(const std::filesystem::path& dir, std::string_view name) {
  auto path = BASE_TRY(EntryPath(dir, name));
  auto text = BASE_TRY(base::ReadFileIfExists(path, 1 << 20));
  if (!text) return false;
  for (const std::string& line : base::Split(*text, '\n')) {
    std::string_view l = base::TrimSpace(line);
    if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

base::Status EnableAutostart(const std::filesystem::path& dir, std::string_view name,
                             const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Err("autostart: no program");
  // The name is checked before the folder is created, so a refusal leaves nothing behind.
  auto path = BASE_TRY(EntryPath(dir, name));
  BASE_TRY(base::EnsureDir(dir, base::kModeDir));
  // The entry is written whole, so a Hidden=true from an earlier one does not survive.
  std::string entry = base::StrCat("[Desktop Entry]\nType=Application\nName=", DesktopString(name),
                                   "\nExec=", DesktopExec(argv),
                                   "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  return base::WriteFileAtomic(path, entry, base::kModePublic);
}

base::Status DisableAutostart(const std::filesystem::path& dir, std::string_view name) {
  auto path = BASE_TRY(EntryPath(dir, name));
  // An entry that is already gone counts as removed, so repeating the call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Err(base::StrCat("autostart: remove ", path.string(), ": ", std::strerror(errno)));
  return base::Ok();
}

}  // namespace platform
