// Serves GET /v1/ping (204) and POST /v1/echo (200 with the request body) on the
// net server, for load tests against a reference server (see http_bench.sh).
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "net/ossl.h"
#include "net/server.h"

// Runs a two-route HTTP server until SIGINT or SIGTERM arrives. Flags are parsed first, then the
// signals are blocked, the routes and options are set up, and one listener is opened, with TLS
// when a certificate is named and plain TCP otherwise. The main thread then sleeps in sigwait
// while the server's threads do the work. Exit status 2 means bad flags, 1 a failed start and 0 a
// stop by signal.
int main(int argc, char** argv) {
  base::FlagSet fs("http_bench_server", base::ErrorHandling::kExitOnError);
  std::string* listen = fs.String("listen", "127.0.0.1:8080", "address to listen on");
  std::string* cert = fs.String("tls-cert", "", "PEM certificate (chain) file; enables TLS");
  std::string* key = fs.String("tls-key", "", "PEM private key file");
  int64_t* threads = fs.Int("threads", 2, "I/O threads");
  int64_t* workers = fs.Int("workers", 0, "handler threads (0 = same as -threads)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.Parse(args)) return 2;

  // Blocked before any thread starts so every thread inherits it; main waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  net::Router router;
  router.Handle("GET", "/v1/ping", [](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); },
                {.inline_handler = true});
  // Bodies for this route are capped at 1 << 20 = 1048576 bytes.
  router.Handle("POST", "/v1/echo", [](const net::Request& req, net::ResponseWriter& w) { w.Write(req.body); },
                {.max_body = 1 << 20});

  net::ServerOptions opts;
  opts.io_threads = static_cast<int>(*threads);
  // With -threads 4, -workers 0 gives 4 and -workers 8 gives 8; a negative value also falls back
  // to -threads.
  opts.min_workers = static_cast<int>(*workers > 0 ? *workers : *threads);
  opts.idle_timeout = std::chrono::milliseconds(0);
  net::Server server(opts, router.AsService());

  base::Result<std::string> addr;
  // Declared outside the branch so that the context is still alive during serving and Shutdown;
  // ListenTLS gets just the raw pointer.
  ossl::SslCtxPtr ctx;
  if (!cert->empty()) {
    auto cert_pem = base::ReadFile(*cert);
    auto key_pem = base::ReadFile(*key);
    if (!cert_pem || !key_pem) {
      fprintf(stderr, "read tls files: %s\n", (!cert_pem ? cert_pem.error() : key_pem.error()).message().c_str());
      return 1;
    }
    auto certs = ossl::ParseCertsPEM(*cert_pem);
    auto pkey = ossl::ParseKeyPEM(*key_pem);
    if (!certs || !pkey) {
      fprintf(stderr, "parse tls files: %s\n", (!certs ? certs.error() : pkey.error()).message().c_str());
      return 1;
    }
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx.get(), (*certs)[0].get());
    // The first certificate in the file is the server's own and the rest form its chain. The add1
    // call takes its own reference, so certs can still free its entries at the end of the block.
    for (size_t i = 1; i < certs->size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), (*certs)[i].get());
    SSL_CTX_use_PrivateKey(ctx.get(), pkey->get());
    addr = server.ListenTLS(*listen, ctx.get());
  } else {
    addr = server.ListenTCP(*listen);
  }
  if (!addr) {
    fprintf(stderr, "%s\n", addr.error().message().c_str());
    return 1;
  }
  fprintf(stderr, "listening on %s\n", addr->c_str());

  int sig = 0;
  // sigwait takes a pending signal without running a handler, which works because the set was
  // blocked above.
  sigwait(&set, &sig);
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}
