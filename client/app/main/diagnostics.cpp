#include "client/app/main/diagnostics.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/wire/keys.h"
#include "dravok/wire/tables.h"
#include "net/url.h"
#include "platform/system.h"

namespace velmor {

namespace {

namespace fs = std::filesystem;

struct Patterns {
  // Replaced whole, in this order.
  std::vector<std::unique_ptr<re2::RE2>> plain;
  re2::RE2 ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"};
  re2::RE2 ipv6{R"((?i)\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b)"};

  Patterns() {
    auto add = [&](const std::string& p) { plain.push_back(std::make_unique<re2::RE2>(p)); };
    add(re2::RE2::QuoteMeta(wire::kAPIKeyPrefix) + "[A-Za-z0-9_-]+");
    add(R"(\b)" + re2::RE2::QuoteMeta(wire::kRecoveryCodePrefix) + "[A-Za-z0-9_-]{6,}");
    add(R"(\b)" + re2::RE2::QuoteMeta(wire::kInviteCodePrefix) + "[A-Za-z0-9]{8,}");
    // Join tokens reach the node's log through its command line and errors.
    add(R"(\b)" + re2::RE2::QuoteMeta(wire::kJoinTokenPrefix) + "[A-Za-z0-9]{8,}");
    add(R"((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._~+/=\-]+)");
    add(R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)");
    add(R"((?i)\b(?:token|secret|password|passwd|key)=[^\s&"']+)");
  }
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& folders) {
  std::string s(text);
  for (const std::string& f : folders) {
    if (f.empty()) continue;
    ReplaceAll(s, f, "~");
    std::string slashed = f;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    ReplaceAll(s, slashed, "~");
  }
  const Patterns& p = P();
  const std::string rewrite(kRedacted);
  for (const auto& re : p.plain) re2::RE2::GlobalReplace(&s, *re, rewrite);

  // IPv4: loopback and the any address stay.
  std::string out;
  size_t pos = 0;
  re2::StringPiece whole(s);
  while (pos <= s.size()) {
    re2::StringPiece match;
    if (!p.ipv4.Match(whole, pos, s.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    size_t start = static_cast<size_t>(match.data() - s.data());
    out.append(s, pos, start - pos);
    std::string_view hit(match.data(), match.size());
    if (hit.starts_with("127.") || hit == "0.0.0.0") out.append(hit);
    else out.append(kRedacted);
    pos = start + match.size();
    if (match.empty()) {
      if (pos < s.size()) out.push_back(s[pos]);
      ++pos;
    }
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  re2::RE2::GlobalReplace(&out, p.ipv6, rewrite);
  return out;
}

std::vector<std::string> ownFolders() {
  std::vector<std::string> out;
  if (auto h = platform::HomeDir(); h && !h->empty()) out.push_back(h->string());
  if (auto c = platform::ConfigDir(); c && !c->empty()) out.push_back(c->string());
  return out;
}

std::string fileTail(const fs::path& path, size_t byte_limit, size_t line_limit) {
  std::string text = TailBytes(path, byte_limit);
  // TailBytes keeps a cut first line when the stretch holds no line feed at all; the
  // report wants whole lines only, so drop it then too.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > byte_limit && text.find('\n') == std::string::npos) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "";
  std::vector<std::string> lines = base::Split(text, '\n');
  if (lines.size() > line_limit) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(line_limit));
  return base::Join(lines, "\n");
}

std::string BuildReport(const ReportInput& in) {
  std::string s;
  s += "汐桥 Velmor 诊断信息\n生成时间：" + base::FormatRFC3339(in.now) + "\n\n";
  s += "版本：" + in.version + "\n系统：" + std::string(platform::kPlatform) + "\n";
  std::string host = in.config.gateway;
  if (auto u = net::ParseURL(in.config.gateway); u && !u->host.empty()) host = u->HostPort();
  s += "平台：" + host + "\n账户：" + (in.signed_in ? in.config.account : std::string("未登录")) + "\n";
  s += "同意书：版本 " + std::to_string(kConsentVersion) + "，" +
       (in.config.ConsentCurrent() ? "已同意当前版本" : "没有同意当前版本") + "\n";
  s += "共享状态：" + in.share.state;
  if (!in.share.engine.empty()) s += "，引擎 " + in.share.engine;
  if (in.share.restarts > 0) s += "，重启 " + std::to_string(in.share.restarts) + " 次";
  if (!in.share.detail.empty()) s += "\n说明：" + in.share.detail;
  s += "\n";
  for (const GPU& g : in.gpus) {
    s += "GPU：" + g.name + "（" + g.vendor;
    if (g.vram_gib > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "，%.0f GB", g.vram_gib);
      s += buf;
    }
    s += "）\n";
  }
  s += std::string("开机自启：") + (in.autostart ? "true" : "false") + "\u3000自动更新：" +
       (in.config.AutoUpdate() ? "true" : "false") + "\n";
  const std::pair<const char*, const char*> logs[] = {{"client.log", "客户端日志（最后 40 行）"},
                                                      {"node.log", "节点日志（最后 40 行）"}};
  for (const auto& [file, title] : logs) {
    s += std::string("\n--- ") + title + " ---\n";
    std::string tail = fileTail(in.dir / file, 65536, 40);
    s += tail.empty() ? std::string("（没有）\n") : tail + "\n";
  }
  return redact(s, in.folders);
}

namespace {

constexpr std::string_view kModelsFolder = "models";

// The names the client keeps in its data folder.
constexpr std::string_view kClientNames[] = {
    "api.key",       "config.json",      "ca.pem",           "node.key",         "node.pid",     "join.token",
    "registry.json", "node.log",         "node.log.1",       "client.log",       "client.log.1", "downloads",
    "llama",         "ref",              "models",           "sdcpp",            "requests",     "update",
    "engines",       "asr",              "asr-engine.log",   "local-engine.log", "local-hashes.json",
    "local-api.token", "presets.json",   "local-speed.json", "endpoints.json",   "sockets",
};

// Per-GPU node files (node-gpu1.key, join-gpu1.token, ...) and files left half-written
// by an interrupted save (".name.tmp-...").
bool clientPattern(std::string_view n) {
  if (n.starts_with("node-gpu") || n.starts_with("join-gpu")) return true;
  if (!n.starts_with(".")) return false;
  auto at = n.find(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view of = n.substr(1, at - 1);
  for (std::string_view k : kClientNames)
    if (of == k) return true;
  return false;
}

// The record the node keeps in the model folder of what it downloaded there, one name a
// line (the node's kDownloadsRecord).
constexpr std::string_view kDownloadsRecord = ".downloads";

// The models folder holds the client's downloads and the files the user put there: only
// the names its record lists go (with their partial ".part" files), then the record, then
// the folder once nothing is left in it.
void clearDownloads(const fs::path& models, Cleared& out) {
  std::vector<std::string> names;
  if (auto text = base::ReadFileIfExists(models / kDownloadsRecord, 1 << 20); text && *text)
    for (const std::string& line : base::Split(**text, '\n'))
      if (!line.empty() && line != "." && line != ".." && line.find('/') == std::string::npos &&
          line != kDownloadsRecord)
        names.push_back(line);
  std::error_code ec;
  for (const std::string& name : names) {
    for (const std::string& n : {name, name + ".part"}) {
      const fs::path p = models / n;
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      fs::remove_all(p, ec);
      (ec ? out.failed : out.removed).push_back(base::StrCat(kModelsFolder, "/", n));
    }
  }
  fs::remove(models / kDownloadsRecord, ec);
  if (fs::remove(models, ec)) out.removed.push_back(std::string(kModelsFolder));
}

}  // namespace

Cleared clearFolder(const fs::path& dir) {
  Cleared out;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (clientPattern(n)) found.push_back(std::move(n));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names(std::begin(kClientNames), std::end(kClientNames));
  names.insert(names.end(), found.begin(), found.end());
  for (const std::string& name : names) {
    fs::path p = dir / name;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) continue;
    if (name == kModelsFolder && fs::is_directory(st)) {
      clearDownloads(p, out);
      continue;
    }
    // remove_all removes a link itself and never follows links below the folder.
    fs::remove_all(p, ec);
    (ec ? out.failed : out.removed).push_back(name);
  }
  // The folder goes too once nothing else is in it (remove refuses a folder with entries).
  fs::remove(dir, ec);
  return out;
}

}  // namespace velmor
