/*
 * Turns an assigned model into a path the engine can open, checking it against its signed manifest
 * and decrypting it to a temporary folder when needed. newWeights settles which manifest applies;
 * open does the file work and can be called again, reusing plaintext that is still on disk. The
 * plaintext state is shared under mu_, and each folder carries a file lock for as long as its
 * owner lives, which lets a sweep tell abandoned folders from used ones. fetchDEK gets a model's
 * key from the controller over HTTP.
 */
#include "dravok/node/models/weights.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "artifact/sealed.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/models/bundle.h"
#include "net/writer.h"

namespace node {

namespace {

constexpr const char* kLockFile = ".lock";

// Reads errno, so call it straight after the failing call, before any cleanup that may change it.
base::Error SysErr(std::string_view what, const std::filesystem::path& path) {
  return base::Error(base::StrCat(what, " ", path.string(), ": ", std::strerror(errno)));
}

// Passes every byte to the inner writer and feeds it to SHA-256.
class HashingWriter : public artifact::Writer {
 public:
  // A constructor cannot return an error, so a failed setup leaves md_ null and Write and Hex
  // report it.
  explicit HashingWriter(artifact::Writer& inner) : inner_(inner), md_(EVP_MD_CTX_new()) {
    if (md_ && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(md_);
      md_ = nullptr;
    }
  }
  ~HashingWriter() override { EVP_MD_CTX_free(md_); }
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  base::Status Write(std::span<const uint8_t> data) override {
    if (!md_) return base::Err("sha256: init failed");
    // A failed inner write returns here, so the digest covers only bytes the inner writer
    // accepted.
    BASE_TRY(inner_.Write(data));
    if (EVP_DigestUpdate(md_, data.data(), data.size()) != 1) return base::Err("sha256: update failed");
    return base::Ok();
  }

  // Finishes the digest, so it is called once, after the last Write.
  base::Result<std::string> Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!md_ || EVP_DigestFinal_ex(md_, out, &n) != 1) return base::Err("sha256: final failed");
    return base::HexEncode(std::span<const uint8_t>(out, n));
  }

 private:
  artifact::Writer& inner_;
  EVP_MD_CTX* md_;
};

struct KeyRelease {
  base::Bytes dek;
  BASE_JSON_FIELDS(Field("dek", &KeyRelease::dek));
};

struct KeyRequest {
  std::string model;
  BASE_JSON_FIELDS(Field("model", &KeyRequest::model));
};

// Takes the folder's lock without waiting; -1 when another holder has it.
int TryLock(const std::filesystem::path& dir) {
  // O_NOFOLLOW refuses a symbolic link under the lock's name. O_CLOEXEC keeps a started program
  // from inheriting the descriptor and holding the lock after this process has ended.
  int fd = ::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // The kernel drops this lock when the process ends, even by a crash. A second open in the same
  // process is refused too, so a sweep also spares this process's own folders.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int sweepStalePlaintext(const std::filesystem::path& tmp) {
  int removed = 0;
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return 0;
  // Collected first and removed after the listing is closed, so the folder does not change while
  // readdir walks it.
  std::vector<std::filesystem::path> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kWeightsPrefix)) continue;
    std::filesystem::path p = tmp / std::string(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link with the prefix is skipped, as are plain
    // files and folders of other users.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    candidates.push_back(std::move(p));
  }
  ::closedir(d);
  for (const auto& p : candidates) {
    int fd = TryLock(p);
    if (fd < 0) continue;
    std::error_code ec;
    // Deleted while the lock is held, so another sweep cannot take the same folder meanwhile.
    std::filesystem::remove_all(p, ec);
    ::close(fd);
    if (!ec) {
      ++removed;
      base::log::Info("removed decrypted weights left by an earlier run", {{"dir", p.string()}});
    }
  }
  return removed;
}

weights::weights(wire::Assignment a, std::optional<artifact::Manifest> m, KeyFunc fetch)
    : a_(std::move(a)), m_(std::move(m)), fetch_(std::move(fetch)) {}

weights::~weights() { close(); }

// Empty until open has decrypted once. Dropping the file sets removed_ and keeps the path, so a
// path here does not prove that the file exists.
std::filesystem::path weights::plaintextPath() const {
  std::lock_guard<std::mutex> l(mu_);
  return plain_;
}

base::Result<std::unique_ptr<weights>> newWeights(std::string_view ca_pem, KeyFunc fetch, const wire::Assignment& a) {
  static std::once_flag swept;
  // Runs once per process; concurrent first callers wait for it. An unknown temporary folder only
  // skips the sweep.
  std::call_once(swept, [] {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (!ec) sweepStalePlaintext(tmp);
  });
  std::optional<artifact::Manifest> m;
  if (a.Manifest) {
    artifact::Manifest got = BASE_TRY(a.Manifest->Verify(ca_pem));
    // A valid signature is not enough: a manifest signed for another model would otherwise vouch
    // for that model's file here.
    if (got.model != a.Model)
      return base::Err(base::StrCat("manifest is for ", got.model, ", assignment for ", a.Model));
    m = std::move(got);
  } else if (!ca_pem.empty()) {
    // A CA makes the manifest mandatory. With neither, m stays empty and open returns the file
    // unchecked.
    return base::Err("assignment carries no signed manifest");
  }
  return std::make_unique<weights>(a, std::move(m), std::move(fetch));
}

// The lock parameter shows that the caller holds mu_. dir_ and lock_fd_ are set only after both
// steps worked, so a failure leaves the object as it was.
base::Status weights::makeDirLocked(const std::unique_lock<std::mutex>&) {
  if (!dir_.empty()) return base::Ok();
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Err(base::StrCat("temporary folder: ", ec.message()));
  std::string tmpl = (tmp / base::StrCat(kWeightsPrefix, "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700, which keeps other users out of the plaintext.
  if (!::mkdtemp(tmpl.data())) return base::Err(SysErr("mkdtemp", tmpl));
  int fd = TryLock(tmpl);
  if (fd < 0) {
    auto err = SysErr("lock", tmpl);
    std::filesystem::remove_all(tmpl, ec);
    return base::Err(err);
  }
  dir_ = tmpl;
  lock_fd_ = fd;
  return base::Ok();
}

base::Result<Opened> weights::open(std::stop_token stop) {
  if (!m_) return Opened{a_.File, false};
  if (a_.Bundle) {
    if (m_->encrypted) return base::Err("a folder model cannot be encrypted");
    if (auto st = checkBundleFolder(a_.File, m_->sha256); !st)
      return base::Err(base::StrCat(a_.File, " does not match the signed manifest of ", m_->model, ": ",
                                    st.error().message()));
    return Opened{a_.File, false};
  }
  // Checked before a key is requested, so a wrong file costs no request.
  BASE_TRY(m_->CheckFile(a_.File));
  if (!m_->encrypted) return Opened{a_.File, false};

  // Held through the key request and the decryption, so two calls cannot write the same file.
  // dropPlaintext, plaintextPath and close wait that long too.
  std::unique_lock<std::mutex> l(mu_);
  if (!plain_.empty() && !removed_) {
    std::error_code ec;
    // Plaintext that was dropped, or deleted from outside, is decrypted afresh with a newly
    // fetched key.
    if (std::filesystem::exists(plain_, ec)) return Opened{plain_, true};
  }
  auto fetched = fetch_ ? fetch_(stop) : base::Result<base::SecretBytes>(base::Err("no key source"));
  if (!fetched) return base::Err(fetched.error().Wrap("model key"));
  base::SecretBytes key = std::move(*fetched);  // wiped when this call returns

  BASE_TRY(makeDirLocked(l));
  std::filesystem::path out = dir_ / "model.gguf";
  int in_fd = ::open(a_.File.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return base::Err(SysErr("open", a_.File));
  (void)::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // read once, front to back
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out_fd < 0) {
    auto err = SysErr("create", out);
    ::close(in_fd);
    return base::Err(err);
  }
  base::Status result = base::Ok();
  std::string digest;
  {
    // The inner scope ends the reader and both writers before their descriptors are closed.
    artifact::FdReader reader(in_fd);
    artifact::FdWriter file(out_fd);
    HashingWriter hashed(file);
    // Hashes the plaintext on its way to disk, which saves reading the file a second time.
    result = artifact::Decrypt(hashed, reader, key.span());
    if (result) {
      auto hex = hashed.Hex();
      if (hex) digest = *hex;
      else result = base::Err(hex.error());
    }
  }
  key.Wipe();
  ::close(in_fd);
  // close may be the first call to report a failed write. It stands before the test of result so
  // that the descriptor is closed after a failed decryption too.
  if (::close(out_fd) != 0 && result) result = base::Err(SysErr("close", out));
  if (result && digest != m_->plain_sha256) result = base::Err("decrypted weights do not match the manifest");
  // Partial or mismatching output is deleted, and plain_ is set only below, so a later open cannot
  // return it. The folder and its lock stay for the next try.
  if (!result) {
    ::unlink(out.c_str());
    return base::Err(result.error());
  }
  plain_ = out;
  removed_ = false;
  return Opened{out, true};
}

bool weights::dropLocked(const std::unique_lock<std::mutex>&) {
  if (plain_.empty() || removed_) return true;
  // A file that is already gone counts as dropped. Unlinking removes only the name, so a process
  // that has the file open can go on reading it.
  if (::unlink(plain_.c_str()) != 0 && errno != ENOENT) return false;
  removed_ = true;
  base::log::Info("decrypted weights removed from disk; the model now lives only in the engine's memory",
                  {{"model", a_.Model}});
  return true;
}

bool weights::dropPlaintext() {
  std::unique_lock<std::mutex> l(mu_);
  return dropLocked(l);
}

// Can be called again, as the destructor does after an explicit close: the cleared dir_ and
// lock_fd_ leave nothing to do.
void weights::close() {
  std::unique_lock<std::mutex> l(mu_);
  dropLocked(l);
  if (!dir_.empty()) {
    std::error_code ec;
    // The folder goes before the lock is released, so a sweep elsewhere does not start on it
    // halfway.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

base::Result<base::SecretBytes> fetchDEK(std::stop_token stop, const wire::RequestFunc& send,
                                         const std::string& controller, const std::string& node,
                                         const std::string& model) {
  std::string base_url = controller;
  // Drops one trailing slash, so the path added below does not start with two.
  if (base_url.ends_with('/')) base_url.pop_back();
  net::ClientRequest req;
  req.method = "POST";
  req.url = base::StrCat(base_url, "/v1/nodes/", node, "/dek");
  req.headers.Set("Content-Type", "application/json");
  req.body = BASE_TRY(base::json::Encode(KeyRequest{model}));
  req.stop = std::move(stop);
  auto resp = send(req);
  if (!resp) return base::Err(resp.error());
  if (resp->status == 200) {
    auto kr = base::json::Decode<KeyRelease>(resp->body);
    // The body carries the key as text, so it is wiped before the decoding result is even looked
    // at.
    base::WipeString(resp->body);
    if (!kr) return base::Err(kr.error());
    base::SecretBytes key(kr->dek);
    // The decoded buffer is wiped by hand once key has been built from it.
    base::SecureWipe(kr->dek.data(), kr->dek.size());
    return key;
  }
  std::string_view text(resp->body);
  // Cut to 256 bytes, which keeps a long error page out of the message.
  text = base::TrimSpace(text.substr(0, 256));
  return base::Err(base::StrCat(resp->status, " ", net::StatusText(resp->status), ": ", text));
}

}  // namespace node
