// The account journal (one JSON line per account entry, appended beside the state
// file), its history route, and the charged-request spool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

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
  auto span = journalAppend({{tenant, entry}});
  if (!span) {
    base::log::Error("account journal write failed", {{"err", span.error()}});
    return;
  }
  // A line written on its own belongs to no save: it counts at once.
  int64_t durable = journalDurable.load();
  if (durable >= 0 && durable == span->first) journalDurable.store(span->second);
}

base::Result<std::pair<int64_t, int64_t>> Controller::journalAppend(const std::vector<QueuedEntry>& lines) {
  std::string path = journalPath();
  if (path.empty()) return std::pair<int64_t, int64_t>{0, 0};
  std::string text;
  for (const auto& line : lines) {
    auto encoded = base::json::Encode(journalLine{line.tenant, line.entry});
    if (!encoded) return base::Err(base::StrCat("account journal: ", encoded.error().message()));
    text += *encoded;
    text.push_back('\n');
  }
  return journalLog.Append(path, text);
}

base::Status Controller::trimSideLogs(std::optional<int64_t> journal_end, std::optional<int64_t> payout_end) {
  const base::Time now = Now();
  journalDurable.store(BASE_TRY(journalLog.Trim(journalPath(), journal_end, now, AcceptSideFileLoss)));
  payoutDurable.store(BASE_TRY(payoutLog.Trim(payoutLogPath(), payout_end, now, AcceptSideFileLoss)));
  return base::Ok();
}

void Controller::removeLeftovers() const {
  namespace fs = std::filesystem;
  for (const std::string& file : {StatePath, CatalogPath, CatalogPath.empty() ? "" : CatalogPath + ".prev"}) {
    if (file.empty()) continue;
    const fs::path p(file);
    const std::string prefix = "." + p.filename().string() + ".tmp-";
    std::error_code ec;
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix) || !it->is_regular_file(ec)) continue;
      // The writer's process ID follows the prefix; a live writer's file stays.
      const char* digits = name.c_str() + prefix.size();
      char* stop = nullptr;
      const long pid = std::strtol(digits, &stop, 10);
      if (stop == digits || *stop != '-' || pid <= 0) continue;
      if (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
      std::error_code gone;
      if (fs::remove(it->path(), gone)) base::log::Info("removed a temporary file of an unfinished save", {{"path", it->path().string()}});
    }
  }
}

std::function<void(const AccountEntry&)> Controller::journalSink(const std::string& tenant) {
  // Queued, not written: the line goes out once the change it records has been saved
  // (saveLocked), and is dropped with a change that is taken back.
  return [this, tenant](const AccountEntry& e) { journalQueue.push_back(QueuedEntry{tenant, e, changeTag}); };
}

base::Status Controller::readJournal(
    const std::function<void(const std::string&, const AccountEntry&)>& visit) const {
  std::string path = journalPath();
  if (path.empty()) return base::Ok();
  auto read = base::ReadFileIfExists(path, kMaxJournalBytes);
  if (!read) return base::Err(read.error());
  if (!read->has_value()) return base::Ok();
  std::string_view data = **read;
  // Lines of a save that has not landed (yet) are left out.
  if (int64_t durable = journalDurable.load(); durable >= 0 && static_cast<size_t>(durable) < data.size()) {
    data = data.substr(0, static_cast<size_t>(durable));
  }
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
    if (!books.accounts.contains(tenant)) return;
    auto& list = tails[tenant];
    list.push_back(e);
    if (list.size() > 2 * kTailKeep) list.erase(list.begin(), list.end() - kTailKeep);
  });
  if (!st) base::log::Error("account journal not read", {{"err", st.error()}});
  for (auto& [tenant, list] : tails) {
    if (list.size() > kTailKeep) list.erase(list.begin(), list.end() - kTailKeep);
    books.accounts[tenant].Log = std::move(list);
  }
}

spool::Spool<base::Time>& Controller::chargedLocked(const Lock& held) {
  assertHeld(held);
  std::string path = StatePath.empty() ? std::string() : StatePath + ".charged";
  if (charged && chargedPath == path) return *charged;
  std::unique_ptr<spool::Spool<base::Time>> fresh;
  if (auto opened = spool::Spool<base::Time>::Open(path); opened) {
    fresh = std::move(opened->spool);
    chargedBlind = false;
  } else {
    base::log::Error("charged-requests spool unusable; kept in memory only",
                     {{"path", path}, {"err", opened.error()}});
    // A journal that is there but unreadable (out of descriptors, no access) holds IDs
    // that charging must not forget; a path where no journal can be (a folder) holds none.
    std::error_code ec;
    const auto type = std::filesystem::status(path, ec).type();
    chargedBlind = ec || type == std::filesystem::file_type::regular;
    path.clear();
    fresh = std::move(spool::Spool<base::Time>::Open("")->spool);
  }
  if (charged) {
    // The IDs carried over stay in the state file too until the new spool has them on
    // disk; the state on disk already held them (they came from a spool in memory).
    std::vector<std::pair<std::string, base::Time>> carried;
    charged->Range([&](const std::string& id, const base::Time& at) {
      carried.emplace_back(id, at);
      return true;
    });
    bool ok = true;
    for (const auto& [id, at] : carried) ok = fresh->Set(id, at).has_value() && ok;
    if (ok && !carried.empty()) ok = fresh->Sync().has_value();
    if (!ok && !path.empty()) {
      for (const auto& [id, at] : carried) {
        chargedNew.emplace(id, at);
        chargedSaved.insert(id);
      }
    }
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

  // Read without mu or the journal's lock: an append in progress can only leave a partial last line,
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
