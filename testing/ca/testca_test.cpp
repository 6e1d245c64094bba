/*
 * Checks over real loopback HTTPS that an ordinary client accepts the test CA's web certificates
 * for the hosts they name and refuses other hosts and other CAs. Each case issues a certificate,
 * serves a fixed text with it on a free port and lets a client that holds only the anchor file ask
 * for one host. The table runs with a one-tier and with a two-tier CA. The port is known only once
 * the server listens, so the client is built after that.
 */
#include "testing/ca/testca.h"

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "net/writer.h"

namespace {

// A web server with the certificate, reached by a client that trusts only the test CA
// and checks the host name as any HTTPS client does.
struct WebCase {
  const char* name;
  std::vector<std::string> hosts;  // what the certificate names
  std::string url_host;            // what the client asks for
  bool ok;
};

class IssueWebTest : public ::testing::TestWithParam<testca::Tiers> {};

TEST_P(IssueWebTest, ClientsCheckTheNamedHosts) {
  testca::TestCA ca(GetParam());
  const WebCase cases[] = {
      {"dns name", {"hub.test", "127.0.0.1"}, "hub.test", true},
      {"ipv4 address", {"hub.test", "127.0.0.1"}, "127.0.0.1", true},
      {"second dns name", {"a.test", "mirror.test"}, "mirror.test", true},
      {"name not listed", {"hub.test"}, "other.test", false},
      {"address not listed", {"hub.test"}, "127.0.0.1", false},
  };
  auto anchor = testca::WriteAnchorFile(ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto web = ca.IssueWeb(c.hosts);
    net::Server srv(net::ServerOptions{}, net::Service{[](const net::Request&, net::ResponseWriter& w) {
                      net::WriteText(w, 200, "hello");
                    }});
    auto addr = srv.ListenTLS("127.0.0.1:0", testca::WebServerContext(web).get());
    ASSERT_TRUE(addr) << addr.error().message();
    std::string port = addr->substr(addr->rfind(':') + 1);
    net::Client client(net::ClientOptions{
        .resolve = {c.url_host + ":" + port + ":127.0.0.1"},
        .ca_file = anchor.string(),
    });
    auto resp = client.Do({.url = "https://" + c.url_host + ":" + port + "/"});
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "hello");
    } else {
      ASSERT_FALSE(resp);
      // Asking for the TLS kind of error keeps a refused connection from passing as a refused
      // certificate.
      EXPECT_TRUE(resp.error().Is(net::fail::kTLS)) << resp.error().message();
    }
    srv.Shutdown(std::chrono::milliseconds(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, IssueWebTest, ::testing::Values(testca::Tiers::kOne, testca::Tiers::kTwo));

TEST(IssueWeb, AnotherCAIsNotTrusted) {
  testca::TestCA ca, other;
  // The certificate names the address the client asks for, so only the issuing CA is left to
  // refuse.
  auto web = other.IssueWeb({"127.0.0.1"});
  net::Server srv(net::ServerOptions{}, net::Service{[](const net::Request&, net::ResponseWriter& w) {
                    net::WriteText(w, 200, "x");
                  }});
  auto addr = srv.ListenTLS("127.0.0.1:0", testca::WebServerContext(web).get());
  ASSERT_TRUE(addr);
  net::Client client(net::ClientOptions{.ca_file = testca::WriteAnchorFile(ca).string()});
  auto resp = client.Do({.url = "https://" + *addr + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(net::fail::kTLS)) << resp.error().message();
}

}  // namespace
