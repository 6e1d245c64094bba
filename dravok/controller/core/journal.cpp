// The account journal (one JSON line per account entry, appended beside the state
// file), its history route, and the charged-request spool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

struct journalLine {
  std::string tenant;
  AccountEntry entry;
  BASE_JSON_FIELDS(Field("tenant", &journalLine::tenant), Field("entry", &journalLine::entry));
};

constexpr size_t kMaxJournalLine = size_t{16} << 20;
constexpr size_t kMaxJournalBytes = size_t{1} << 40;
constexpr size_t kTailKeep = Account::kLogKeep;
constexpr int kDefaultHistoryLimit = 1000;

std::string ErrnoText(int err) { return std::strerror(err); }

// True when the file is not empty and its last byte is not a line feed.
bool EndsInsideLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return true;
  return last != '\n';
}

// Go's strconv.Atoi for the limit: an optional sign and decimal digits that fit an int.
std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Controller::journalPath() const {
  return StatePath.empty() ? std::string() : StatePath + ".accounts.jsonl";
}

void Controller::journalWrite(const std::string& tenant, const AccountEntry& entry) {
  if (StatePath.empty()) return;
  std::lock_guard jl(jmu);
  std::string path = journalPath();
  if (jfile < 0 || jpath != path) {
    if (jfile >= 0) ::close(jfile);
    jfile = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::kModePrivate);
    if (jfile < 0) {
      int err = errno;
      jpath.clear();
      base::log::Error("account journal not writable", {{"path", path}, {"err", ErrnoText(err)}});
      return;
    }
    jpath = path;
    // A line cut short by an earlier process (killed mid-write) must not swallow the
    // next entry: that one then starts on a fresh line.
    jtorn = EndsInsideLine(jfile);
  }
  auto encoded = base::json::Encode(journalLine{tenant, entry});
  if (!encoded) {
    base::log::Error("account journal write failed", {{"err", encoded.error()}});
    return;
  }
  std::string line;
  line.reserve(encoded->size() + 2);
  if (jtorn) line.push_back('\n');
  line += *encoded;
  line.push_back('\n');
  ssize_t n = ::write(jfile, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) {
    jtorn = false;
    return;
  }
  // Part of the line may be in the file: the next entry starts on a fresh line.
  jtorn = true;
  base::log::Error("account journal write failed",
                   {{"err", n < 0 ? ErrnoText(errno) : std::string("short write")}});
}

std::function<void(const AccountEntry&)> Controller::journalSink(const std::string& tenant) {
  // Queued, not written: the line goes out once the change it records has been saved
  // (saveLocked), and is dropped with a change that is taken back.
  return [this, tenant](const AccountEntry& e) { journalQueue.emplace_back(tenant, e); };
}

base::Status Controller::readJournal(
    const std::function<void(const std::string&, const AccountEntry&)>& visit) const {
  std::string path = journalPath();
  if (path.empty()) return base::Ok();
  auto read = base::ReadFileIfExists(path, kMaxJournalBytes);
  if (!read) return base::Err(read.error());
  if (!read->has_value()) return base::Ok();
  std::string_view data = **read;
  // A line being written at this moment (or cut short by a crash) is left out.
  size_t end = data.rfind('\n');
  data = end == std::string_view::npos ? std::string_view() : data.substr(0, end + 1);
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl + 1);
    if (line.size() > kMaxJournalLine) return base::Err("account journal: line too long");
    auto decoded = base::json::Decode<journalLine>(line);
    if (!decoded || decoded->tenant.empty()) continue;
    visit(decoded->tenant, decoded->entry);
  }
  return base::Ok();
}

void Controller::loadJournalTailLocked(const Lock& held) {
  assertHeld(held);
  std::map<std::string, std::vector<AccountEntry>> tails;
  auto st = readJournal([&](const std::string& tenant, const AccountEntry& e) {
    if (!accounts.contains(tenant)) return;
    auto& list = tails[tenant];
    list.push_back(e);
    if (list.size() > 2 * kTailKeep) list.erase(list.begin(), list.end() - kTailKeep);
  });
  if (!st) base::log::Error("account journal not read", {{"err", st.error()}});
  for (auto& [tenant, list] : tails) {
    if (list.size() > kTailKeep) list.erase(list.begin(), list.end() - kTailKeep);
    accounts[tenant].Log = std::move(list);
  }
}

spool::Spool<base::Time>& Controller::chargedLocked(const Lock& held) {
  assertHeld(held);
  std::string path = StatePath.empty() ? std::string() : StatePath + ".charged";
  if (charged && chargedPath == path) return *charged;
  std::unique_ptr<spool::Spool<base::Time>> fresh;
  if (auto opened = spool::Spool<base::Time>::Open(path); opened) {
    fresh = std::move(opened->spool);
  } else {
    base::log::Error("charged-requests spool unusable; kept in memory only",
                     {{"path", path}, {"err", opened.error()}});
    path.clear();
    fresh = std::move(spool::Spool<base::Time>::Open("")->spool);
  }
  if (charged) {
    charged->Range([&](const std::string& id, const base::Time& at) {
      (void)fresh->Set(id, at);
      return true;
    });
    (void)charged->Close();
  }
  charged = std::move(fresh);
  chargedPath = path;
  return *charged;
}

void Controller::accountHistory(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  const std::string kind = req.QueryValue("kind");
  int limit = kDefaultHistoryLimit;
  if (auto n = ParseInt(req.QueryValue("limit")); n && *n > 0) limit = *n;
  const size_t keep = static_cast<size_t>(limit);

  // Read without mu or jmu: an append in progress can only leave a partial last line,
  // which the reader drops.
  std::deque<AccountEntry> out;
  auto st = readJournal([&](const std::string& t, const AccountEntry& e) {
    if (t != tenant || (!kind.empty() && e.Kind != kind)) return;
    out.push_back(e);
    if (out.size() > 2 * keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  });
  if (!st) return net::WriteError(w, 500, "journal unreadable");
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  std::vector<AccountEntry> list(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  if (auto written = net::WriteJSON(w, list); !written) net::WriteError(w, 500, written.error().message());
}

}  // namespace controller
