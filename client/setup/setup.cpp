#include "client/setup/setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <spanstream>
#include <thread>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/procfs.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace setup {

namespace fs = std::filesystem;

namespace {

// The installer's record of an install: the values of the apps list, in this order.
struct installRecord {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string Publisher;
  std::string InstallLocation;
  std::string URLInfoAbout;
  std::string HelpLink;
  std::string InstallDate;
  uint64_t EstimatedSize = 0;
  int NoModify = 1;
  int NoRepair = 1;
  std::string UninstallString;
  std::string QuietUninstallString;
  std::string DisplayIcon;

  BASE_JSON_FIELDS(Field("DisplayName", &installRecord::DisplayName),
                   Field("DisplayVersion", &installRecord::DisplayVersion),
                   Field("Publisher", &installRecord::Publisher),
                   Field("InstallLocation", &installRecord::InstallLocation),
                   Field("URLInfoAbout", &installRecord::URLInfoAbout), Field("HelpLink", &installRecord::HelpLink),
                   Field("InstallDate", &installRecord::InstallDate),
                   Field("EstimatedSize", &installRecord::EstimatedSize),
                   Field("NoModify", &installRecord::NoModify), Field("NoRepair", &installRecord::NoRepair),
                   Field("UninstallString", &installRecord::UninstallString),
                   Field("QuietUninstallString", &installRecord::QuietUninstallString),
                   Field("DisplayIcon", &installRecord::DisplayIcon));
};

constexpr std::string_view kPublisher = "Velmor";
constexpr std::string_view kSite = "https://velmor.example";

// An XDG base folder: the variable when it holds an absolute path, else HOME/fallback.
// An unset or empty HOME is an error, so no path is ever built on "" or "/".
base::Result<fs::path> xdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home || fs::path(home).lexically_normal() == "/")
    return base::Err(base::StrCat("cannot tell the user's folders: neither ", var, " nor HOME is set"));
  return fs::path(home) / fallback;
}

std::string today() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

// Whether path lies inside folder, compared by whole path elements.
bool inside(const fs::path& path, const fs::path& folder) {
  fs::path p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// The Exec lines of the two entries for an install in folder: what tells an entry of ours
// from another program's file of the same name.
std::string menuExec(const fs::path& folder) {
  return base::StrCat("\nExec=", platform::DesktopExec({(folder / "velmor").string()}), "\n");
}
std::string uninstallExec(const fs::path& folder) {
  return base::StrCat("\nExec=", platform::DesktopExec({(folder / kUninstaller).string(), "-uninstall"}), "\n");
}

// Removes the entry at link only when it is one this installer wrote for folder: a
// regular file of at most 64 KiB holding its name and the Exec line of that install.
void removeOwnEntry(const base::Result<fs::path>& link, const std::string& exec) {
  if (!link) return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*link, ec))) return;
  auto text = base::ReadFile(*link, 64 * 1024);
  if (!text || !text->starts_with("[Desktop Entry]\n") || text->find(exec) == std::string::npos ||
      text->find(base::StrCat(kTitle, "\n")) == std::string::npos)
    return;
  fs::remove(*link, ec);
}

base::Status writeMenuEntries(const fs::path& folder, const velmor::Defaults& d) {
  auto link = startMenuLink();
  if (!link) return base::Err("the Start menu shortcut: " + link.error().message());
  std::error_code ec;
  fs::create_directories(link->parent_path(), ec);
  std::string entry = base::StrCat("[Desktop Entry]\nType=Application\nName=", kTitle, "\nComment=", kTitle, " ",
                                   d.version, menuExec(folder), "Path=",
                                   platform::DesktopString(folder.string()), "\nTerminal=false\nCategories=Network;\n");
  if (auto st = base::WriteFileAtomic(*link, entry, 0644); !st)
    return base::Err("the Start menu shortcut: " + st.error().message());
  return base::Ok();
}

base::Status writeUninstallEntry(const fs::path& folder, const velmor::Defaults& d) {
  auto fail = [](const base::Error& e) { return base::Err("registering the uninstaller: " + e.message()); };
  auto link = uninstallLink();
  if (!link) return fail(link.error());
  const std::string uninstaller = (folder / kUninstaller).string();
  std::string entry = base::StrCat("[Desktop Entry]\nType=Application\nName=卸载 ", kTitle, uninstallExec(folder),
                                   "Path=", platform::DesktopString(folder.string()),
                                   "\nTerminal=false\nCategories=Settings;\n");
  if (auto st = base::WriteFileAtomic(*link, entry, 0644); !st) return fail(st.error());
  installRecord r;
  r.DisplayName = std::string(kTitle);
  r.DisplayVersion = d.version;
  r.Publisher = std::string(kPublisher);
  r.InstallLocation = folder.string();
  r.URLInfoAbout = std::string(kSite);
  r.HelpLink = std::string(kSite) + "/docs/";
  r.InstallDate = today();
  r.EstimatedSize = folderKB(folder);
  r.UninstallString = base::StrCat("\"", uninstaller, "\" -uninstall");
  r.QuietUninstallString = r.UninstallString + " -silent";
  r.DisplayIcon = (folder / "velmor").string();
  auto json = base::json::EncodeIndent(r, "", "  ");
  if (!json) return fail(json.error());
  if (auto st = base::WriteFileAtomic(folder / kRecordName, *json + "\n", 0644); !st) return fail(st.error());
  return base::Ok();
}

// Whether folder holds this installer's record of an install into that very folder.
bool ownRecord(const fs::path& folder) {
  auto text = base::ReadFile(folder / kRecordName, 1 << 20);
  if (!text) return false;
  installRecord r;
  if (!base::json::DecodeInto(*text, r)) return false;
  return r.DisplayName == kTitle && fs::path(r.InstallLocation).lexically_normal() == folder.lexically_normal();
}

// Whether the file holds exactly these bytes.
bool sameBytes(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  if (fs::file_size(p, ec) != bytes.size() || ec) return false;
  auto text = base::ReadFile(p, bytes.size() + 1);
  return text && *text == bytes;
}

// The names an install writes in its folder (beside temporary files).
std::vector<std::string> installedNames() {
  std::vector<std::string> names;
  for (std::string_view n : kPrograms) names.emplace_back(n);
  names.emplace_back(kUninstaller);
  for (size_t i = 0, n = names.size(); i < n; ++i) names.push_back(names[i] + ".old");
  names.emplace_back(kRecordName);
  return names;
}

void report(Env& env, bool silent, const base::Error& e) {
  if (silent) {
    *env.err << e.message() << "\n";
    env.err->flush();
  } else {
    env.message(FailureText(e.message()), kStyleInfo);
  }
}

}  // namespace

std::string InstallText(const velmor::Defaults& d, const fs::path& folder) {
  return base::StrCat("安装 汐桥 Velmor ", d.version, " 到你的账户下？\n\n位置：\n", folder.string(),
                      "\n\n不需要管理员权限。安装后第一次启动会先问你是否共享 GPU，在你同意之前不会共享任何东西。");
}
std::string UpgradeText(const velmor::Defaults& d, const fs::path& folder) {
  return base::StrCat("这台电脑上已经装了 汐桥 Velmor。升级到 ", d.version,
                      "？\n\n你的账户、密钥和设置都会保留。正在运行的汐桥会先关闭。\n\n位置：\n", folder.string());
}
std::string InstalledText(const velmor::Defaults& d) {
  return base::StrCat("汐桥 Velmor ", d.version, " 安装完成。现在打开？");
}
std::string UninstallText() {
  return "卸载 汐桥 Velmor？\n\n是：卸载程序，保留账户密钥和设置（以后重装还能接着用）\n否：卸载程序，并删除这台电脑上保存的"
         "账户密钥和设置（models 文件夹里你的模型文件保留）\n取消：什么都不做\n\n提醒：如果选“否”，而你没有另外保存 API "
         "密钥或找回码，这个账户就找不回来了。";
}
std::string ConfirmRemoveText(const fs::path& data, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += base::StrCat("\n  ", n);
  if (names.empty()) list = "\n  （没有）";
  return base::StrCat("确定删除这台电脑上保存的账户密钥和设置？\n\n将删除 ", data.string(), " 里的：", list,
                      "\n\n保留：", (data / kModelsFolder).string(),
                      " 里你的模型文件（不会删除）。\n\n删除后无法恢复。账户和积分仍在平台上，用 API 密钥或找回码可以重新登录。");
}
std::string UninstalledText() { return "汐桥 Velmor 已卸载。"; }
std::string FailureText(std::string_view error) { return base::StrCat("没有完成：\n", error); }

bool canAsk() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_display = (display && *display) || (wayland && *wayland);
  return platform::IsTerminal(0) || (has_display && platform::LookPath("zenity").has_value());
}

int message(const std::string& text, int style) {
  using platform::Answer;
  using platform::Question;
  if (style == kStyleInfo) {
    platform::ShowMessage(kTitle, text, platform::MessageKind::kInfo);
    return 1;
  }
  Question q = style == kStyleWarnYesNoCancel ? Question::kYesNoCancel
               : style == kStyleWarnDefaultNo ? Question::kYesNoDefaultNo
                                              : Question::kYesNo;
  switch (platform::Ask(kTitle, text, q)) {
    case Answer::kYes: return kYes;
    case Answer::kNo: return kNo;
    case Answer::kCancel: return 2;
    case Answer::kNone: return 0;
  }
  return 0;
}

base::Status place(const fs::path& target, std::istream& src) {
  fs::path tmp = target;
  tmp += base::StrCat(".new-", ::getpid());
  const std::string name = target.filename().string();
  // A new file of our own: never one planted there beforehand, nor through a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return base::Err(base::StrCat("writing ", name, ": cannot create ", tmp.string(), ": ", std::strerror(errno)));
  auto fail = [&](std::string why) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Err(base::StrCat("writing ", name, ": ", why));
  };
  char buf[1 << 16];
  while (src) {
    src.read(buf, sizeof buf);
    if (src.gcount() > 0)
      if (auto st = base::WriteFull(fd, std::string_view(buf, static_cast<size_t>(src.gcount())), tmp.string()); !st)
        return fail(base::StrCat("the disk refused the copy: ", st.error().message()));
  }
  if (src.bad()) return fail("the source could not be read");
  if (::fsync(fd) != 0) return fail(base::StrCat("the disk refused the copy: ", std::strerror(errno)));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(base::StrCat("the disk refused the copy: ", std::strerror(errno)));
  if (auto st = base::ReplaceExecutable(target, tmp); !st) {
    ::unlink(tmp.c_str());
    return base::Err(base::StrCat(name, " is in use and cannot be replaced: ", st.error().message()));
  }
  return base::Ok();
}

base::Status trustFolder(const fs::path& folder) {
  const uid_t me = ::geteuid();
  fs::path abs = folder.lexically_normal();
  // The existing part of the path, then the folders still to make.
  std::vector<fs::path> missing;
  fs::path have = abs;
  struct stat st{};
  while (::lstat(have.c_str(), &st) != 0) {
    if (errno != ENOENT || have == have.parent_path())
      return base::Err(base::StrCat("checking ", have.string(), ": ", std::strerror(errno)));
    missing.push_back(have);
    have = have.parent_path();
  }
  // Every folder above (links resolved): the user's or the system's, and nobody else may
  // change its entries, unless it is sticky (as /tmp), where only an entry's owner may.
  std::error_code ec;
  fs::path real = fs::canonical(have, ec);
  if (ec) return base::Err(base::StrCat("checking ", have.string(), ": ", ec.message()));
  fs::path walk;
  for (const fs::path& part : real) {
    walk /= part;
    if (::stat(walk.c_str(), &st) != 0) return base::Err(base::StrCat("checking ", walk.string(), ": ", std::strerror(errno)));
    const bool last = missing.empty() && walk == real;
    if (!S_ISDIR(st.st_mode)) return base::Err(base::StrCat(walk.string(), " is not a folder"));
    if (last) {
      // The install folder itself: the user's alone.
      if (st.st_uid != me || (st.st_mode & 022) != 0)
        return base::Err(base::StrCat(walk.string(),
                                      " belongs to another user or others may change it: choose a folder of your own with -dir"));
    } else if ((st.st_uid != me && st.st_uid != 0) || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
      return base::Err(base::StrCat(walk.string(),
                                    " belongs to another user or others may change it: choose a folder of your own with -dir"));
    }
  }
  // Made here, so their mode is ours to set; an existing folder keeps its own.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return base::Err(base::StrCat("making ", it->string(), ": ", std::strerror(errno)));
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
      return base::Err(base::StrCat("making ", it->string(), ": another folder appeared there"));
    ::chmod(it->c_str(), 0755);
  }
  return base::Ok();
}

std::vector<std::string> dataToRemove(const fs::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(data, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != kModelsFolder) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<fs::path> dataFolder(const Env& env) {
  auto config = xdgDir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  return *config / env.defaults.folder_name;
}

base::Result<fs::path> startMenuLink() {
  auto data = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  return *data / "applications" / "velmor.desktop";
}

base::Result<fs::path> uninstallLink() {
  auto data = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  return *data / "applications" / "velmor-uninstall.desktop";
}

uint64_t folderKB(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      auto n = it->file_size(fe);
      if (!fe) total += n;
    }
  }
  return total / 1024;
}

base::Result<fs::path> chooseFolder(const Options& o, const Env& env) {
  if (!o.dir.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(o.dir, ec);
    return ec ? fs::path(o.dir) : abs.lexically_normal();
  }
  if (env.self) {
    if (auto self = env.self(); self && base::ToLower(self->filename().string()) == kUninstaller) return self->parent_path();
  }
  auto data = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  return *data / env.defaults.folder_name / "app";
}

void stopRunning(const fs::path& folder) {
  auto procs = platform::ListProcesses();
  if (!procs) return;
  std::vector<pid_t> stopped;
  const pid_t self = ::getpid();
  for (const auto& p : *procs) {
    if (p.pid == self || (p.name != "velmor" && p.name != "dravok")) continue;
    std::string exe = p.exe;
    if (constexpr std::string_view del = " (deleted)"; exe.ends_with(del)) exe.resize(exe.size() - del.size());
    if (exe.empty() || !inside(exe, folder)) continue;
    if (::kill(p.pid, SIGKILL) == 0) stopped.push_back(p.pid);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline &&
         std::any_of(stopped.begin(), stopped.end(), [](pid_t pid) { return platform::IsAlive(pid); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> foreignFiles(const fs::path& folder, const Env& env) {
  std::vector<std::string> out;
  if (ownRecord(folder)) return out;
  std::optional<std::string> self_bytes;
  for (const std::string& name : installedNames()) {
    const fs::path p = folder / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    // Without a record, a file still counts as ours when it holds exactly what this
    // installer writes there (an install made without entries).
    std::optional<std::string_view> bytes;
    if (std::ranges::find(kPrograms, name) != std::end(kPrograms) && env.payload) bytes = env.payload(name);
    if (name == kUninstaller && env.self) {
      if (!self_bytes)
        if (auto self = env.self(); self)
          if (auto b = base::ReadFile(*self, size_t{1} << 31); b) self_bytes = std::move(*b);
      if (self_bytes) bytes = *self_bytes;
    }
    if (bytes && fs::is_regular_file(fs::symlink_status(p, ec)) && sameBytes(p, *bytes)) continue;
    out.push_back(name);
  }
  return out;
}

base::Status install(const fs::path& folder, bool no_register, Env& env) {
  // Every payload file must be there before anything changes.
  std::vector<std::pair<std::string_view, std::string_view>> files;
  for (std::string_view name : kPrograms) {
    auto data = env.payload ? env.payload(name) : std::nullopt;
    if (!data) return base::Err(base::StrCat("this installer is incomplete (", name, " is missing)"));
    files.emplace_back(name, *data);
  }
  // Placing moves an existing file aside as .old (over an older .old) and uninstall
  // removes every installed name: files of the user's under those names would be lost.
  if (auto foreign = foreignFiles(folder, env); !foreign.empty())
    return base::Err(base::StrCat(folder.string(), " already holds files this installer did not put there (",
                                  base::Join(foreign, ", "),
                                  "): move them away or choose another folder with -dir"));
  BASE_TRY(trustFolder(folder));
  if (!env.self) return base::Err("cannot find the running program");
  auto self = env.self();
  if (!self) return std::unexpected(self.error());
  std::error_code ec;
  const uintmax_t self_size = fs::file_size(*self, ec);
  // Room for every new file before the first is replaced (the old ones stay as .old).
  uint64_t need = ec ? 0 : self_size;
  for (const auto& f : files) need += f.second.size();
  if (struct statvfs vs{}; ::statvfs(folder.c_str(), &vs) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    if (free_bytes < need + (1 << 20))
      return base::Err(base::StrCat("not enough free space in ", folder.string(), ": ", need / (1 << 20) + 1,
                                    " MiB needed, ", free_bytes / (1 << 20), " MiB free; nothing was changed"));
  }
  stopRunning(folder);
  // What was placed so far, and whether an older file was there: a failure puts the old
  // ones back, so the install is the old one or the new one, never half of each.
  std::vector<std::pair<fs::path, bool>> placed;
  auto undo = [&](const base::Error& e) -> base::Status {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      fs::path old = it->first;
      old += ".old";
      if (it->second) ::rename(old.c_str(), it->first.c_str());
      else ::unlink(it->first.c_str());
    }
    return base::Err(e);
  };
  auto put = [&](const fs::path& target, std::istream& in) -> base::Status {
    struct stat st{};
    const bool had = ::lstat(target.c_str(), &st) == 0;
    BASE_TRY(place(target, in));
    placed.emplace_back(target, had);
    return base::Ok();
  };
  for (const auto& [name, data] : files) {
    std::ispanstream in(std::span<const char>(data.data(), data.size()));
    if (auto st = put(folder / name, in); !st) return undo(st.error());
  }
  if (std::ifstream in(*self, std::ios::binary); in)
    if (auto st = put(folder / kUninstaller, in); !st) return undo(st.error());
  if (no_register) return base::Ok();
  BASE_TRY(writeMenuEntries(folder, env.defaults));
  BASE_TRY(writeUninstallEntry(folder, env.defaults));
  return base::Ok();
}

base::Status remove(const fs::path& folder, bool remove_data, bool no_register, Env& env) {
  // The data folder is resolved before anything changes: one made from an unset HOME
  // would be a folder nobody meant.
  fs::path data;
  if (remove_data) {
    auto d = dataFolder(env);
    if (!d) return base::Err("the key and settings were not removed: " + d.error().message());
    data = *d;
  }
  stopRunning(folder);
  std::error_code ec;
  if (!no_register) {
    removeOwnEntry(startMenuLink(), menuExec(folder));
    removeOwnEntry(uninstallLink(), uninstallExec(folder));
    if (auto dir = platform::AutostartDir()) (void)platform::DisableAutostart(*dir, env.defaults.autostart_name);
  }
  if (remove_data) {
    // Everything but the user's model files, which the box said stay.
    for (const std::string& name : dataToRemove(data)) fs::remove_all(data / name, ec);
    fs::remove(data, ec);  // only when nothing is left in it
  }

  // Only what this installer put there goes. With its record (install.json naming this
  // folder) the installed names are its own, their .old copies too; without one only the
  // files whose bytes are exactly what it installs. Never a folder or a link of the
  // user's; a file that cannot be removed does not stop the others.
  const bool recorded = ownRecord(folder);
  std::vector<std::pair<std::string, std::optional<std::string_view>>> ours;
  for (std::string_view name : kPrograms) {
    ours.emplace_back(std::string(name), env.payload ? env.payload(name) : std::nullopt);
    if (recorded) ours.emplace_back(base::StrCat(name, ".old"), std::nullopt);
  }
  std::optional<std::string> self_bytes;
  if (!recorded && env.self)
    if (auto self = env.self(); self) {
      if (auto bytes = base::ReadFile(*self, size_t{1} << 31); bytes) self_bytes = std::move(*bytes);
    }
  ours.emplace_back(std::string(kUninstaller), self_bytes ? std::optional<std::string_view>(*self_bytes) : std::nullopt);
  if (recorded) {
    ours.emplace_back(base::StrCat(kUninstaller, ".old"), std::nullopt);
    ours.emplace_back(std::string(kRecordName), std::nullopt);
  }
  std::string first_error;
  for (const auto& [name, bytes] : ours) {
    const fs::path p = folder / name;
    std::error_code se;
    if (!fs::is_regular_file(fs::symlink_status(p, se))) continue;
    if (!recorded && (!bytes || !sameBytes(p, *bytes))) continue;
    std::error_code re;
    fs::remove(p, re);
    if (re && re != std::errc::no_such_file_or_directory && first_error.empty())
      first_error = base::StrCat("removing ", p.string(), ": ", re.message());
  }
  std::error_code le;
  std::vector<fs::path> left;
  for (auto it = fs::directory_iterator(folder, le); !le && it != fs::directory_iterator(); it.increment(le))
    left.push_back(it->path());
  if (le && le != std::errc::no_such_file_or_directory) return base::Err(base::StrCat("reading ", folder.string(), ": ", le.message()));
  if (left.empty()) {
    fs::remove(folder, le);
    if (le && le != std::errc::no_such_file_or_directory && first_error.empty())
      first_error = base::StrCat("removing ", folder.string(), ": ", le.message());
  } else {
    std::sort(left.begin(), left.end());
    for (const auto& p : left) *env.err << "velmor-setup: left in place (not installed here): " << p.string() << "\n";
    env.err->flush();
  }
  if (!first_error.empty()) return base::Err(first_error);
  return base::Ok();
}

int Main(std::span<const std::string> args, Env& env) {
  if (!env.err) env.err = &std::cerr;
  Options o;
  base::FlagSet flags("velmor-setup", base::ErrorHandling::kContinueOnError);
  flags.SetOutput(*env.err);
  flags.BoolVar(&o.silent, "silent", false, "no windows: install (or uninstall) without asking");
  flags.BoolVar(&o.uninstall, "uninstall", false, "remove the program");
  flags.BoolVar(&o.remove_data, "remove-data", false,
                "with -uninstall: also remove the key and settings (the model files in models/ are kept)");
  flags.StringVar(&o.dir, "dir", "", "install folder (default $XDG_DATA_HOME/Velmor/app)");
  flags.BoolVar(&o.no_register, "no-register", false,
             "do not make the Start menu shortcut or the Settings > Apps entry (tests)");
  flags.BoolVar(&o.no_start, "no-start", false, "do not offer to start the client");
  // "/S" is the installer's silent switch as Windows installers take it; no other word.
  flags.TakeWords([&](std::string_view w) { return base::ToLower(std::string(w)) == "/s"; });
  if (auto st = flags.Parse(args); !st) return base::IsHelpRequested(st.error()) ? 0 : 2;
  if (!flags.Args().empty()) o.silent = true;

  // Started with no terminal and no box program (a double click where zenity is missing):
  // no question can be asked, so nothing is done, and that is said where it can be seen.
  if (!o.silent && env.can_ask && !env.can_ask()) {
    *env.err << "velmor-setup: cannot ask anything here: no terminal and no zenity. Run it in a terminal, "
                "or with -silent to install without asking.\n";
    env.err->flush();
    return 1;
  }
  auto folder = chooseFolder(o, env);
  if (!folder) {
    report(env, o.silent, folder.error());
    return 1;
  }
  if (o.uninstall) {
    bool remove_data = o.remove_data;
    if (!o.silent && !remove_data) {
      int a = env.message(UninstallText(), kStyleWarnYesNoCancel);
      if (a == kNo) {
        auto data = dataFolder(env);
        if (!data) {
          report(env, o.silent, data.error());
          return 1;
        }
        if (env.message(ConfirmRemoveText(*data, dataToRemove(*data)), kStyleWarnDefaultNo) != kYes) return 0;
        remove_data = true;
      } else if (a != kYes) {
        return 0;
      }
    }
    if (o.silent && remove_data) {
      // Nobody saw the box that names them: what goes is said where it can be read.
      if (auto data = dataFolder(env); data) {
        for (const std::string& name : dataToRemove(*data))
          *env.err << "velmor-setup: removing " << (*data / name).string() << "\n";
        env.err->flush();
      }
    }
    if (auto st = remove(*folder, remove_data, o.no_register, env); !st) {
      report(env, o.silent, st.error());
      return 1;
    }
    if (!o.silent) env.message(UninstalledText(), kStyleInfo);
    return 0;
  }
  if (!o.silent) {
    std::error_code ec;
    bool upgrade = fs::exists(*folder / "velmor", ec);
    int a = env.message(upgrade ? UpgradeText(env.defaults, *folder) : InstallText(env.defaults, *folder),
                        kStyleQuestion);
    if (a != kYes) return 0;
  }
  if (auto st = install(*folder, o.no_register, env); !st) {
    report(env, o.silent, st.error());
    return 1;
  }
  if (o.silent || o.no_start) return 0;
  if (env.message(InstalledText(env.defaults), kStyleInfoYesNo) == kYes && env.start)
    (void)env.start(*folder / "velmor");
  return 0;
}

}  // namespace setup
