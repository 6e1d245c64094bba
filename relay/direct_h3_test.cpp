// The direct path's HTTP/3 server, driven by outside clients: Debian's gtlsclient (ngtcp2's
// GnuTLS example client) and our own test client in testing/h3client.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "pki/identity.h"
#include "relay/direct.h"
#include "testing/ca/testca.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

constexpr char kGtlsClient[] = "/usr/bin/gtlsclient";

// A status of -1 means that no exit code exists: the pipe could not be made, or a signal ended the
// program.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs argv with standard output and error captured; killed after a safety limit.
RunResult RunProgram(const std::vector<std::string>& argv) {
  int pipefd[2];
  // With O_CLOEXEC the child's two pipe descriptors close at execv. The copies made by dup2 do not
  // inherit the flag, so its standard output and error stay connected.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails, for instance because the client is not installed; the test then
    // sees status 127. _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop its write end, or read would not report the end of the output after the
  // child exits and the loop would run to the 60 s limit.
  close(pipefd[1]);
  RunResult r;
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd p{pipefd[0], POLLIN, 0};
    // The 200 ms wait lets the loop check the time limit even when the program prints nothing.
    int rc = poll(&p, 1, 200);
    if (rc > 0) {
      char buf[4096];
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;
      r.output.append(buf, n);
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipefd[0]);
  int st = 0;
  // Reaps the child on both ways out of the loop, after the end of its output as well as after the
  // kill.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string KeyPEM(const base::SecretBytes& key) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pk, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The data still belongs to bio, so it is copied into out before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  EVP_PKEY_free(pk);
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with "" holds for a
// missing file as well as an empty one.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A node's direct path serving a handler on a thread of its own.
class H3Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = ca_.NewIdentity("node");
    auto d = NewDirect(node_, 0);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    direct_ = *d;
    // Process ID and fixture address together keep test processes that run in parallel out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           base::StrCat("h3test-", getpid(), "-", reinterpret_cast<uintptr_t>(this));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Serving ends before the transport is closed, so ServeHTTP3 can finish its normal stop.
    // direct_ is null here when SetUp failed to open the socket.
    Stop();
    if (direct_) (void)direct_->Close();
    std::filesystem::remove_all(dir_);
  }

  void Serve(net::Handler h) {
    // Returns without waiting for the server to start. The port is known already, because
    // NewDirect opened the socket in SetUp.
    server_ = std::jthread([this, h = std::move(h)](std::stop_token st) {
      auto r = direct_->ServeHTTP3(st, h);
      std::lock_guard<std::mutex> l(mu_);
      served_ = r;
      serve_done_ = true;
    });
  }
  // Ends the serving context; returns what ServeHTTP3 returned.
  std::optional<base::Status> Stop() {
    // Nothing to join: Serve was not called, or the thread was joined earlier, by Stop or by the
    // test itself.
    if (!server_.joinable()) return std::nullopt;
    server_.request_stop();
    server_.join();
    std::lock_guard<std::mutex> l(mu_);
    return served_;
  }

  // Writes a leaf's key and certificate for gtlsclient; returns the options naming them.
  std::vector<std::string> CertArgs(const testca::Leaf& leaf, std::string_view name) {
    auto key = dir_ / base::StrCat(name, ".key");
    auto cert = dir_ / base::StrCat(name, ".pem");
    // Both streams are temporaries that flush and close at the end of their statement, so the
    // files are complete before the client starts.
    std::ofstream(key) << KeyPEM(leaf.key);
    std::ofstream(cert) << leaf.cert_pem;
    return {base::StrCat("--key=", key.string()), base::StrCat("--cert=", cert.string())};
  }

  // The download lands in dir_ under the last part of the path, so "/hello" is read back from dir_
  // / "hello". The options in extra have to come before the host, port and URL.
  RunResult Gtls(const std::vector<std::string>& extra, std::string_view path) {
    std::string port = std::to_string(direct_->LocalPort());
    std::vector<std::string> argv = {kGtlsClient, "--no-quic-dump", "--exit-on-all-streams-close",
                                     "--timeout=5s", "--handshake-timeout=5s",
                                     base::StrCat("--download=", dir_.string())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    argv.push_back(port);
    argv.push_back(base::StrCat("https://127.0.0.1:", port, path));
    return RunProgram(argv);
  }

  testca::TestCA ca_;
  std::shared_ptr<pki::Identity> node_;
  std::shared_ptr<Direct> direct_;
  std::filesystem::path dir_;
  // The thread writes members declared below it, which are destroyed before it, so TearDown has to
  // join it first.
  std::jthread server_;
  std::mutex mu_;
  base::Status served_;
  bool serve_done_ = false;
};

TEST_F(H3Fixture, GtlsclientWithClientCertificateReachesHandler) {
  // Guards calls, which the handler fills on the serving side while the test body reads it.
  std::mutex m;
  std::vector<std::pair<pki::Peer, size_t>> calls;
  Serve([&](const net::Request& req, net::ResponseWriter& w) {
    pki::Peer p;
    // The pointer form of any_cast gives null for another type instead of throwing. p then stays
    // empty and the comparisons below fail with a readable message.
    if (auto* got = std::any_cast<pki::Peer>(&req.peer)) p = *got;
    {
      std::lock_guard<std::mutex> l(m);
      calls.emplace_back(p, req.peer_certificates.size());
    }
    net::WriteText(w, 200, base::StrCat(req.method, " ", req.path, " from ", p.Role, "/", p.ID));
  });
  auto gw = ca_.Issue("gateway");
  auto r = Gtls(CertArgs(gw, "gw"), "/hello");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("[:status: 200]"));
  EXPECT_EQ(ReadFile(dir_ / "hello"), base::StrCat("GET /hello from gateway/", gw.id));
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, (pki::Peer{"gateway", gw.id}));
  EXPECT_GE(calls[0].second, 1u);
}

TEST_F(H3Fixture, GtlsclientRefusedWithoutOrWithRevokedCertificate) {
  std::atomic<int> calls{0};
  Serve([&](const net::Request&, net::ResponseWriter& w) {
    calls++;
    net::WriteText(w, 200, "should not be served");
  });
  auto revoked = ca_.Issue("gateway");
  // node_ is the identity the running server shares, so the revocation is made after Serve was
  // called and before the first client connects.
  node_->SetRevoked({revoked.id});
  // This leaf has the same role as an accepted one and differs in its issuer, so a refusal must
  // come from the chain check and not from the role.
  auto foreign_ca = std::make_unique<testca::TestCA>();
  auto foreign = foreign_ca->Issue("gateway");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no certificate", {}},
      {"revoked certificate", CertArgs(revoked, "revoked")},
      {"certificate of another CA", CertArgs(foreign, "foreign")},
  };
  for (const auto& c : cases) {
    auto r = Gtls(c.args, "/refused");
    // gtlsclient makes the download file when it opens the stream; nothing may reach it.
    EXPECT_EQ(ReadFile(dir_ / "refused"), "") << c.name << "\n" << r.output;
    // The server ends the handshake with a TLS alert.
    EXPECT_THAT(r.output, ::testing::HasSubstr("CRYPTO_ERROR")) << c.name;
  }
  // Zero calls over the three cases shows that the refusal happens before a request reaches the
  // handler.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(H3Fixture, HealthPathIsAnsweredEvenWhenHandlerRefuses) {
  std::atomic<int> calls{0};
  Serve([&](const net::Request&, net::ResponseWriter& w) {
    calls++;
    // Were a ping passed on, the client would print status 403 and calls would rise, so 204 with
    // zero calls proves the handler was bypassed.
    net::WriteError(w, 403, "only gateways may call a node");
  });
  auto node = ca_.Issue("node");
  // Two methods, because the health path is matched without looking at the method. A valid client
  // certificate is still needed to complete the handshake.
  for (const char* method : {"GET", "POST"}) {
    auto args = CertArgs(node, "node");
    args.push_back(base::StrCat("--http-method=", method));
    auto r = Gtls(args, "/.ondrel/ping");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::HasSubstr("[:status: 204]")) << method;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(H3Fixture, StopReturnsSuccess) {
  Serve([](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); });
  auto node = ca_.Issue("gateway");
  // A finished request proves that the server was up, so Stop ends real serving and not a thread
  // that had yet to begin.
  auto r = Gtls(CertArgs(node, "gw"), "/x");
  EXPECT_EQ(r.status, 0) << r.output;
  auto st = Stop();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->has_value()) << st->error().message();
}

TEST_F(H3Fixture, ClosedTransportIsAServingError) {
  Serve([](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); });
  (void)direct_->Close();
  // Joined directly instead of through Stop, which would request a stop and could turn the result
  // into success. Here the closed transport alone has to make ServeHTTP3 return, and the test
  // hangs if it does not.
  server_.join();
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_FALSE(served_.has_value());
}

}  // namespace
}  // namespace relay
