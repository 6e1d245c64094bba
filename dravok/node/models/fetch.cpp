/*
 * Downloads assigned models into the node's model folder on background threads while the caller
 * polls Ensure. Ensure keeps one job per target path in jobs_; run or runBundle works on it, and
 * the Ensure call that finds it done hands out the result and drops the job, so a call after an
 * error starts afresh. Bytes go to a ".part" file that later attempts and the mirror continue, and
 * it is renamed to the target once its size and digest match. mu_ guards jobs_ and the fetchState
 * fields, tasks_mu_ the threads; Ensure takes them in that order.
 */
#include "dravok/node/models/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

#include "artifact/manifest.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/models/bundle.h"
#include "net/url.h"
#include "net/writer.h"

namespace node {

namespace {

constexpr size_t kCopyBlock = 1 << 20;
// hop starts at 0, so nine redirects are followed and a tenth fails the download.
constexpr int kMaxRedirects = 10;
constexpr auto kProgressLogEvery = std::chrono::seconds(30);

std::string StatusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

// Appends to the full name, so "a.gguf" becomes "a.gguf.part" in the same folder and the final
// rename stays on one file system.
std::filesystem::path PartOf(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".part";
  return p;
}

int64_t FileLength(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a Location value relative to the address it came from.
std::string ResolveLocation(const std::string& from, const std::string& location) {
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  auto u = net::ParseURL(from);
  if (!u) return location;
  std::string origin = base::StrCat(u->scheme, "://", u->HostPort());
  // Has to come before the "/" test, which would match too and take the host for a path.
  if (location.starts_with("//")) return base::StrCat(u->scheme, ":", location);
  if (location.starts_with("/")) return origin + location;
  std::string path = u->path;
  // Cuts the path after its last slash: "/f/a.gguf" with the location "b" gives "/f/b". Without a
  // slash, rfind gives npos, npos + 1 is 0 and the path becomes empty.
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + location;
}

}  // namespace

const std::map<std::string, std::string>& DefaultMirrors() {
  static const std::map<std::string, std::string> mirrors = {{"huggingface.co", "https://hf-mirror.com"}};
  return mirrors;
}

net::ClientOptions FetcherOptions::DefaultClientOptions() {
  net::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.low_speed_bytes = 1024;
  o.low_speed_time = std::chrono::seconds(60);
  return o;
}

std::string diskSize(int64_t bytes) {
  char buf[48];
  if (bytes < (int64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / double(1LL << 20));
  else
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / double(1LL << 30));
  return buf;
}

std::string budgetError(const std::string& model, int64_t size, int64_t budget) {
  return base::StrCat("model ", model, " (", diskSize(size), ") does not fit in this node's ", diskSize(budget),
                      " model budget");
}

// A max_disk_gib of 0 or less becomes budget 0, which run reads as no limit; 1.5 becomes
// 1610612736 bytes. The client timeout is set to 0 even when the caller's options hold another
// value.
modelFetcher::modelFetcher(FetcherOptions opts)
    : dir_(std::move(opts.dir)),
      budget_(opts.max_disk_gib > 0 ? static_cast<int64_t>(opts.max_disk_gib * double(1LL << 30)) : 0),
      client_([&] {
        net::ClientOptions c = std::move(opts.client);
        c.timeout = std::chrono::milliseconds(0);
        return c;
      }()),
      allowTCP_(opts.allowTCP),
      mirrors_(std::move(opts.mirrors)),
      clock_(opts.clock) {}

// The threads use this object, so they must be joined before its members go. The list is swapped
// out first so that joining happens without tasks_mu_ held, and stop_ reaches the downloads all at
// once instead of one after another as each jthread is destroyed.
modelFetcher::~modelFetcher() {
  std::vector<std::pair<std::shared_ptr<fetchState>, std::jthread>> tasks;
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    tasks.swap(tasks_);
  }
  stop_.request_stop();
  tasks.clear();  // joins
}

std::unique_ptr<modelFetcher> newModelFetcher(FetcherOptions opts) {
  return std::make_unique<modelFetcher>(std::move(opts));
}

base::Clock& modelFetcher::clock() const { return clock_ ? *clock_ : base::SystemClock(); }

size_t modelFetcher::jobCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return jobs_.size();
}

// Made to be called repeatedly: a call that finds no job starts one, later calls report progress,
// and the first after the end returns the result. Ready means there is nothing for the fetcher to
// do, which includes a missing file with no address; it does not say the content is right.
base::Result<EnsureStatus> modelFetcher::Ensure(std::stop_token stop, const std::string& sha256, int64_t size,
                                                const wire::Assignment& a, std::string_view unverifiable) {
  if (a.File.empty() || a.Kind == "comfyui") return EnsureStatus{.ready = true};
  bool missing;
  if (a.Bundle) {
    missing = !bundleComplete(a.File, sha256);
  } else {
    std::error_code ec;
    missing = !std::filesystem::exists(a.File, ec);
  }
  if (!missing || a.URL.empty() || dir_.empty()) {
    // A finished job of a file that is now present is collected here, so it cannot
    // answer for the file later, after the file was removed.
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = jobs_.find(a.File); it != jobs_.end() && it->second->done) jobs_.erase(it);
    return EnsureStatus{.ready = true};
  }

  std::lock_guard<std::mutex> l(mu_);
  auto it = jobs_.find(a.File);
  // A job that succeeded for a file that is missing again says nothing about it now.
  if (it != jobs_.end() && it->second->done && !it->second->err) {
    jobs_.erase(it);
    it = jobs_.end();
  }
  if (it == jobs_.end()) {
    // Shared by jobs_, tasks_ and the thread, so dropping the job from jobs_ leaves the state
    // valid for the others.
    auto st = std::make_shared<fetchState>();
    st->total = size;
    it = jobs_.emplace(a.File, st).first;
    std::filesystem::path path = a.File;
    bool bundle = a.Bundle;
    std::string model = a.Model, address = a.URL, sum = sha256;
    std::string why(unverifiable.empty() ? kNoDigestReason : unverifiable);
    // The erase below joins threads while mu_ is held. This cannot deadlock on run, because
    // setting done in finish is the last step there that needs mu_.
    std::lock_guard<std::mutex> tl(tasks_mu_);
    // Finished tasks have returned or are about to: join them before adding another.
    std::erase_if(tasks_, [](const auto& t) { return t.first->done; });
    tasks_.emplace_back(st, [this, stop, st, sum, size, model, path, address, bundle, why](std::stop_token own) {
      // Stops when the caller's context ends or the fetcher goes away.
      std::stop_source src;
      // src is declared before the callbacks and so destroyed after them. A callback made on a
      // token that is already stopped runs at once, so a stop that came before the thread started
      // still counts.
      std::stop_callback on_caller(stop, [&] { src.request_stop(); });
      std::stop_callback on_owner(own, [&] { src.request_stop(); });
      std::stop_callback on_fetcher(stop_.get_token(), [&] { src.request_stop(); });
      if (bundle) runBundle(src.get_token(), st, sum, size, model, path, address, why);
      else run(src.get_token(), st, sum, size, model, path, address, why);
    });
  }
  std::shared_ptr<fetchState> st = it->second;
  if (st->done) {
    jobs_.erase(it);
    if (st->err) return base::Err(*st->err);
    return EnsureStatus{.ready = true};
  }
  EnsureStatus out;
  if (st->total >= 1) out.progress = base::StrCat(st->got * 100 / st->total, "%");
  return out;
}

bool modelFetcher::addressAllowed(const std::string& address) const {
  auto u = net::ParseURL(address);
  if (!u) return false;
  return u->scheme == "https" || (allowTCP_ && u->scheme == "http");
}

std::vector<std::string> modelFetcher::sources(const std::string& address) const {
  std::vector<std::string> out{address};
  auto u = net::ParseURL(address);
  if (!u) return out;
  auto it = mirrors_.find(u->host);
  if (it == mirrors_.end()) return out;
  std::string base = it->second;
  // The path brings its own slash, so the one at the end of the mirror's base goes. Path "/a/b"
  // with query "x=1" then gives the base followed by "/a/b?x=1".
  if (base.ends_with('/')) base.pop_back();
  std::string alt = base + u->path;
  if (!u->query.empty()) alt += "?" + u->query;
  out.push_back(std::move(alt));
  return out;
}

void modelFetcher::setProgress(fetchState& state, int64_t got, int64_t total) {
  std::lock_guard<std::mutex> l(mu_);
  state.got = got;
  if (total > 0) state.total = total;
}

// Sets done and err under one lock, so Ensure cannot see a job as done without its error. Each way
// out of run has to call it, or the job would stay unfinished and block new ones for that path.
void modelFetcher::finish(fetchState& state, base::Status result) {
  std::lock_guard<std::mutex> l(mu_);
  state.done = true;
  if (!result) state.err = result.error();
  else state.err.reset();
}

// Refuses a bad address, a missing digest or a model over the budget before a byte is transferred.
// The digest is tested after the transfer loop, so a mirror is tried when a transfer fails but not
// when the bytes turn out wrong.
void modelFetcher::run(std::stop_token stop, const std::shared_ptr<fetchState>& state, const std::string& sha256,
                       int64_t size, const std::string& model, const std::filesystem::path& path,
                       const std::string& address, const std::string& unverifiable) {
  if (!addressAllowed(address)) {
    finish(*state, base::Err(base::StrCat("model URL ", base::GoQuote(address), " is not https")));
    return;
  }
  if (sha256.empty()) {
    finish(*state, base::Err(base::StrCat(unverifiable, ": not downloading an unverifiable file")));
    return;
  }
  if (auto st = base::EnsureDir(dir_, 0755); !st) {
    finish(*state, st);
    return;
  }
  // Skipped without a budget or with an unknown size. The saturating sum keeps a huge size above
  // the budget instead of wrapping below it.
  if (budget_ >= 1 && size >= 1 && saturatingAdd(size, usedBytes(dir_)) > budget_) {
    finish(*state, base::Err(budgetError(model, size, budget_)));
    return;
  }
  if (auto st = noteDownload(dir_, path); !st) {
    finish(*state, st);
    return;
  }
  std::filesystem::path partial = PartOf(path);
  base::Status result = base::Err("no address");
  auto list = sources(address);
  for (size_t i = 0; i < list.size(); ++i) {
    // Each source writes to the same partial file, so the mirror goes on from where the first host
    // broke off; the digest check afterwards covers the joined result.
    result = download(stop, *state, list[i], partial, size);
    if (result || stop.stop_requested()) break;
    if (i + 1 < list.size())
      base::log::Warn("model download failed; trying the mirror", {{"model", model}, {"err", result.error()}});
  }
  if (result) result = acceptPartial(partial, path, sha256, size);
  if (result) base::log::Info("model downloaded and verified", {{"model", model}, {"file", path.string()}});
  finish(*state, result);
}

base::Status modelFetcher::download(std::stop_token stop, fetchState& state, const std::string& address,
                                    const std::filesystem::path& partial, int64_t size) {
  return downloadOnce(std::move(stop), state, address, partial, size);
}

// Each pass of the loop is one request, and a redirect leads to another pass. Success means the
// transfer ended without an error; whether the file is complete and right is left to
// acceptPartial.
base::Status modelFetcher::downloadOnce(std::stop_token stop, fetchState& state, const std::string& address,
                                        const std::filesystem::path& partial, int64_t size) {
  int64_t len = FileLength(partial);
  if (size > 0 && len > size) {
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    len = 0;
  }
  std::string url = address;
  for (int hop = 0;; ++hop) {
    net::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.Set("User-Agent", "ondrel-node");
    // With 60 bytes there the request asks for "60-". For a complete file it asks past the end,
    // which is what 416 answers.
    if (len > 0) req.range = base::StrCat(len, "-");
    req.stop = stop;

    int fd = -1;
    bool whole = false;                // 416: nothing to write
    std::optional<base::Error> fail;  // an error found in a callback
    std::string redirect;
    int64_t expected = size;
    // The partial file never grows past the signed size: a host sending more is refused
    // as soon as it does, so the disk budget checked before the transfer holds. What such a
    // host sent is not the signed file: the partial file goes.
    bool overflow = false;
    auto too_long = [&] {
      overflow = true;
      fail = base::Error(base::StrCat("download: the host sends more than the ", size, " bytes the catalog gives"));
    };
    std::string buf;
    base::Time last_log = clock().Now();
    const std::string name = partial.filename().string();

    auto flush = [&]() -> bool {
      if (buf.empty()) return true;
      auto st = base::WriteFull(fd, buf, partial.string());
      if (!st) {
        fail = st.error();
        return false;
      }
      len += static_cast<int64_t>(buf.size());
      buf.clear();
      setProgress(state, len, expected);
      base::Time now = clock().Now();
      if (now - last_log >= kProgressLogEvery) {
        last_log = now;
        base::log::Info("model download",
                        {{"file", name}, {"done_mib", len >> 20}, {"of_mib", expected >> 20}});
      }
      return true;
    };
    auto on_head = [&](const net::ClientResponse& head) -> bool {
      if (IsRedirect(head.status) && head.headers.Has("Location")) {
        redirect = ResolveLocation(url, head.headers.Get("Location"));
        return false;
      }
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
      // 200 means the host sends the file from its start, even if a range was asked for, so the
      // old bytes must go and len starts over. 206 continues them, and 416 means there is nothing
      // past len.
      if (head.status == 200) {
        flags |= O_TRUNC;
        len = 0;
      } else if (head.status == 206) {
        flags |= O_APPEND;
      } else if (head.status == 416) {
        whole = true;
        return false;
      } else {
        fail = base::Error(base::StrCat("download: ", StatusLine(head.status)));
        return false;
      }
      std::string cl = head.headers.Get("Content-Length");
      int64_t n = 0;
      if (!cl.empty() && std::sscanf(cl.c_str(), "%ld", &n) == 1 && n >= 0) {
        // For a 206 the length covers the rest: 60 bytes present and 40 to come fit a size of 100,
        // 41 do not. A host that gives no length is still held to the size in on_body.
        if (size > 0 && saturatingAdd(len, n) > size) {
          too_long();
          return false;
        }
        if (size <= 0) expected = saturatingAdd(len, n);
      }
      fd = ::open(partial.c_str(), flags, 0644);
      if (fd < 0) {
        fail = base::Error(base::StrCat("open ", partial.string(), ": ", std::strerror(errno)));
        return false;
      }
      buf.reserve(kCopyBlock);
      setProgress(state, len, expected);
      return true;
    };
    auto on_body = [&](std::string_view piece) -> bool {
      // Adds what is written, what waits in buf and the new piece: 60 + 30 + 11 is over 100, and
      // nothing of the piece is taken.
      if (size > 0 && saturatingAdd(saturatingAdd(len, static_cast<int64_t>(buf.size())), static_cast<int64_t>(piece.size())) > size) {
        too_long();
        return false;
      }
      while (!piece.empty()) {
        size_t n = std::min(piece.size(), kCopyBlock - buf.size());
        buf.append(piece.substr(0, n));
        piece.remove_prefix(n);
        if (buf.size() == kCopyBlock && !flush()) return false;
      }
      return true;
    };
    auto resp = client_.Stream(req, on_head, on_body);
    // Whatever arrived stays in the partial file for the next attempt.
    if (fd >= 0) {
      bool flushed = fail ? true : flush();
      (void)flushed;
      if (::close(fd) != 0 && !fail && resp)
        fail = base::Error(base::StrCat("close ", partial.string(), ": ", std::strerror(errno)));
    }
    if (overflow) {
      std::error_code ec;
      std::filesystem::remove(partial, ec);
    }
    // What the callbacks found comes before resp, because a callback that returned false ended the
    // transfer itself and resp would not give the reason.
    if (fail) return base::Err(*fail);
    if (whole) return base::Ok();
    if (!redirect.empty()) {
      if (hop + 1 >= kMaxRedirects) return base::Err("download: too many redirects");
      // A redirect must not lead from https to plain http unless plain http is allowed for the
      // first address too.
      if (!addressAllowed(redirect))
        return base::Err(base::StrCat("model URL ", base::GoQuote(redirect), " is not https"));
      url = redirect;
      continue;
    }
    if (!resp) {
      if (resp.error().Is(net::fail::kTimeout)) return base::Err("download stalled");
      return base::Err(resp.error());
    }
    return base::Ok();
  }
}

std::pair<std::string, int64_t> catalogSums(std::string_view ca_pem, const wire::Assignment& a) {
  auto v = verifiedSums(ca_pem, a);
  return {std::move(v.sha256), v.size};
}

// A result without a digest carries the reason instead. Ensure takes such a text as its last
// argument, and run begins its refusal with it.
verifiedSum verifiedSums(std::string_view ca_pem, const wire::Assignment& a) {
  // First: in plain mode the controller sends no manifest at all, since nothing here could
  // check one, whatever the catalog holds.
  if (ca_pem.empty())
    return {.why = "this node has no certificate authority to check the model's signed manifest with (plain mode)"};
  if (!a.Manifest) return {.why = "the catalog entry carries no signed manifest for this model"};
  auto m = a.Manifest->Verify(ca_pem);
  if (!m) return {.why = base::StrCat("the model's manifest does not verify: ", m.error().message())};
  return {.sha256 = m->sha256, .size = m->size};
}

// True means the next Ensure will find the model missing and fetch it. The model is left alone
// when it has no address to fetch it from or no digest to judge it by; an error means a wrong file
// could not be moved.
base::Result<bool> modelFetcher::setAsideIfWrong(const std::string& sha256, int64_t size, const wire::Assignment& a) {
  if (a.File.empty() || a.Kind == "comfyui" || a.URL.empty() || dir_.empty() || sha256.empty()) return false;
  std::error_code ec;
  if (a.Bundle) {
    if (checkBundleFolder(a.File, sha256)) return false;
    std::filesystem::path mark = std::filesystem::path(a.File) / kBundleCompleteFile;
    // Removing the marker is enough, since the files stay for reuse. A folder without one gives
    // false, as Ensure already counts it as missing.
    if (!std::filesystem::remove(mark, ec)) return false;
    base::log::Warn("model folder does not match its signed index; checking each file and fetching the wrong ones",
                    {{"model", a.Model}, {"dir", a.File}});
    return true;
  }
  if (!std::filesystem::is_regular_file(a.File, ec)) return false;
  auto st = verifyFile(a.File, sha256, size, "file in the model folder");
  if (st) return false;
  // One copy at most: an earlier one of the same file is replaced (rename does that), and
  // none counts against the budget (usedBytes).
  std::string aside = a.File + std::string(kSetAsideSuffix);
  std::filesystem::rename(a.File, aside, ec);
  if (ec) return base::Err(base::StrCat("rename ", a.File, ": ", ec.message()));
  base::log::Warn("model file does not match its signed manifest; moved aside to fetch it again",
                  {{"model", a.Model}, {"file", a.File}, {"moved_to", aside}, {"err", st.error()}});
  return true;
}

// Records the first path element below dir, so "x/y.gguf" is noted as "x". A target outside dir
// begins with ".." and is passed over, as is a name with a newline, which would read as two
// entries.
base::Status noteDownload(const std::filesystem::path& dir, const std::filesystem::path& target) {
  const std::filesystem::path rel = target.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || rel.begin() == rel.end()) return base::Ok();
  const std::string name = rel.begin()->string();
  if (name.empty() || name == "." || name == ".." || name.find('\n') != std::string::npos) return base::Ok();
  const std::filesystem::path record = dir / kDownloadsRecord;
  if (auto text = base::ReadFileIfExists(record, 1 << 20); text && *text) {
    for (const std::string& line : base::Split(**text, '\n'))
      if (line == name) return base::Ok();
  }
  return base::AppendFile(record, name + "\n", 0644);
}

base::Status verifyFile(const std::filesystem::path& path, std::string_view sha256, int64_t size,
                        std::string_view origin) {
  artifact::FileDigest d = BASE_TRY(artifact::HashFile(path));
  if (size >= 1 && d.size != size) {
    if (origin == kDownloaded) return base::Err(base::StrCat("downloaded ", d.size, " bytes, the catalog says ", size));
    return base::Err(base::StrCat(origin, " has ", d.size, " bytes, the catalog says ", size));
  }
  if (!base::EqualFold(d.sha256, sha256))
    return base::Err(base::StrCat(origin, " has sha256 ", d.sha256.substr(0, 16), "\u2026, the catalog says ",
                                  sha256.substr(0, 16), "\u2026"));
  return base::Ok();
}

base::Status acceptPartial(const std::filesystem::path& partial, const std::filesystem::path& target,
                           std::string_view sha256, int64_t size) {
  if (auto st = verifyFile(partial, sha256, size); !st) {
    std::error_code ec;
    // A bad partial file has to go, or the next attempt would continue from its wrong bytes.
    std::filesystem::remove(partial, ec);
    return st;
  }
  std::error_code ec;
  // The target appears in one step, so Ensure's existence test cannot take a half-written file for
  // a finished one.
  std::filesystem::rename(partial, target, ec);
  if (ec) return base::Err(base::StrCat("rename ", partial.string(), ": ", ec.message()));
  return base::Ok();
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  // The test comes before the addition because signed overflow is undefined; max - b cannot
  // overflow itself while b is positive.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

int64_t usedBytes(const std::filesystem::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  if (ec) return 0;
  for (auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (it->path().native().ends_with(kSetAsideSuffix)) continue;
    if (it.depth() == 0 && it->path().filename() == kDownloadsRecord) continue;  // a list of names, not a model
    // lstat looks at a link itself, so symbolic links add nothing, nor does a file that vanished
    // since it was listed.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total = saturatingAdd(total, static_cast<int64_t>(st.st_size));
  }
  return total;
}

}  // namespace node
