// Resident memory of idle keep-alive connections on the net server, plain and TLS.
//
//   build/bench/http_idle_memory [-conns 10000] [-threads 2] [-kind plain|tls]
//
// The server runs in this process; a child process (this program with "client") opens
// the connections, sends one request on each, reads the answer and keeps them open. The
// figure is the growth of this process's VmRSS divided by the number of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/ossl.h"
#include "net/server.h"

extern char** environ;

namespace {

void RaiseOpenFiles(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

const char kRequest[] = "GET /v1/ping HTTP/1.1\r\nHost: bench\r\n\r\n";

// Reads until the end of a response head.
template <class ReadFn>
bool ReadHead(ReadFn read) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    int n = read(buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.rfind("HTTP/1.1 204", 0) == 0;
}

// The child: on each line of stdin ("plain", "tls" or "close") closes what it holds, opens
// the connections asked for, reports "done" on stdout, and keeps them until the next line.
int Client(int port, int tls_port, int conns) {
  RaiseOpenFiles(static_cast<rlim_t>(conns) * 2 + 256);
  std::vector<int> fds;
  std::vector<SSL*> ssls;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  char cmd[32];
  while (fgets(cmd, sizeof cmd, stdin)) {
    bool tls = strncmp(cmd, "tls", 3) == 0;
    // One kind at a time: the previous round's connections are closed first.
    for (SSL* s : ssls) SSL_free(s);
    ssls.clear();
    for (int fd : fds) close(fd);
    fds.clear();
    if (strncmp(cmd, "close", 5) == 0) {
      printf("done\n");
      fflush(stdout);
      continue;
    }
    for (int i = 0; i < conns; ++i) {
      int fd = Connect(tls ? tls_port : port);
      if (fd < 0) {
        fprintf(stderr, "connect failed after %d connections\n", i);
        return 1;
      }
      fds.push_back(fd);
      bool ok;
      if (tls) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest, sizeof kRequest - 1) > 0 &&
             ReadHead([&](char* b, int n) { return SSL_read(ssl, b, n); });
        ssls.push_back(ssl);
      } else {
        ok = send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0 &&
             ReadHead([&](char* b, int n) { return static_cast<int>(recv(fd, b, static_cast<size_t>(n), 0)); });
      }
      if (!ok) {
        fprintf(stderr, "request failed on connection %d\n", i);
        return 1;
      }
    }
    printf("done\n");
    fflush(stdout);
  }
  return 0;
}

ossl::SslCtxPtr MakeServerContext() {
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "client") return Client(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  int conns = 10000, threads = 2;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "-conns") conns = atoi(argv[i + 1]);
    else if (f == "-threads") threads = atoi(argv[i + 1]);
    else if (f == "-kind") only = argv[i + 1];
  }
  if (only.empty()) {
    // Each kind in a fresh process, so neither reuses memory the other freed.
    std::string n = std::to_string(conns), t = std::to_string(threads);
    for (const char* kind : {"plain", "tls"}) {
      char* args[] = {argv[0], const_cast<char*>("-kind"), const_cast<char*>(kind), const_cast<char*>("-conns"),
                      n.data(), const_cast<char*>("-threads"), t.data(), nullptr};
      pid_t p;
      if (posix_spawn(&p, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 1;
      int st = 0;
      waitpid(p, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
    }
    return 0;
  }
  RaiseOpenFiles(static_cast<rlim_t>(conns) + 256);

  net::Router router;
  router.Handle("GET", "/v1/ping", [](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); });
  net::ServerOptions opts;
  opts.io_threads = threads;
  opts.min_workers = threads;
  opts.idle_timeout = std::chrono::milliseconds(0);
  net::Server server(opts, router.AsService());
  auto plain = server.ListenTCP("127.0.0.1:0");
  ossl::SslCtxPtr ctx = MakeServerContext();
  auto tls = server.ListenTLS("127.0.0.1:0", ctx.get());
  if (!plain || !tls) {
    fprintf(stderr, "listen failed\n");
    return 1;
  }
  std::string port = plain->substr(plain->rfind(':') + 1), tls_port = tls->substr(tls->rfind(':') + 1);

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  std::string n = std::to_string(conns);
  char* child_argv[] = {argv[0], const_cast<char*>("client"), port.data(), tls_port.data(), n.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, child_argv, environ) != 0) return 1;
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(to_child[1], "w");
  FILE* in = fdopen(from_child[0], "r");

  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  double per_conn[2] = {-1, -1};
  const char* kinds[2] = {"plain", "tls"};
  for (int k = 0; k < 2; ++k) {
    if (only != kinds[k]) continue;
    // Close the previous round's connections and let the server release them.
    fprintf(out, "close\n");
    fflush(out);
    char ack[32];
    if (!fgets(ack, sizeof ack, in)) return 1;
    settle();
    long before = RssKiB();
    fprintf(out, "%s\n", kinds[k]);
    fflush(out);
    char line[32];
    if (!fgets(line, sizeof line, in)) {
      fprintf(stderr, "client failed\n");
      return 1;
    }
    settle();
    long after = RssKiB();
    per_conn[k] = static_cast<double>(after - before) / conns;
    printf("idle %-5s connections=%d rss_before=%ldKiB rss_after=%ldKiB per_connection=%.1fKiB\n", kinds[k], conns,
           before, after, per_conn[k]);
  }
  fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(in);
  server.Shutdown(std::chrono::seconds(1));
  if (per_conn[0] >= 0) printf("idle plain %.1f KiB per connection (goal at most 16)\n", per_conn[0]);
  if (per_conn[1] >= 0) printf("idle tls %.1f KiB per connection (goal at most 64)\n", per_conn[1]);
  return 0;
}
