/*
 * Fetches one file from a list of sources and puts it in place only once its digest matches.
 * GetAny walks the sources and calls get for each; get returns early if the destination already
 * matches, and otherwise runs attempt, with a watchdog thread beside it when one is wanted. In
 * attempt the head callback opens the partial file and the body callback buffers, hashes and
 * counts what arrives; then the digest is compared and the file renamed. The watchdog acts on the
 * transfer through an atomic byte counter and a stop source.
 */
#include "client/app/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/url.h"
#include "net/writer.h"

namespace velmor {

namespace {

constexpr size_t kChunk = size_t{1} << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(500);

// Reads errno when called, so it must come right after the failed call, before anything else can
// change it.
std::string Errno(std::string_view what) { return base::StrCat(what, ": ", std::strerror(errno)); }

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // The object owns its context; a copy would free the same one twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Ends the digest, so it is called once and no Update may follow.
  std::string HexFinal() {
    uint8_t md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return base::HexEncode(std::span<const uint8_t>(md, len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

using base::Fd;

// Compares a digest and size already known with what the asset expects.
std::pair<bool, std::string> Compare(int64_t actual_size, const std::string& actual_hex, const asset& a) {
  // The size goes first, so a file wrong in both respects is reported by its size.
  if (a.Size > 0 && actual_size != a.Size) return {false, base::StrCat(actual_size, " bytes, expected ", a.Size)};
  if (!a.SHA256.empty() && actual_hex == base::ToLower(a.SHA256)) return {true, ""};
  return {false, "sha256 " + actual_hex.substr(0, 12) + "\u2026"};
}

// Hashes the first n bytes of an open file into h.
base::Status HashPrefix(int fd, int64_t n, Sha256& h) {
  std::string buf(kChunk, '\0');
  int64_t off = 0;
  while (off < n) {
    // Capped at what is left of the prefix: with n at 2.5 MiB, full reads take 1, 1 and 0.5 MiB.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - off, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(fd, buf.data(), want, off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Err(Errno("read partial download"));
    // Without this exit a file shorter than n would loop forever, since off would no longer move.
    if (got == 0) return base::Err("read partial download: file shrank");
    h.Update(buf.data(), static_cast<size_t>(got));
    off += got;
  }
  return base::Ok();
}

}  // namespace

std::pair<bool, std::string> fileMatches(const std::filesystem::path& path, const asset& a) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {false, "missing"};
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size and type belong to the very file
  // that is hashed below.
  if (::fstat(fd.get(), &st) != 0) return {false, std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return {false, "not a regular file"};
  if (a.Size > 0 && st.st_size != a.Size) return {false, base::StrCat(st.st_size, " bytes, expected ", a.Size)};
  Sha256 h;
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, std::strerror(errno)};
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  // Judges by the bytes actually read, which can differ from st_size if the file changes
  // meanwhile.
  return Compare(total, h.HexFinal(), a);
}

base::Status Fetcher::GetAny(std::stop_token stop, const std::filesystem::path& dest, std::string_view url,
                             std::string_view sha256, int64_t size, const std::vector<std::string>& mirrors) {
  std::vector<std::string> sources;
  sources.emplace_back(url);
  sources.insert(sources.end(), mirrors.begin(), mirrors.end());
  // Digest and size stay the same for all sources, which is why a partial file left by one source
  // can be resumed from the next.
  asset a{.URL = "", .SHA256 = std::string(sha256), .Size = size, .Mirrors = {}};

  base::Status last = base::Err("download: no source");
  std::vector<std::string> slow;
  for (const std::string& src : sources) {
    if (stop.stop_requested()) return base::Err(base::Error("canceled", std::string(net::fail::kCanceled)));
    a.URL = src;
    last = get(stop, dest, true, a);
    if (last) return last;
    if (last.error().Is(kTooSlow)) slow.push_back(src);
    base::log::Warn("download failed, trying the next source", {{"from", src}, {"err", last.error().message()}});
  }
  // Second round, for sources that were merely slow; those that failed otherwise are not asked
  // again.
  for (const std::string& src : slow) {
    a.URL = src;
    last = get(stop, dest, false, a);
    if (last) return last;
    if (stop.stop_requested()) return last;
  }
  return last;
}

base::Status Fetcher::get(std::stop_token stop, const std::filesystem::path& dest, bool watchdog, const asset& a) {
  if (fileMatches(dest, a).first) return base::Ok();
  progressKey counter;
  if (!watchdog || MinRate <= 0 || Window <= base::Duration::zero()) return attempt(stop, dest, a, counter);

  // The request runs under a stop source of its own that the caller's token also
  // triggers, so the watchdog can end it without touching the caller's.
  std::stop_source inner;
  // If the caller has already stopped, this runs the callback at once, so the attempt starts out
  // canceled.
  std::stop_callback forward(stop, [&inner] { inner.request_stop(); });
  std::atomic<bool> too_slow{false};
  std::jthread dog([&](std::stop_token dog_stop) {
    const double window_s = std::chrono::duration<double>(Window).count();
    // For example 32768 bytes per second over 20 s needs 655360 bytes in each window.
    const auto need = static_cast<int64_t>(static_cast<double>(MinRate) * window_s);
    int64_t prev = counter.bytes.load();
    while (Clock->SleepFor(Window, dog_stop)) {
      int64_t now = counter.bytes.load();
      // Compares the gain since the last reading, not an average since the start, so a fast first
      // window cannot make up for a later stall.
      if (now - prev < need) {
        too_slow = true;
        inner.request_stop();
        return;
      }
      prev = now;
    }
  });
  base::Status r = attempt(inner.get_token(), dest, a, counter);
  // The watchdog uses this function's locals by reference and may still be setting too_slow, so it
  // is joined before the flag is read.
  dog.request_stop();
  dog.join();
  // A finished download counts even if the watchdog fired at the last moment, and the caller's
  // cancel is not reported as slowness, which would queue the source for a retry.
  if (!r && too_slow && !stop.stop_requested()) {
    return base::KindErr(std::string(kTooSlow), base::StrCat("too slow: under ", MinRate / 1024, " KB/s for ",
                                                           base::FormatDuration(Window)));
  }
  return r;
}

base::Status Fetcher::attempt(std::stop_token stop, const std::filesystem::path& dest, const asset& a,
                              progressKey& counter) {
  auto u = net::ParseURL(a.URL);
  if (!u || !(u->scheme == "https" || (u->scheme == "http" && AllowTCP))) {
    return base::Err(base::StrCat("download address ", base::GoQuote(a.URL), " is not https"));
  }
  if (!Client) return base::Err("download: no web client");
  if (dest.has_parent_path()) BASE_TRY(base::EnsureDir(dest.parent_path(), base::kModeExec));

  std::filesystem::path part = dest;
  // Appends to the name, a.bin to a.bin.part, in the same directory, so the final rename does not
  // have to cross file systems.
  part += ".part";
  int64_t resume = 0;
  struct stat st {};
  if (::stat(part.c_str(), &st) == 0) {
    resume = st.st_size;
    // A longer file cannot be a prefix of the expected one. One of exactly the expected size is
    // kept, and a 416 answer then sends it to verification.
    if (a.Size > 0 && a.Size < resume) {
      ::unlink(part.c_str());
      resume = 0;
    }
  }

  // What the head decided and what the body did.
  int status = 0;
  bool complete = false;  // 416: the partial file is the candidate
  int64_t written = 0;    // bytes of this file so far (resume point included once appending)
  Fd fd;
  Sha256 hash;
  bool hashed = false;  // hash covers exactly the file's content so far
  std::string buf;
  // The callbacks can only return false, so a disk error is carried out of them here.
  std::optional<base::Error> local_err;
  base::Time last_progress = Clock->Now();

  auto flush = [&]() -> bool {
    if (buf.empty()) return true;
    auto w = base::WriteFull(fd.get(), buf, "partial download");
    if (!w) {
      local_err = w.error();
      return false;
    }
    buf.clear();
    return true;
  };

  net::ClientRequest req;
  req.method = "GET";
  req.url = a.URL;
  req.headers.Set("User-Agent", "velmor-client");
  if (resume > 0) req.range = std::to_string(resume) + "-";
  req.stop = stop;

  auto on_head = [&](const net::ClientResponse& head) -> bool {
    status = head.status;
    if (status == 416) {
      complete = true;
      return false;
    }
    // Opened for reading too, because HashPrefix reads the old bytes through this descriptor.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (status == 200) {
      flags |= O_TRUNC;
      written = 0;
    } else if (status == 206) {
      flags |= O_APPEND;
      written = resume;
    } else {
      // Other statuses open nothing, so an existing partial file survives, say, a 404.
      return false;
    }
    int f = ::open(part.c_str(), flags, base::kModePublic);
    if (f < 0) {
      local_err = base::Error(Errno("open partial download"));
      return false;
    }
    fd.Reset(f);
    if (status == 206 && resume > 0) {
      // Carry the digest over the bytes already on disk so the finished file need not
      // be read again.
      auto h = HashPrefix(f, resume, hash);
      if (!h) {
        local_err = h.error();
        return false;
      }
    }
    hashed = true;
    buf.reserve(kChunk);
    return true;
  };
  auto on_body = [&](std::string_view piece) -> bool {
    while (!piece.empty()) {
      // buf never exceeds kChunk, so the difference cannot wrap. With 1000000 bytes buffered, a
      // piece of 100000 gives 48576 to fill the chunk, and 51424 start the next.
      size_t take = std::min(piece.size(), kChunk - buf.size());
      buf.append(piece.substr(0, take));
      hash.Update(piece.data(), take);
      piece.remove_prefix(take);
      if (buf.size() >= kChunk && !flush()) return false;
    }
    return true;
  };
  // The counter and progress follow the bytes as they arrive, not as they are flushed.
  auto counting_body = [&](std::string_view piece) -> bool {
    if (!on_body(piece)) return false;
    // written includes the resume point, the counter does not: resuming at 1000 and receiving 500
    // gives 1500 and 500, so old bytes never pass for speed.
    written += static_cast<int64_t>(piece.size());
    counter.bytes.fetch_add(static_cast<int64_t>(piece.size()));
    if (Progress) {
      base::Time now = Clock->Now();
      if (now - last_progress > kProgressEvery) {
        last_progress = now;
        Progress(written, a.Size);
      }
    }
    return true;
  };

  auto resp = Client->Stream(req, on_head, counting_body);
  if (local_err) return base::Err(*local_err);
  if (!complete) {
    if (resp && status != 200 && status != 206) {
      return base::Err(base::StrCat("download: ", status, " ", net::StatusText(status)));
    }
    if (!resp) {
      if (!status || status == 200 || status == 206) {
        // Keep what arrived for the next resume.
        if (fd.get() >= 0) flush();
        return base::Err(resp.error());
      }
      return base::Err(base::StrCat("download: ", status, " ", net::StatusText(status)));
    }
    // The digest is compared without reading the file back, so the last write and the close must
    // succeed before the result can stand for what is on disk.
    if (!flush()) return base::Err(*local_err);
    if (fd.Close() != 0) return base::Err(Errno("close partial download"));
  }

  std::pair<bool, std::string> m;
  if (!complete && hashed) {
    m = Compare(written, hash.HexFinal(), a);
  } else {
    // After a 416 nothing was hashed, so the partial file is read in full.
    m = fileMatches(part, a);
  }
  // Wrong bytes are removed, or the next attempt would resume on top of them.
  if (!m.first) {
    ::unlink(part.c_str());
    return base::Err(base::StrCat("the download of ", dest.filename().string(), " is not the expected file (",
                                  m.second, ")"));
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) return base::Err(Errno("rename download"));
  return base::Ok();
}

}  // namespace velmor
