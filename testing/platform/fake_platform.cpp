// fake-platform: the fake platform gateway as a program, for tests written in JavaScript.
//
//   fake-platform [-listen 127.0.0.1:0] [-https gw.test,127.0.0.1 -ca-out anchor.pem] [-no-merge]
//
// Prints its base address on the first line of standard output, then serves until it
// gets SIGINT or SIGTERM. The test scripts it through POST /_fake/setup and reads the
// requests it saw from GET /_fake/log.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "testing/ca/testca.h"
#include "testing/platform/fakeplatform.h"

int main(int argc, char** argv) {
  base::FlagSet fs("fake-platform", base::ErrorHandling::kExitOnError);
  std::string* listen = fs.String("listen", "127.0.0.1:0", "the `address` to listen on");
  std::string* https = fs.String("https", "", "serve https with a certificate for these comma-separated `hosts`");
  std::string* ca_out = fs.String("ca-out", "", "write the test CA's certificate to this `file` (with -https)");
  bool* no_merge = fs.Bool("no-merge", false, "answer account merges with 404");
  bool* api_key_member = fs.Bool("signup-api-key", false, "answer signups with api_key instead of key");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.Parse(args);

  // Signals are taken by sigwait below, so every thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<testca::TestCA> ca;
  fakeplatform::Options opts;
  opts.listen = *listen;
  opts.merge = !*no_merge;
  opts.signup_api_key_member = *api_key_member;
  if (!https->empty()) {
    ca = std::make_unique<testca::TestCA>();
    opts.tls = testca::WebServerContext(ca->IssueWeb(base::Split(*https, ',')));
    if (!ca_out->empty()) {
      if (auto st = base::WriteFileAtomic(*ca_out, ca->AnchorPEM(), 0644); !st) {
        std::fprintf(stderr, "fake-platform: %s\n", st.error().message().c_str());
        return 1;
      }
    }
  }
  fakeplatform::FakePlatform fake(opts);
  fake.EnableControl();
  std::printf("%s\n", fake.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  fake.Close();
  return 0;
}
