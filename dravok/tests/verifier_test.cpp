// Runs the built `dravok verifier` and checks what an operator sees: its key file, the
// controller_flag line, the refusals of bad files, the API it serves and a clean stop
// on interrupt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/verifier/appraiser.h"
#include "dravok/verifier/service.h"
#include "net/client.h"
#include "platform/system.h"
#include "pki/x509gen.h"
#include "testing/attest/forge.h"

// Starts the built program as a child process in each test and judges it by its output, exit
// status and HTTP replies. Dravok owns the child and its two pipes, while Running prepares the
// folder, key files and loopback address that a serving child needs. The serving tests wait for
// "verifier ready" before their first request, post evidence built with attestforge, then
// interrupt the child and expect exit status 0. Standard error collects in err_text, which later
// checks in the same test search again.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without DV_BIN_DIR the path is relative, so the tests must then run from the directory that
// holds bin.
std::string Program() {
  const char* bin_dir = std::getenv("DV_BIN_DIR");
  return std::string(bin_dir ? bin_dir : "bin") + "/dravok";
}

// A started dravok with its output streams on pipes the test reads when it wants to.
class Dravok {
 public:
  // Arguments go after the program path, which serves as argv[0]. The strings behind argv must
  // outlive the spawn call, which holds because args and program last until the constructor
  // returns.
  explicit Dravok(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe descriptors out of the child, which gets only the
    // copies made on 1 and 2. A stray write end left open there would keep a stream from ending.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string program = Program();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay here. The parent's write ends had to be closed first, or reading to
    // the end of a stream would never finish.
    out_ = out[0];
    err_ = err[0];
  }
  ~Dravok() {
    // A status below -1 means the child was not yet waited for, as when a failed ASSERT leaves the
    // test early. It is then killed and reaped so that it does not outlive the test.
    if (pid_ > 0 && status_ < -1) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // Reads standard error until it holds needle or the stream ends (10 s at most).
  bool ReadErrUntil(std::string_view needle) {
    // The search covers all of err_text, so a needle read by an earlier call succeeds at once.
    // Waiting in slices of 100 ms lets the loop look at its deadline even when the program stays
    // silent.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (err_text.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome(err_, err_text, 100)) return false;
    }
    return true;
  }
  // Whether the standard-error pipe is full, so the program's next write there blocks.
  bool ErrFull() const {
    // FIONREAD gives the bytes waiting unread, which are compared with the pipe's capacity.
    // Nothing is consumed, so asking does not unblock the writer.
    int n = 0;
    ::ioctl(err_, FIONREAD, &n);
    return n >= ::fcntl(err_, F_GETPIPE_SZ);
  }
  void Interrupt() { ::kill(pid_, SIGINT); }
  // Reads both streams to their end and returns the exit status (-1 when killed).
  int Wait() {
    // The result is kept, so a second call, or the destructor after a call, does not wait for a
    // process already reaped.
    if (status_ >= -1) return status_;
    // Reading comes before waitpid because a child blocked on a full pipe could not exit. Standard
    // error is read to its end first, since the right side of || runs only once the left returns
    // false.
    while (ReadSome(err_, err_text, -1) || ReadSome(out_, out_text, -1)) {
    }
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return status_;
  }
  std::string out_text, err_text;

 private:
  // One read; false at the end of the stream (or after timeout_ms without data).
  bool ReadSome(int& fd, std::string& into, int timeout_ms) {
    // A stream that has ended has fd -1 and returns false at once, which moves the loop in Wait on
    // to the other stream.
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout counts as true although nothing was read, so ReadErrUntil goes on until its own
    // deadline. With timeout_ms -1 there is no timeout, so a result of 0 or less is a poll error
    // and gives false.
    if (::poll(&p, 1, timeout_ms) <= 0) return timeout_ms >= 0;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Starts at -2 for "not waited for", then holds -1 for a child that did not exit normally, or
  // its exit status from 0 up.
  int status_ = -2;
};

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not the path
    // itself.
    std::string t = (fs::temp_directory_path() / "verifier-cmd-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string Write(const std::string& name, std::string_view content) const {
    EXPECT_TRUE(base::WriteFileAtomic(path / name, content));
    return (path / name).string();
  }
};

// The PEM text goes through the JSON encoder because its line breaks must be escaped inside a JSON
// string.
std::string NRASKeys() {
  return "{\"k1\": " + *base::json::Encode(attestforge::PublicPEM(attestforge::NVIDIAKey().get())) + "}";
}

// Makes a well-formed public key of the wrong type, so that the refusal comes from the key type
// check and not from parsing. The DER is 12 + 32 = 44 bytes, which matches the 0x2a (42) bytes
// announced after the two-byte outer header.
std::string Ed25519PublicPEM() {
  auto key = *pki::GenerateKey();
  auto pub = pki::PublicHalf(key);
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed 12-byte prefix and the key.
  base::Bytes der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), pub.begin(), pub.end());
  return "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
}

// Each case starts its own process and must end with status 1 and a single message. The other
// settings in a case are usable, so the message shows which check refused. Most cases name the
// same key path, which the file checks after the loop rely on.
TEST(VerifierCommand, RefusesBadSettings) {
  TempFolder dir;
  const std::string key = (dir.path / "v.key").string();
  const std::string keys = dir.Write("keys.json", NRASKeys());
  const std::string short_key = dir.Write("short.key", "0123456789");
  const std::string priv_only = dir.Write("priv.pem", attestforge::PrivatePEM(attestforge::NVIDIAKey().get()));
  const std::string empty_obj = dir.Write("empty.json", "{}");
  const std::string array = dir.Write("array.json", "[\"x\"]");
  const std::string not_pem = dir.Write("notpem.json", R"({"k1": "plain text"})");
  const std::string ed = dir.Write("ed.json", "{\"k1\": " + *base::json::Encode(Ed25519PublicPEM()) + "}");
  const std::string junk =
      dir.Write("junk.json", R"({"k1": "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"})");
  const std::string missing = (dir.path / "absent.pem").string();
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole standard error, or its start when it ends in "*"
  } cases[] = {
      {{"verifier"}, "verifier: -id is required\n"},
      {{"verifier", "-key", key, "-nras-keys", keys}, "verifier: -id is required\n"},
      {{"verifier", "-id", "v1", "-key", key}, "verifier: no appraiser configured: give -snp-roots, -tdx-roots or -nras-keys\n"},
      {{"verifier", "-id", "v1", "-key", short_key, "-nras-keys", keys}, "verifier: " + short_key + ": not an ed25519 private key\n"},
      {{"verifier", "-id", "v1", "-key", key, "-snp-roots", priv_only}, "verifier: " + priv_only + ": no certificate found\n"},
      {{"verifier", "-id", "v1", "-key", key, "-tdx-roots", missing}, "verifier: *"},
      {{"verifier", "-id", "v1", "-key", key, "-nras-keys", empty_obj},
       "verifier: " + empty_obj + ": expected {\"kid\": \"PEM public key\", ...}\n"},
      {{"verifier", "-id", "v1", "-key", key, "-nras-keys", array},
       "verifier: " + array + ": expected {\"kid\": \"PEM public key\", ...}\n"},
      {{"verifier", "-id", "v1", "-key", key, "-nras-keys", not_pem}, "verifier: " + not_pem + ": key k1 is not PEM\n"},
      {{"verifier", "-id", "v1", "-key", key, "-nras-keys", ed}, "verifier: " + ed + ": key k1 is not an ECDSA key\n"},
      {{"verifier", "-id", "v1", "-key", key, "-nras-keys", junk}, "verifier: " + junk + ": key k1: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Dravok d(c.args);
    EXPECT_EQ(d.Wait(), 1);
    if (base::HasSuffix(c.want, "*")) {
      EXPECT_TRUE(base::HasPrefix(d.err_text, c.want.substr(0, c.want.size() - 1))) << d.err_text;
      // With only the start of the message compared, counting newlines still proves that one line
      // was printed and no more.
      EXPECT_EQ(std::count(d.err_text.begin(), d.err_text.end(), '\n'), 1) << d.err_text;
    } else {
      EXPECT_EQ(d.err_text, c.want);
    }
  }
  // The key file is made before the anchors are read, owner-only.
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);

  // An unknown flag ends with status 2, apart from the 1 used for settings that parse but are
  // refused.
  Dravok bad_flag({"verifier", "-no-such-flag"});
  EXPECT_EQ(bad_flag.Wait(), 2);
}

// Members are initialized in the order declared, so dir must stay first: key and keys are built
// from its path. Tests declare Running before Dravok, so the child is gone before the folder is
// removed.
struct Running {
  TempFolder dir;
  std::string key, keys, listen, base;
  Running() : key((dir.path / "verifier.key").string()), keys(dir.Write("keys.json", NRASKeys())) {
    // The port is chosen once per object, so a test that starts the program twice reaches both at
    // the same address.
    listen = "127.0.0.1:" + std::to_string(*platform::FreeLoopbackPort());
    base = "http://" + listen;
  }
  // Extra arguments follow a set that is enough to start, with the NVIDIA keys as the only
  // configured appraiser.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"verifier", "-id", "v1", "-listen", listen, "-key", key, "-nras-keys", keys};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// The value logged as controller_flag (quoted by the logger, for its "=").
std::string ControllerFlag(const std::string& log) {
  // The searched text, opening quote included, is 17 characters long, so the value starts at at +
  // 17. For controller_flag="v1=ab" the result is v1=ab.
  const size_t at = log.find("controller_flag=\"");
  if (at == std::string::npos) return "";
  const size_t end = log.find('"', at + 17);
  return log.substr(at + 17, end - at - 17);
}

// The first start finds no key file and creates one; the second must load it and log the same
// flag. Both run in one Running, whose folder keeps the file between them.
TEST(VerifierCommand, KeyIdentityAcrossRestarts) {
  Running r;
  std::string first_flag;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Dravok d(r.Args({"-tdx-allow-no-collateral"}));
    ASSERT_TRUE(d.ReadErrUntil("verifier ready")) << d.err_text;
    ASSERT_TRUE(d.ReadErrUntil("\n"));
    EXPECT_NE(d.err_text.find("WARN TDX quotes are accepted without a TCB status check: development only"),
              std::string::npos)
        << d.err_text;
    EXPECT_NE(d.err_text.find("id=v1 listen=" + r.listen), std::string::npos) << d.err_text;
    const std::string flag = ControllerFlag(d.err_text);
    auto file = base::ReadFile(r.key);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 64u);
    // Bytes 32 to 63 of the key file are the public key. The log shows them in hex after the id,
    // while /v1/info gives the same bytes in base64.
    EXPECT_EQ(flag, "v1=" + base::HexEncode(base::AsBytes(std::string_view(*file).substr(32))));
    if (start == 0) first_flag = flag;
    EXPECT_EQ(flag, first_flag);

    net::Client client;
    auto info = client.Do({.url = r.base + "/v1/info"});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->body, "{\"id\":\"v1\",\"public_key\":\"" + base::Base64Encode(base::AsBytes(std::string_view(*file).substr(32))) +
                              "\"}\n");
    // The switch alone makes no TDX appraiser.
    verifier::AttestRequest tdx{.node_id = "n", .nonce = "x", .evidence = {{"tdx-quote", base::ToBytes("{}")}}};
    auto refused = client.Do({.method = "POST", .url = r.base + "/v1/attest", .body = *base::json::Encode(tdx)});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_EQ(refused->body, "evidence kind \"tdx-quote\" not supported\n");
    d.Interrupt();
    EXPECT_EQ(d.Wait(), 0) << d.err_text;
  }
}

// GPU evidence alone: when the NVIDIA appraiser accepts it the service answers "need
// both GPU and CPU evidence", so the issuer's fate shows in the reply.
TEST(VerifierCommand, IssuersAreNotTrimmed) {
  // The list is split at the comma and the space after it stays, so the second accepted issuer
  // begins with a space. A token naming that issuer without the space is refused.
  Running r;
  Dravok d(r.Args({"-nras-issuer", "https://other.test, https://nras.test/attest"}));
  ASSERT_TRUE(d.ReadErrUntil("verifier ready")) << d.err_text;
  struct Case {
    std::string iss, want;
  } cases[] = {
      {"https://other.test", "need both GPU and CPU evidence"},
      {" https://nras.test/attest", "need both GPU and CPU evidence"},
      {"https://nras.test/attest", "nvidia-gpu: nvidia: overall token: issuer \"https://nras.test/attest\" is not accepted"},
  };
  net::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iss);
    // The GPU nonce is derived from the same "n-1" that the request carries, which leaves the
    // issuer as the only thing that varies between cases.
    auto set = attestforge::ValidNVIDIA(verifier::GPUNonceFor("n-1"), base::Time::Now(), 1);
    set.overall.payload["iss"] = c.iss;
    // The device tokens name the issuer too, so they are changed along with the overall token
    // before Blob() builds the evidence.
    for (auto& dev : set.devices) dev.payload["iss"] = c.iss;
    verifier::AttestRequest req{.node_id = "node-1", .nonce = "n-1",
                                .evidence = {{"nvidia-gpu", base::ToBytes(set.Blob())}}};
    auto resp = client.Do({.method = "POST", .url = r.base + "/v1/attest", .body = *base::json::Encode(req)});
    ASSERT_TRUE(resp) << resp.error().message();
    // Accepted and refused issuers both end in 422 here, so only the body tells them apart.
    EXPECT_EQ(resp->status, 422);
    EXPECT_EQ(base::TrimSpace(resp->body), c.want);
  }
  d.Interrupt();
  EXPECT_EQ(d.Wait(), 0);
}

// Builds a complete request in the order the binding demands: GPU evidence first, then its digest
// in the nonce binding, then that binding in the SNP report data, and the signature last. Changing
// an earlier piece afterwards would break the later ones.
TEST(VerifierCommand, AppraisedEvidenceIsLoggedWithItsReference) {
  Running r;
  const std::string roots = r.dir.Write("ark.pem", attestforge::SNP().ark_pem + attestforge::SNP().ask_pem);
  Dravok d(r.Args({"-snp-roots", roots, "-reference", "ref-9", "-nras-issuer", std::string(attestforge::kNVIDIAIssuer)}));
  ASSERT_TRUE(d.ReadErrUntil("verifier ready")) << d.err_text;
  const std::string nonce = "n-7";
  auto gpu = attestforge::ValidNVIDIA(verifier::GPUNonceFor(nonce), base::Time::Now(), 1).Blob();
  std::vector<verifier::Evidence> gpu_items{{"nvidia-gpu", base::ToBytes(gpu)}};
  // No e2e key is given, so the binding text is "n-7:", the 64 hex digits of the GPU digest and a
  // closing colon.
  auto report = attestforge::ValidSNPReport(verifier::ReportDataFor(verifier::BoundNonce(nonce, verifier::GPUDigest(gpu_items), ""))).Build();
  attestforge::SignSNP(report, attestforge::SNP().vcek_key.get());
  verifier::AttestRequest req{
      .node_id = "node-7",
      .nonce = nonce,
      .evidence = {{"nvidia-gpu", base::ToBytes(gpu)},
                   {"sev-snp-report", base::ToBytes(attestforge::SNPBlob(report, attestforge::SNP().vcek_pem, ""))}}};
  net::Client client;
  auto resp = client.Do({.method = "POST", .url = r.base + "/v1/attest", .body = *base::json::Encode(req)});
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body;
  auto reply = base::json::Decode<verifier::AttestResponse>(resp->body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->claims.nonce, nonce);
  ASSERT_TRUE(d.ReadErrUntil("evidence appraised"));
  ASSERT_TRUE(d.ReadErrUntil("\n"));
  // Cutting at the message leaves out what the logger writes before it, such as the level.
  const std::string line = d.err_text.substr(d.err_text.find("evidence appraised"));
  EXPECT_EQ(line.substr(0, line.find('\n')), "evidence appraised node=node-7 verifier=v1 measurement=" +
                                                 reply->claims.measurement + " reference=ref-9");
  d.Interrupt();
  EXPECT_EQ(d.Wait(), 0);
}

// A request whose handler is still busy when the interrupt comes is answered before the
// program ends. The handler is held in its log write: the test stops reading standard
// error and the request's log line is longer than the pipe holds.
TEST(VerifierCommand, InterruptLetsARequestInFlightFinish) {
  Running r;
  Dravok d(r.Args());
  ASSERT_TRUE(d.ReadErrUntil("verifier ready")) << d.err_text;
  ASSERT_TRUE(d.ReadErrUntil("\n"));
  // 200 << 10 is 204800 bytes, against a default pipe capacity of 65536 on Linux.
  const std::string long_node(200 << 10, 'n');
  verifier::AttestRequest req{.node_id = long_node, .nonce = "x", .evidence = {{"tpm-quote", base::ToBytes("q")}}};
  // Starts as an error, so a request that never ran cannot pass for an answered one.
  base::Result<net::ClientResponse> resp = base::Err("not sent");
  // Declared after req and resp, which it uses by reference. On an early return the jthread is
  // destroyed, and so joined, before they are.
  std::jthread request([&] {
    net::Client client(net::ClientOptions{.timeout = 30s});
    resp = client.Do({.method = "POST", .url = r.base + "/v1/attest", .body = *base::json::Encode(req)});
  });
  // The handler blocks once the pipe is full.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!d.ErrFull()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the request never reached its log line";
    std::this_thread::sleep_for(5ms);
  }
  // The handler is blocked in its log write at this point, so the interrupt surely finds a request
  // in flight.
  d.Interrupt();
  // Once the listener is closed the shutdown has begun; only then is the handler let go.
  net::Client probe(net::ClientOptions{.connect_timeout = 1s, .timeout = 1s});
  while (probe.Do({.url = r.base + "/v1/info"})) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the listener stayed open";
    std::this_thread::sleep_for(5ms);
  }
  // Wait drains standard error, which frees the handler to finish its log line and reply. Reading
  // any earlier would let the request end before the shutdown began.
  EXPECT_EQ(d.Wait(), 0);
  // The join makes resp safe to read here, since the other thread writes it.
  request.join();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 422);
  EXPECT_EQ(resp->body, "evidence kind \"tpm-quote\" not supported\n");
}

}  // namespace
