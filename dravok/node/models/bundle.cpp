/*
 * Downloads a model folder of several files described by an index whose SHA-256 the caller
 * supplies. runBundle fetches and verifies the index, parses it, checks the space budget, brings
 * in the files one by one through ".part" neighbours, and ends by writing the kept index and then
 * the completion marker. ParseBundleIndex applies the same path, size and duplicate rules to a
 * fresh index and to the kept copy. bundleComplete and checkBundleFolder read those two last files
 * back to tell whether a folder matches a given hash.
 */
#include "dravok/node/models/bundle.h"

#include <sys/stat.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "artifact/manifest.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/models/fetch.h"
#include "net/url.h"
#include <openssl/sha.h>

namespace node {

namespace {

// One or more non-empty elements joined by single slashes, none "." or "..", no
// backslash, colon or NUL.
bool PlainRelative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  for (const auto& el : base::Split(p, '/'))
    if (el.empty() || el == "." || el == "..") return false;
  return true;
}

bool Reserved(std::string_view p) {
  // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the last
  // element. A listed "a.part" is reserved because it would collide with the partial file of "a".
  std::string_view last = p.substr(p.rfind('/') + 1);
  return last == kBundleCompleteFile || last == kBundleIndexFile || p.ends_with(".part");
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::HexEncode(std::span<const uint8_t>(md, sizeof md));
}

// The size of a regular file, or -1 when it is missing or not a file.
int64_t SizeOf(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::filesystem::path WithPart(const std::filesystem::path& p) {
  // Appending with += extends the file name, "w.gguf" to "w.gguf.part", where / would name a
  // child. The partial thus sits in the same folder as its target.
  std::filesystem::path out = p;
  out += ".part";
  return out;
}

}  // namespace

// Stops at the first broken rule, so the error names one entry. allow_http is false for a
// downloaded index and true for the kept copy, whose addresses are not used again.
base::Result<BundleIndex> ParseBundleIndex(std::string_view data, bool allow_http) {
  auto parsed = base::json::Decode<BundleIndex>(data);
  if (!parsed) return base::Err(parsed.error().Wrap("bundle index"));
  BundleIndex idx = std::move(*parsed);
  if (idx.files.empty()) return base::Err("bundle index: no files");
  std::set<std::string, std::less<>> seen;
  for (const auto& f : idx.files) {
    std::string q = base::GoQuote(f.path);
    if (!PlainRelative(f.path)) return base::Err(base::StrCat("bundle index: path ", q, " is not a plain relative path"));
    if (Reserved(f.path)) return base::Err(base::StrCat("bundle index: path ", q, " is reserved"));
    // Two entries with one path would share a target and a partial file.
    if (!seen.insert(f.path).second) return base::Err(base::StrCat("bundle index: ", q, " is listed twice"));
    if (f.size <= 0 || f.sha256.size() != 64)
      return base::Err(base::StrCat("bundle index: ", q, " has no size or sha256"));
    if (f.urls.empty()) return base::Err(base::StrCat("bundle index: ", q, " has no address"));
    for (const auto& u : f.urls)
      if (!u.starts_with("https://") && !(allow_http && u.starts_with("http://")))
        return base::Err(base::StrCat("bundle index: ", q, ": ", base::GoQuote(u), " is not https"));
  }
  return idx;
}

bool bundleComplete(const std::filesystem::path& folder, std::string_view sha256) {
  // Without this an empty marker file would match an empty hash.
  if (sha256.empty()) return false;
  auto text = base::ReadFile(folder / kBundleCompleteFile, 4096);
  if (!text) return false;
  // Trimming drops the newline that runBundle writes after the hash.
  return base::EqualFold(base::TrimSpace(*text), sha256);
}

// Hashes the kept index again but compares the listed files by size only, which costs one stat per
// file instead of reading whole models.
base::Status checkBundleFolder(const std::filesystem::path& folder, std::string_view sha256) {
  if (!bundleComplete(folder, sha256)) return base::Err("the folder was not completed against this index");
  std::string kept = BASE_TRY(base::ReadFile(folder / kBundleIndexFile));
  if (!base::EqualFold(Sha256Hex(kept), sha256)) return base::Err("the kept index is not the signed one");
  BundleIndex idx = BASE_TRY(ParseBundleIndex(kept, true));
  for (const auto& f : idx.files) {
    auto path = base::SafeJoin(folder, f.path);
    if (!path || SizeOf(*path) != f.size) return base::Err(base::StrCat(f.path, " is missing or has the wrong size"));
  }
  return base::Ok();
}

void modelFetcher::runBundle(std::stop_token stop, const std::shared_ptr<fetchState>& state,
                             const std::string& sha256, int64_t size, const std::string& model,
                             const std::filesystem::path& folder, const std::string& address,
                             const std::string& unverifiable) {
  // Each way out of runBundle calls this once and then returns, so the state is finished exactly
  // once.
  auto end = [&](base::Status st) { finish(*state, std::move(st)); };
  if (sha256.empty()) {
    end(base::Err(base::StrCat(unverifiable, ": not downloading an unverifiable index")));
    return;
  }
  if (!addressAllowed(address)) {
    end(base::Err(base::StrCat("model index URL ", base::GoQuote(address), " is not https")));
    return;
  }
  if (auto st = base::EnsureDir(folder, 0755); !st) {
    end(st);
    return;
  }
  if (auto st = dir_.empty() ? base::Ok() : noteDownload(dir_, folder); !st) {
    end(st);
    return;
  }

  // The index.
  std::filesystem::path index_part = folder / kIndexPartFile;
  // Starts as an error so that an empty source list ends as a failure and not as a fetched index.
  base::Status got = base::Err("no address");
  for (const auto& src : sources(address)) {
    got = download(stop, *state, src, index_part, size);
    if (got || stop.stop_requested()) break;
  }
  if (got) got = verifyFile(index_part, sha256, size);
  if (!got) {
    std::error_code ec;
    std::filesystem::remove(index_part, ec);
    end(got);
    return;
  }
  // These exact bytes are parsed now and stored as the kept index at the end; writing the index
  // out anew could change the hash that checkBundleFolder compares.
  auto bytes = base::ReadFile(index_part);
  {
    std::error_code ec;
    std::filesystem::remove(index_part, ec);
  }
  if (!bytes) {
    end(base::Err(bytes.error()));
    return;
  }
  auto parsed = ParseBundleIndex(*bytes, false);
  if (!parsed) {
    end(base::Err(parsed.error()));
    return;
  }
  const BundleIndex& idx = *parsed;

  // Every listed path joins the folder through SafeJoin before anything is written.
  std::vector<std::filesystem::path> paths;
  int64_t total = 0, present = 0;
  for (const auto& f : idx.files) {
    auto p = base::SafeJoin(folder, f.path);
    if (!p) {
      end(base::Err(p.error().Wrap(f.path)));
      return;
    }
    // paths stays parallel to idx.files; the download loop uses one subscript for both.
    paths.push_back(*p);
    total = saturatingAdd(total, f.size);
    if (int64_t n = SizeOf(*p); n >= 0) present += n;
  }
  // Files already in place count in both total and used bytes, so present is taken off once. With
  // a budget of 100, 70 used, 30 of it present, and a total of 50, the sum is 90 and fits. A
  // budget below 1 means no limit.
  if (budget() >= 1 && saturatingAdd(total, usedBytes(dir())) - present > budget()) {
    end(base::Err(budgetError(model, total, budget())));
    return;
  }
  setProgress(*state, 0, total);

  int64_t done = 0;
  for (size_t i = 0; i < idx.files.size(); ++i) {
    const BundleFile& f = idx.files[i];
    const std::filesystem::path& target = paths[i];
    // A file that already verifies is skipped but still counts as done, so a repeated run fetches
    // only what is missing or wrong.
    if (SizeOf(target) >= 0 && verifyFile(target, f.sha256, f.size)) {
      done += f.size;
      setProgress(*state, done, total);
      continue;
    }
    if (auto st = base::EnsureDir(target.parent_path(), 0755); !st) {
      end(st);
      return;
    }
    std::filesystem::path partial = WithPart(target);
    // The download reports into a state of its own, because its byte count covers one file while
    // the caller's state covers the folder.
    fetchState file_state;
    file_state.total = f.size;
    // Records the folder's progress every second while this file downloads.
    std::stop_source ticker_stop;
    // done is captured by value as the bytes of earlier files: with 300 done and 50 received, the
    // tick reports 350. The sleep watches ticker_stop, not the thread's own token, so that source
    // has to be stopped before the join.
    std::jthread ticker([&, done](std::stop_token) {
      while (clock().SleepFor(std::chrono::seconds(1), ticker_stop.get_token())) {
        int64_t got_now;
        {
          std::lock_guard<std::mutex> l(mu_);
          got_now = file_state.got;
        }
        setProgress(*state, done + got_now, total);
      }
    });
    std::vector<std::string> addrs;
    for (const auto& u : f.urls)
      for (auto& s : sources(u)) addrs.push_back(std::move(s));
    base::Status st = base::Err("no address");
    for (size_t k = 0; k < addrs.size(); ++k) {
      st = download(stop, file_state, addrs[k], partial, f.size);
      if (st || stop.stop_requested()) break;
      if (k + 1 < addrs.size())
        base::log::Warn("model file download failed; trying the next address",
                        {{"file", f.path}, {"n", static_cast<int64_t>(k + 1)}, {"err", st.error()}});
    }
    // The ticker refers to file_state and must end before that goes out of scope. Joining here
    // also keeps a late tick from overwriting the progress set below.
    ticker_stop.request_stop();
    ticker.join();
    if (st) st = acceptPartial(partial, target, f.sha256, f.size);
    if (!st) {
      end(base::Err(st.error().Wrap(f.path)));
      return;
    }
    done += f.size;
    setProgress(*state, done, total);
  }

  if (auto st = base::WriteFileAtomic(folder / kBundleIndexFile, *bytes, 0644); !st) {
    end(st);
    return;
  }
  // Written last, since the marker vouches for the files and the kept index; a first run that
  // breaks off earlier leaves no marker, and bundleComplete stays false.
  if (auto st = base::WriteFileAtomic(folder / kBundleCompleteFile, sha256 + "\n", 0644); !st) {
    end(st);
    return;
  }
  base::log::Info("model folder downloaded and verified",
                  {{"model", model}, {"dir", folder.string()}, {"files", static_cast<int64_t>(idx.files.size())}});
  end(base::Ok());
}

}  // namespace node
