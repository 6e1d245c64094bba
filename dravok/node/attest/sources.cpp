/*
 * Collects CPU and GPU attestation evidence and packs each result as a verifier::Evidence with a
 * kind and a blob. The CPU path makes a report entry, writes the caller's 64 bytes to inblob and
 * only then reads outblob, since the report is built from those bytes. The provider text then
 * picks the payload; for SEV-SNP the certificate table is walked as well, and without a VCEK the
 * whole call fails. The GPU path runs a shell command and looks at its output only after a
 * successful exit. Scope guards remove the entry or temporary folder on each return.
 */
#include "dravok/node/attest/sources.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/process.h"

namespace node_attest {

namespace {

namespace fs = std::filesystem;

// A failed call's error reads "<op> <path>: no such file or directory".
constexpr auto kLower = base::ReasonCase::kLowerFirst;

base::Result<std::string> ReadAll(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::SysError("open", path, errno, kLower));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is kept first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::SysError("read", path, err, kLower));
    }
    break;
  }
  ::close(fd);
  return out;
}

base::Status WriteAll(const fs::path& path, std::span<const uint8_t> data) {
  int fd;
  do {
    // O_CREAT matters for an ordinary folder, where inblob does not exist until this call makes
    // it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::SysError("open", path, errno, kLower));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::SysError("write", path, err, kLower));
    }
    // A short write is resumed: if 40 of 64 bytes are taken, the next call offers the remaining
    // 24.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(base::SysError("close", path, errno, kLower));
  return base::Ok();
}

// Removes a report entry: configfs takes rmdir alone; an ordinary folder (tests) needs
// its files removed first.
void RemoveEntry(const fs::path& entry) {
  if (::rmdir(entry.c_str()) == 0 || errno == ENOENT) return;
  std::error_code ec;
  // This runs from a destructor, so the overload with an error code is used and a failed removal
  // is ignored.
  fs::remove_all(entry, ec);
}

std::string PEMCertificate(std::span<const uint8_t> der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // append stops at the end of the string, so the last line may be shorter: 100 characters give
  // lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

// The caller passes at least four bytes. Widening each to uint32_t before the shift keeps a high
// top byte out of the sign bit of int.
uint32_t LE32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// "63da758d-e664-..." without dashes.
std::string GUIDHex(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-') out.push_back(c);
  return out;
}

// Removes a folder tree when it goes out of scope.
struct TempDir {
  fs::path path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::array<uint8_t, 16> guidBytes(std::span<const uint8_t, 16> raw) {
  // Raw bytes 8d 75 da 63 become 63 da 75 8d, which lets the hex form be compared with a GUID
  // written as text.
  return {raw[3], raw[2], raw[1], raw[0], raw[5],  raw[4],  raw[7],  raw[6],
          raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

base::Result<std::pair<std::string, std::string>> snpCertsFromTable(std::span<const uint8_t> table) {
  static const std::string kVCEK = GUIDHex("63da758d-e664-4564-adc5-f4b93be8accd");
  static const std::string kASK = GUIDHex("4ab7b379-bbac-4fe4-a02f-05aef327c782");
  constexpr size_t kEntry = 24;
  std::string vcek, ask;
  // The subtraction cannot wrap, because at grows only after a whole entry was found to fit. A
  // table of 50 bytes is read at 0 and 24, then ends with 2 bytes left.
  for (size_t at = 0; table.size() - at >= kEntry; at += kEntry) {
    auto entry = table.subspan(at, kEntry);
    auto guid = entry.first<16>();
    bool zero = true;
    for (uint8_t b : guid) zero = zero && b == 0;
    if (zero) break;
    const uint64_t offset = LE32(entry.subspan(16, 4));
    const uint64_t length = LE32(entry.subspan(20, 4));
    // Both values come from 32 bits, so their 64-bit sum cannot overflow. The check precedes the
    // GUID comparison, so a bad range fails the table even in an entry that would be skipped.
    if (offset + length > table.size()) return base::Err("snp: certificate table is damaged");
    const std::string pem = PEMCertificate(table.subspan(offset, length));
    const std::string id = base::HexEncode(guidBytes(guid));
    if (id == kVCEK)
      vcek = pem;
    else if (id == kASK)
      ask = pem;
  }
  // Only the VCEK is required; an empty ASK is passed on and left out of the JSON.
  if (vcek.empty()) return base::Err("snp: the host did not provide the VCEK certificate");
  return std::pair{std::move(vcek), std::move(ask)};
}

base::Result<verifier::Evidence> TSMEvidence::operator()(const std::array<uint8_t, 64>& report_data) const {
  uint8_t rnd[6];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::Err("tsm: no random bytes for the entry name");
  const fs::path entry = fs::path(Folder.empty() ? std::string(kDefaultTSMFolder) : Folder) /
                         base::StrCat("velmor-", base::HexEncode(rnd));
  // The removal guard is set up after this succeeds, so a name that already exists gives an error
  // and that folder is left alone.
  if (::mkdir(entry.c_str(), 0700) != 0)
    return base::Err(base::StrCat("tsm: ", base::SysError("mkdir", entry, errno, kLower).message(),
                                  " (is this a confidential VM with configfs-tsm?)"));
  struct Remove {
    const fs::path& entry;
    ~Remove() { RemoveEntry(entry); }
  } remove{entry};
  if (OnEntry) OnEntry(entry);

  if (auto st = WriteAll(entry / "inblob", report_data); !st) return base::Err(st.error().Wrap("tsm"));
  auto out = ReadAll(entry / "outblob");
  if (!out) return base::Err(out.error().Wrap("tsm"));
  // An unreadable provider file counts as an empty name and ends in the "not supported" error
  // below.
  const std::string provider(base::TrimSpace(ReadAll(entry / "provider").value_or("")));

  verifier::Evidence ev;
  if (provider == "sev_guest") {
    // A missing auxblob becomes an empty table, which is then reported as a missing VCEK.
    const std::string aux = ReadAll(entry / "auxblob").value_or("");
    auto [vcek, ask] = BASE_TRY(snpCertsFromTable(base::AsBytes(aux)));
    SNPEvidence payload{base::Bytes(out->begin(), out->end()), std::move(vcek), std::move(ask)};
    ev.Kind = verifier::kKindSNP;
    ev.Blob = base::ToBytes(BASE_TRY(base::json::Encode(payload)));
  } else if (provider == "tdx_guest") {
    TDXEvidence payload{base::Bytes(out->begin(), out->end())};
    ev.Kind = verifier::kKindTDX;
    ev.Blob = base::ToBytes(BASE_TRY(base::json::Encode(payload)));
  } else {
    return base::Err(base::StrCat("tsm: provider ", base::GoQuote(provider), " is not supported"));
  }
  return ev;
}

base::Result<verifier::Evidence> CommandGPUEvidence::operator()(std::stop_token ctx,
                                                                std::string_view gpu_nonce) const {
  // Standard output goes to a private file beside nothing else; standard error to memory.
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "dravok-gpu-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(base::SysError("mkdtemp", tmpl, errno, kLower));
  // Declared before proc, so the folder is removed after proc is destroyed.
  TempDir tmp{tmpl};
  const fs::path out_path = tmp.path / "stdout";

  platform::SpawnOptions opts;
  opts.argv = {"sh", "-c", Command};
  opts.env = {base::StrCat("VELMOR_GPU_NONCE=", gpu_nonce)};
  opts.stdout_sink = platform::Sink::File(out_path);
  opts.stderr_sink = platform::Sink::Tail();
  opts.tail_bytes = 64 << 10;
  opts.die_with_parent = true;
  auto proc = platform::Spawn(std::move(opts));
  if (!proc) return base::Err(base::StrCat(proc.error().message(), ": "));

  // The inner block ends on_stop before proc is used further: its destructor waits for a callback
  // running on another thread. If ctx was already stopped, the callback runs during construction,
  // before the first Wait.
  std::optional<platform::ExitStatus> status;
  {
    // Stopping the caller ends the command at once.
    std::stop_callback on_stop(ctx, [&proc] { proc->KillTree(); });
    status = proc->Wait(Limit);
    // No status means the limit passed; the second Wait has no limit and collects the killed
    // command's status, so status is set from here on.
    if (!status) {
      proc->KillTree();
      status = proc->Wait();
    }
  }
  if (!status->Success())
    return base::Err(base::StrCat(status->String(), ": ", base::TrimSpace(proc->Tail())));

  auto out = ReadAll(out_path);
  if (!out) return std::unexpected(out.error());
  const std::string_view text = base::TrimSpace(*out);
  // Parsing is only a check: the trimmed text itself becomes the blob, not a re-encoded form.
  // Empty output and two texts in a row both fail.
  if (!base::json::Parse(text)) return base::Err("command did not print JSON");
  return verifier::Evidence{std::string(verifier::kKindNVIDIA), base::ToBytes(text)};
}

}  // namespace node_attest
