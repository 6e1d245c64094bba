// Resident memory of idle keep-alive connections on the net server against nginx, plain
// and TLS.
//
//   build/bench/http_idle_memory [-conns 3000] [-threads 2] [-kind plain|tls]
//
// The server runs in this process; a child process (this program with "client") opens
// the connections, sends one request on each, reads the answer and keeps them open. Our
// figure is the growth of this process's VmRSS divided by the number of connections;
// nginx's (when it is installed, with as many workers as we have I/O threads) the growth
// of its workers' VmRSS. Ends with "ratio idle_<kind>_vs_nginx X" (ours over nginx's).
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/ossl.h"
#include "net/server.h"

// Compares how much resident memory an idle kept-alive connection costs in two servers. Without
// -kind, main starts itself once per kind; with it, main runs our server in this process and uses
// Driver to steer a client child over two pipes. Measure reads memory with no connections open,
// has the child open them all, and reads it again. The same steps then run against an nginx
// started in a temporary folder, with RSS summed over its workers. Our server is shut down before
// nginx starts, so the two are not measured side by side.
extern char** environ;

namespace {

// Raises the soft limit to want, but not above the hard limit, and leaves a higher one alone. With
// soft 1024, hard 4096 and want 6512 the result is 4096, and opening connections fails later once
// descriptors run out.
void RaiseOpenFiles(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The line looks like "VmRSS:    12345 kB": the offset 6 skips the label, and atol skips the
// blanks and stops at the unit, giving 12345. The result is 0 when there is no such line.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Returns a connected loopback socket that the caller must close, or -1 when nothing accepts on
// the port.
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

// HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is needed.
// Senders use sizeof - 1 to leave out the closing NUL.
const char kRequest[] = "GET /v1/ping HTTP/1.1\r\nHost: bench\r\n\r\n";

// Reads until the end of a response head.
template <class ReadFn>
bool ReadHead(ReadFn read) {
  // The head can arrive in pieces, even with the blank line split over two reads, so the search
  // runs over all that has been received.
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    int n = read(buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  // A 204 has no body, so after the head nothing of the answer is left to read and the connection
  // is idle.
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
  // The server's certificate is self-signed and made for this run, so there is no authority to
  // check it against.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  char cmd[32];
  // The loop ends when Driver::Stop closes the other end of the pipe.
  while (fgets(cmd, sizeof cmd, stdin)) {
    bool tls = strncmp(cmd, "tls", 3) == 0;
    // One kind at a time: the previous round's connections are closed first.
    for (SSL* s : ssls) SSL_free(s);
    ssls.clear();
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
    // here, after the SSL object that used it.
    for (int fd : fds) close(fd);
    fds.clear();
    if (strncmp(cmd, "close", 5) == 0) {
      printf("done\n");
      // stdout is a pipe here and therefore fully buffered; without the flush the parent would
      // wait in Command for an answer that never leaves this process.
      fflush(stdout);
      continue;
    }
    for (int i = 0; i < conns; ++i) {
      int fd = Connect(tls ? tls_port : port);
      // Leaving the process closes its stdout, so the parent's Command sees end of file and
      // returns false.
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
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the child without the message below.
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

// One key and certificate in two forms: a ready context for our server and PEM text for nginx's
// files, so both sides present the same identity.
struct ServerIdentity {
  ossl::SslCtxPtr ctx;
  std::string cert_pem, key_pem;
};

ServerIdentity MakeServerContext() {
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ossl::X509Ptr cert(X509_new());
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to an hour ahead, measured from the start of the process's run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. Signing comes last because the
  // signature covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // The context takes its own references to certificate and key, so the local owners may free
  // theirs on return.
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return {std::move(ctx), ossl::CertToPEM(cert.get()), ossl::KeyToPEM(key.get())};
}

// Works as RssKiB does, for another process; one that has already gone counts as 0.
long RssKiBOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning so that nginx can bind the port itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The connecting child: "plain" or "tls" opens the connections (closing the previous
// ones), "close" closes them; each command is answered "done".
struct Driver {
  // out feeds the child's stdin and in reads its stdout. Both are set by a successful Start, which
  // Command and Measure rely on.
  FILE* out = nullptr;
  FILE* in = nullptr;
  pid_t pid = -1;

  bool Start(const char* self, int port, int tls_port, int conns) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    // The child must not keep the writing end of its own stdin, or it would never see end of file
    // when Stop closes out.
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::string p = std::to_string(port), tp = std::to_string(tls_port), n = std::to_string(conns);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("client"), p.data(), tp.data(), n.data(), nullptr};
    // /proc/self/exe starts this same program whatever argv[0] or the working directory is; self
    // just fills the child's argv[0].
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. If it kept from_child[1], fgets in Command would hang
    // after the child's death, as the pipe would still have a writer.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) return false;
    out = fdopen(to_child[1], "w");
    in = fdopen(from_child[0], "r");
    return true;
  }

  // Blocks until the child has finished the command and answered with a line; false means it
  // exited first.
  bool Command(const char* cmd) {
    fprintf(out, "%s\n", cmd);
    fflush(out);
    char line[32];
    return fgets(line, sizeof line, in) != nullptr;
  }

  // Growth of rss() per connection once `kind` connections are open and idle.
  template <class Rss>
  double Measure(const char* kind, int conns, Rss rss) {
    // The client's "done" says nothing about the server's side, so this gives the server half a
    // second to finish its accepts or closes.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
    if (!Command("close")) return -1;
    settle();
    // rss() runs exactly twice on success, before and after opening; main's heap figures depend on
    // that.
    long before = rss();
    if (!Command(kind)) return -1;
    settle();
    long after = rss();
    // Growth from 20000 to 50000 KiB over 3000 connections gives 10 KiB each. A failed command
    // gives -1.
    return static_cast<double>(after - before) / conns;
  }

  void Stop() {
    if (!out) return;
    // Closing the pipe is what makes the child leave its loop, so it has to come before waitpid,
    // which would otherwise wait forever. The check on out makes a second call do nothing.
    fclose(out);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(in);
    out = in = nullptr;
  }
};

// nginx serving GET /v1/ping with 204 on a plain and a TLS port, from a folder of its own.
struct Nginx {
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0, tls_port = 0;

  static std::string Binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
      if (access(p, X_OK) == 0) return p;
    return "";
  }

  // On false the folder, and perhaps a running nginx, can remain, so the caller must call Stop in
  // either case.
  bool Start(const ServerIdentity& id, int workers, int conns) {
    std::string bin = Binary();
    if (bin.empty()) return false;
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/http_idle_memory_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::filesystem::create_directories(dir / "logs");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(dir / "cert.pem") << id.cert_pem;
    std::ofstream(dir / "key.pem") << id.key_pem;
    port = FreePort();
    tls_port = FreePort();
    std::ostringstream c;
    // Started as root, nginx would otherwise switch its workers to an unprivileged user, who
    // cannot enter the owner-only folder mkdtemp makes.
    if (getuid() == 0) c << "user root;\n";
    // The limits hold per worker and cover twice the full number of connections, since they need
    // not spread evenly: 3000 gives 6256. "daemon off" keeps the master as the spawned process,
    // whose pid Workers and Stop use.
    c << "worker_processes " << workers << ";\nworker_rlimit_nofile " << conns * 2 + 256 << ";\n"
      << "daemon off;\npid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "logs/error.log").string()
      << " warn;\nevents { worker_connections " << conns * 2 + 256 << "; }\n"
      << "http {\n  access_log off;\n  keepalive_requests 100000000;\n  keepalive_timeout 300s;\n"
      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
      << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    listen 127.0.0.1:" << tls_port << " ssl;\n"
      << "    ssl_certificate " << (dir / "cert.pem").string() << ";\n    ssl_certificate_key "
      << (dir / "key.pem").string() << ";\n    ssl_protocols TLSv1.3;\n"
      << "    location = /v1/ping { return 204; }\n  }\n}\n";
    std::ofstream(dir / "nginx.conf") << c.str();
    std::string prefix = dir.string(), conf = (dir / "nginx.conf").string(), log = (dir / "logs/error.log").string();
    char* argv[] = {bin.data(), const_cast<char*>("-p"), prefix.data(), const_cast<char*>("-e"), log.data(),
                    const_cast<char*>("-c"), conf.data(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // Up once both ports take connections and every worker has started.
    for (int i = 0; i < 200; ++i) {
      int a = Connect(port), b = Connect(tls_port);
      if (a >= 0) close(a);
      if (b >= 0) close(b);
      // A worker missing now would add its whole startup memory to the growth. Up to 200 tries
      // with 25 ms pauses give nginx about five seconds.
      if (a >= 0 && b >= 0 && static_cast<int>(Workers().size()) == workers) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Reads the direct children of the master from /proc; the list is empty when the file cannot be
  // read, and Start then fails.
  std::vector<pid_t> Workers() const {
    std::vector<pid_t> out;
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t p;
    while (f >> p) out.push_back(p);
    return out;
  }

  // The master is left out. Pages the workers share are counted once per worker, but unchanged
  // ones cancel out when Measure subtracts.
  long Rss() const {
    long sum = 0;
    for (pid_t w : Workers()) sum += RssKiBOf(w);
    return sum;
  }

  void Stop() {
    // The check matters: kill with -1 would signal every process this user may signal. Waiting
    // before the folder is removed ensures nginx no longer writes there.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "client") return Client(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  int conns = 3000, threads = 2;
  std::string only;
  // Flags come in pairs; a last flag without a value is ignored.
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
  // Set before the children are spawned, so they inherit the raised limit.
  RaiseOpenFiles(static_cast<rlim_t>(conns) * 2 + 512);

  net::Router router;
  router.Handle("GET", "/v1/ping", [](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); });
  net::ServerOptions opts;
  opts.io_threads = threads;
  opts.min_workers = threads;
  // The idle time-out nginx is given (keepalive_timeout): each side keeps its time-outs
  // running for every idle connection.
  opts.idle_timeout = std::chrono::seconds(300);
  net::Server server(opts, router.AsService());
  auto plain = server.ListenTCP("127.0.0.1:0");
  ServerIdentity id = MakeServerContext();
  auto tls = server.ListenTLS("127.0.0.1:0", id.ctx.get());
  if (!plain || !tls) {
    fprintf(stderr, "listen failed\n");
    return 1;
  }
  int port = atoi(plain->substr(plain->rfind(':') + 1).c_str()), tls_port = atoi(tls->substr(tls->rfind(':') + 1).c_str());
  const char* kind = only == "tls" ? "tls" : "plain";

  Driver ours;
  if (!ours.Start(argv[0], port, tls_port, conns)) return 1;
  // Bytes allocated and not freed, besides RSS (which keeps pages the allocator got back).
  std::vector<double> heap;
  double per_ours = ours.Measure(kind, conns, [&] {
    heap.push_back(static_cast<double>(mallinfo2().uordblks));
    return RssKiB();
  });
  // Needs both samples, else -1. A growth of 30720000 bytes over 3000 connections gives 30720000 /
  // 1024 / 3000 = 10 KiB.
  double heap_ours = heap.size() == 2 ? (heap[1] - heap[0]) / 1024 / conns : -1;
  ours.Stop();
  server.Shutdown(std::chrono::seconds(1));
  if (per_ours < 0) {
    fprintf(stderr, "client failed\n");
    return 1;
  }
  printf("idle %-5s ours connections=%d per_connection=%.2fKiB (heap in use %.2fKiB)\n", kind, conns, per_ours,
         heap_ours);

  Nginx nginx;
  if (!nginx.Start(id, threads, conns)) {
    // Removes what a partial start left. The exit status is 0 because nginx is optional, which
    // lets the parent go on to the next kind.
    nginx.Stop();
    printf("idle %-5s nginx not measured (nginx is missing or did not start)\n", kind);
    return 0;
  }
  Driver theirs;
  double per_nginx = -1;
  if (theirs.Start(argv[0], nginx.port, nginx.tls_port, conns)) {
    per_nginx = theirs.Measure(kind, conns, [&] { return nginx.Rss(); });
    theirs.Stop();
  }
  nginx.Stop();
  // Zero is refused as well, because the ratio below divides by this value.
  if (per_nginx <= 0) {
    fprintf(stderr, "nginx measurement failed\n");
    return 1;
  }
  printf("idle %-5s nginx connections=%d per_connection=%.2fKiB\n", kind, conns, per_nginx);
  // 6 KiB against nginx's 8 prints 0.75; below 1 means our server uses less.
  printf("ratio idle_%s_vs_nginx %.2f\n", kind, per_ours / per_nginx);
  return 0;
}
