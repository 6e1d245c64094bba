/*
 * Checks identities and their TLS configurations at two levels. The first group calls the checks
 * directly on a fake clock, so expiry and lost contact can be tested to the second or finer. The
 * second runs complete handshakes between two contexts and compares the error each side reports.
 * Test CAs issue the certificates, and a separate foreign CA supplies ones that the pool must not
 * accept.
 */
#include "pki/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <type_traits>

#include "base/time.h"
#include "pki/x509gen.h"
#include "testing/ca/testca.h"

namespace pki {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr base::Duration kDay = 24h;

// Runs every check on a fake clock. The CA is made 60 days before the real
// time, so that it can vouch for leaves that expired weeks ago.
class IdentityTest : public testing::Test {
 protected:
  // Members are initialised in declaration order: clock_, then old_, which installs it, then ca_.
  // The CA is therefore created on the fake clock, 60 days back.
  IdentityTest() : old_(SetClock(&clock_)), ca_(std::make_unique<testca::TestCA>()) {
    // Brings the fake clock up to about the real time after the CA exists.
    clock_.Advance(60 * kDay);
  }
  // Puts the previous clock back before clock_ is destroyed, so the global pointer never refers to
  // a dead object.
  ~IdentityTest() override { SetClock(old_); }

  // Whole seconds, as certificates hold them.
  base::FakeClock clock_{base::Time::FromUnix(base::Time::Now().Unix()) - 60 * kDay};
  base::Clock* old_;
  std::unique_ptr<testca::TestCA> ca_;
};

// An Identity must live in a shared_ptr (its configurations call shared_from_this):
// outside NewIdentity none can be made, on the stack or by make_shared.
static_assert(!std::is_constructible_v<Identity, base::SecretBytes, CertPool, Peer,
                                       std::shared_ptr<const TLSCertificate>>);
static_assert(!std::is_default_constructible_v<Identity>);
// A copy could live outside a shared_ptr, where shared_from_this throws.
static_assert(!std::is_copy_constructible_v<Identity>);

TEST_F(IdentityTest, NewIdentityBindsCertificateToKey) {
  auto leaf = ca_->Issue("node");
  auto id = NewIdentity(leaf.key, leaf.cert_pem, ca_->AnchorPEM());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ((*id)->Self(), (Peer{"node", leaf.id}));
  EXPECT_EQ((*id)->Cert()->Chain().size(), 1u);
  EXPECT_FALSE((*id)->Revoked(leaf.id));
  EXPECT_FALSE((*id)->ControllerLost());

  // The two leaves share a role but have different keys, so only the comparison of public keys can
  // tell them apart.
  auto other = ca_->Issue("node");
  auto wrong = NewIdentity(other.key, leaf.cert_pem, ca_->AnchorPEM());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "certificate is for a different key");

  auto bad_ca = NewIdentity(leaf.key, leaf.cert_pem, "no pem here");
  ASSERT_FALSE(bad_ca);
  EXPECT_EQ(bad_ca.error().message(), "bad CA PEM");

  testca::TestCA two(testca::Tiers::kTwo);
  auto chained = two.Issue("ledger");
  auto id2 = NewIdentity(chained.key, chained.cert_pem, two.AnchorPEM());
  ASSERT_TRUE(id2);
  // The PEM of a two-tier CA carries one certificate besides the leaf, and Bind keeps both.
  EXPECT_EQ((*id2)->Cert()->Chain().size(), 2u);
}

TEST_F(IdentityTest, SetCertKeepsTheOldCertificateOnRefusal) {
  auto leaf = ca_->Issue("node");
  auto id = ca_->IdentityFor(leaf);
  auto first = id->Cert();

  auto other_key = ca_->Issue("node");
  auto r = id->SetCert(other_key.cert_pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "certificate is for a different key");

  // Issued for the same public key, so it passes the key check and is stopped by the comparison of
  // role and ID.
  auto relay_pem = ca_->CA().Issue(PublicHalf(leaf.key), "relay", 24h);
  r = id->SetCert(*relay_pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "renewed certificate is for relay/" + leaf.id + ", want node/" + leaf.id);

  // Right key, role and ID this time, which leaves verification against the pool as the one step
  // that can refuse it.
  testca::TestCA foreign;
  auto foreign_pem = foreign.CA().Issue(PublicHalf(leaf.key), "node", 24h);
  EXPECT_FALSE(id->SetCert(*foreign_pem));
  // Compares pointers: after three refusals the very same object is still being served.
  EXPECT_EQ(id->Cert(), first);

  auto renewed = ca_->CA().Issue(PublicHalf(leaf.key), "node", 48h);
  ASSERT_TRUE(id->SetCert(*renewed));
  EXPECT_NE(id->Cert(), first);
  // The old certificate can still be read here because first shares ownership of it after the
  // swap.
  EXPECT_NE(id->Cert()->Leaf().DER(), first->Leaf().DER());
}

TEST_F(IdentityTest, ControllerLostAfterTenMinutes) {
  auto id = ca_->NewIdentity("node");
  EXPECT_FALSE(id->ControllerLost());  // never in contact
  clock_.Advance(1h);
  EXPECT_FALSE(id->ControllerLost());
  id->Contacted();
  clock_.Advance(10min);
  EXPECT_FALSE(id->ControllerLost());  // exactly ten minutes
  // The test is strictly greater than ten minutes, so a single nanosecond tips it over.
  clock_.Advance(1ns);
  EXPECT_TRUE(id->ControllerLost());
  id->Contacted();
  EXPECT_FALSE(id->ControllerLost());
}

// Grace for expired peers: up to 14 days past not-after while the controller
// has been unreachable for more than 10 minutes, never without any contact.
TEST_F(IdentityTest, ExpiryGrace) {
  // Each pair combines the time since expiry with the time since contact: 13 days is accepted at
  // 11 minutes but not at 9, nor without contact. The last row sets the limit, with exactly 14
  // days accepted and one second more refused.
  struct Case {
    base::Duration expired;  // how long before now the peer's certificate expired
    int contact_minutes;     // -1: never in contact
    bool accepted;
  } cases[] = {
      {13 * kDay, 11, true},  {13 * kDay, 9, false}, {13 * kDay, -1, false},
      {15 * kDay, 11, false}, {15 * kDay, 9, false}, {15 * kDay, -1, false},
      {14 * kDay, 11, true},  {14 * kDay + 1s, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << base::FormatDuration(c.expired) << " contact " << c.contact_minutes);
    // A new identity for each case starts without a contact, so nothing carries over from the case
    // before.
    auto server = ca_->NewIdentity("node");
    if (c.contact_minutes >= 0) server->Contacted();
    // The -1 of a case without contact becomes 0, so the clock never runs backwards.
    clock_.Advance(std::chrono::minutes(std::max(c.contact_minutes, 0)));
    // Read after the advance, because the clock keeps moving from case to case and the window has
    // to be relative to the moment of the check.
    base::Time now = clock_.Now();
    // Valid for one day that ended c.expired ago: for 13 days it runs from 14 to 13 days before
    // now. The CA has to be older than that, since the grace verifies the chain as of the leaf's
    // last valid second.
    auto peer = ca_->IssueWindow("gateway", now - c.expired - kDay, now - c.expired);
    auto chain = ParseCertsPEM(peer.cert_pem);
    auto got = server->CheckPeer(*chain, Usage::kClientAuth);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ID, peer.id);
    } else {
      ASSERT_FALSE(got);
      // Outside the grace the caller gets the error of the first verification, which names the
      // expiry.
      EXPECT_THAT(got.error().message(), HasSubstr("expired"));
    }
  }
}

TEST_F(IdentityTest, NoGraceForCertificatesNotYetValidOrFromElsewhere) {
  auto server = ca_->NewIdentity("node");
  // Contact followed by 11 minutes puts the grace in force, so the refusals below are not due to a
  // missing precondition.
  server->Contacted();
  clock_.Advance(11min);
  base::Time now = clock_.Now();
  // Starts an hour from now, which gives a validity error without being expired.
  auto early = ca_->IssueWindow("gateway", now + 1h, now + kDay);
  auto got = server->CheckPeer(*ParseCertsPEM(early.cert_pem), Usage::kClientAuth);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("not yet valid"));

  testca::TestCA foreign;
  // Expired one day ago, well within 14 days, but issued by a CA that is not in the server's pool.
  auto stranger = foreign.IssueWindow("gateway", now - 2 * kDay, now - kDay);
  EXPECT_FALSE(server->CheckPeer(*ParseCertsPEM(stranger.cert_pem), Usage::kClientAuth));
  // An empty chain is refused before anything reads its first element.
  EXPECT_FALSE(server->CheckPeer({}, Usage::kClientAuth));
}

TEST_F(IdentityTest, RevokedPeers) {
  auto server = ca_->NewIdentity("node");
  auto gw = ca_->Issue("gateway");
  auto chain = *ParseCertsPEM(gw.cert_pem);
  EXPECT_TRUE(server->CheckPeer(chain, Usage::kClientAuth));
  server->SetRevoked({"abc", gw.id});
  EXPECT_TRUE(server->Revoked(gw.id));
  auto got = server->CheckPeer(chain, Usage::kClientAuth);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gateway " + gw.id + " is revoked");
  // The new list leaves out the gateway, which lifts its revocation; the same chain then passes
  // again.
  server->SetRevoked({"abc"});
  EXPECT_FALSE(server->Revoked(gw.id));
  EXPECT_TRUE(server->CheckPeer(chain, Usage::kClientAuth));
}

TEST(ExpectationTest, Messages) {
  auto role = ExpectRole("controller");
  EXPECT_TRUE(role("controller", "x"));
  EXPECT_EQ(role("relay", "x").error().message(), "server is a relay, want controller");
  // Roles are compared exactly, including upper and lower case.
  EXPECT_FALSE(role("Controller", "x"));
  auto id = ExpectID("relay", "ab12");
  EXPECT_TRUE(id("relay", "ab12"));
  EXPECT_EQ(id("relay", "AB12").error().message(), "server is relay/AB12, want relay/ab12");
  EXPECT_EQ(id("node", "ab12").error().message(), "server is node/ab12, want relay/ab12");
}

TEST(ALPNTest, OfferedByExpectation) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  // The gateway role is not among those the ALPN choice tries, so it offers nothing. ExpectID
  // fails the probes for want of a matching ID, while RelayConfig names its id itself.
  struct Case {
    const char* name;
    TLSConfig config;
    std::vector<std::string> want;
  } cases[] = {
      {"none", node->ClientConfig(), {}},
      {"controller", node->ClientConfig(ExpectRole("controller")), {"vm-ctl/1", "http/1.1"}},
      {"ledger", node->ClientConfig(ExpectRole("ledger")), {"vm-ledger/1", "http/1.1"}},
      {"relay", node->ClientConfig(ExpectRole("relay")), {"vm-relay/1"}},
      {"gateway", node->ClientConfig(ExpectRole("gateway")), {}},
      {"id", node->ClientConfig(ExpectID("node", "ab")), {}},
      {"relay dial", node->RelayConfig("ab"), {"vm-relay/1"}},
  };
  auto server = ca.NewIdentity("controller");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.ALPN(), c.want);
    // What reaches the wire.
    auto srv = testca::ServerContext(*server, ClientCerts::kRequested);
    auto cli = c.config.NewContext();
    ASSERT_TRUE(cli);
    auto hs = testca::Handshake(srv.get(), cli->get());
    // Whether the handshake succeeds is not checked: several of these expectations refuse a
    // controller, but the client has sent its ids by then.
    EXPECT_EQ(hs.offered_alpn, c.want);
  }
}

// ---- real loopback handshakes ----

class HandshakeTest : public testing::Test {
 protected:
  // Declared first because the two identities below are issued from it during construction.
  testca::TestCA ca_;
  std::shared_ptr<Identity> controller_ = ca_.NewIdentity("controller");
  std::shared_ptr<Identity> node_ = ca_.NewIdentity("node");
};

TEST_F(HandshakeTest, MutualTLSReadsBothPeers) {
  auto srv = testca::ServerContext(*controller_, ClientCerts::kRequired);
  auto cli = testca::ClientContext(*node_, ExpectRole("controller"));
  auto hs = testca::Handshake(srv.get(), cli.get());
  ASSERT_TRUE(hs.ok()) << hs.client_error << " / " << hs.server_error;
  EXPECT_EQ(SSL_version(hs.client_ssl.get()), TLS1_3_VERSION);
  EXPECT_EQ(PeerFromState(hs.server_ssl.get()), node_->Self());
  EXPECT_EQ(PeerFromState(hs.client_ssl.get()), controller_->Self());
  EXPECT_EQ(controller_->Peer(hs.server_ssl.get()), node_->Self());
  EXPECT_EQ(PeerFromState(nullptr), std::nullopt);

  // A peer revoked after the handshake is refused by Peer on the same connection.
  controller_->SetRevoked({node_->Self().ID});
  EXPECT_EQ(controller_->Peer(hs.server_ssl.get()), std::nullopt);
  // PeerFromState reports what the certificate says and ignores the revoked set, unlike
  // Identity::Peer.
  EXPECT_EQ(PeerFromState(hs.server_ssl.get()), node_->Self());
}

TEST_F(HandshakeTest, ClientCertificateModes) {
  // A client without any certificate.
  std::shared_ptr<SSL_CTX> bare(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The bare client accepts any server certificate, so the result depends on how the server treats
  // a missing client certificate.
  SSL_CTX_set_verify(bare.get(), SSL_VERIFY_NONE, nullptr);

  auto requested = testca::ServerContext(*controller_, ClientCerts::kRequested);
  auto hs = testca::Handshake(requested.get(), bare.get());
  ASSERT_TRUE(hs.ok()) << hs.client_error << " / " << hs.server_error;
  EXPECT_EQ(PeerFromState(hs.server_ssl.get()), std::nullopt);
  EXPECT_EQ(controller_->Peer(hs.server_ssl.get()), std::nullopt);

  auto required = testca::ServerContext(*controller_, ClientCerts::kRequired);
  hs = testca::Handshake(required.get(), bare.get());
  EXPECT_FALSE(hs.server_ok);
  EXPECT_FALSE(hs.client_ok);

  // In the requested mode a certificate that is given is still checked.
  testca::TestCA foreign;
  auto leaf = foreign.Issue("node");
  // Given the common CA as its anchor, the stranger accepts the controller, and the refusal has to
  // come from the server. This works because NewIdentity does not verify the certificate against
  // the pool.
  auto stranger = NewIdentity(leaf.key, leaf.cert_pem, ca_.AnchorPEM());  // trusts our CA
  ASSERT_TRUE(stranger);
  hs = testca::Handshake(requested.get(), testca::ClientContext(**stranger).get());
  EXPECT_FALSE(hs.server_ok);
  EXPECT_FALSE(hs.client_ok);
  EXPECT_THAT(hs.server_error, HasSubstr("x509"));
}

TEST_F(HandshakeTest, RevokedPeersAreRefusedBothWays) {
  auto srv = testca::ServerContext(*controller_, ClientCerts::kRequired);
  // Revoked after the context was made, which shows that the check reads the current set and not
  // one captured with the configuration.
  controller_->SetRevoked({node_->Self().ID});
  auto hs = testca::Handshake(srv.get(), testca::ClientContext(*node_).get());
  EXPECT_FALSE(hs.server_ok);
  EXPECT_FALSE(hs.client_ok);
  EXPECT_EQ(hs.server_error, "node " + node_->Self().ID + " is revoked");

  // Clears the server's set first, so that the refusal below can come only from the client.
  controller_->SetRevoked({});
  node_->SetRevoked({controller_->Self().ID});
  hs = testca::Handshake(srv.get(), testca::ClientContext(*node_).get());
  EXPECT_FALSE(hs.client_ok);
  EXPECT_EQ(hs.client_error, "controller " + controller_->Self().ID + " is revoked");
}

TEST_F(HandshakeTest, Expectations) {
  auto relay = ca_.NewIdentity("relay");
  auto srv = testca::ServerContext(*relay, ClientCerts::kRequired);
  // The relay is the server throughout. The "relay dial" and "other relay" cases use the same kind
  // of configuration and differ only in the ID, so a relay with the right role is still refused
  // under the wrong ID.
  struct Case {
    const char* name;
    TLSConfig config;
    std::string want_error;  // empty: connects
  } cases[] = {
      {"role", node_->ClientConfig(ExpectRole("relay")), ""},
      {"wrong role", node_->ClientConfig(ExpectRole("controller")), "server is a relay, want controller"},
      {"id", node_->ClientConfig(ExpectID("relay", relay->Self().ID)), ""},
      {"wrong id", node_->ClientConfig(ExpectID("relay", node_->Self().ID)),
       "server is relay/" + relay->Self().ID + ", want relay/" + node_->Self().ID},
      {"relay dial", node_->RelayConfig(relay->Self().ID), ""},
      {"other relay", node_->RelayConfig("0123"), "server is relay/" + relay->Self().ID + ", want relay/0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = c.config.NewContext();
    ASSERT_TRUE(cli);
    auto hs = testca::Handshake(srv.get(), cli->get());
    if (c.want_error.empty()) {
      EXPECT_TRUE(hs.ok()) << hs.client_error << " / " << hs.server_error;
    } else {
      EXPECT_FALSE(hs.client_ok);
      EXPECT_EQ(hs.client_error, c.want_error);
    }
  }
}

TEST_F(HandshakeTest, ServerFromAForeignCAIsRefused) {
  testca::TestCA foreign;
  // Its role is the one the client expects, so the chain check has to refuse it before the
  // expectation is asked.
  auto impostor = foreign.NewIdentity("controller");
  auto srv = testca::ServerContext(*impostor, ClientCerts::kRequested);
  auto hs = testca::Handshake(srv.get(), testca::ClientContext(*node_, ExpectRole("controller")).get());
  EXPECT_FALSE(hs.client_ok);
  EXPECT_THAT(hs.client_error, HasSubstr("x509"));
}

TEST_F(HandshakeTest, RenewalReachesTheNextConnection) {
  auto srv = testca::ServerContext(*controller_, ClientCerts::kRequired);
  // Both contexts serve both handshakes; a certificate fixed when the context was made would show
  // up again in the second.
  auto cli = testca::ClientContext(*node_);
  auto first = testca::Handshake(srv.get(), cli.get());
  ASSERT_TRUE(first.ok());
  // Issued for the controller's existing key and role, as SetCert requires.
  auto renewed = ca_.CA().Issue(PublicHalf(controller_->Key()), "controller", 48h);
  ASSERT_TRUE(controller_->SetCert(*renewed));
  auto second = testca::Handshake(srv.get(), cli.get());
  ASSERT_TRUE(second.ok());
  // Borrowed from the connection without a reference of its own, so it is used while second is
  // still alive.
  X509* seen = SSL_get0_peer_certificate(second.client_ssl.get());
  ASSERT_TRUE(seen);
  EXPECT_EQ(X509_cmp(seen, controller_->Cert()->Leaf().get()), 0);
  EXPECT_NE(X509_cmp(seen, SSL_get0_peer_certificate(first.client_ssl.get())), 0);
}

TEST_F(HandshakeTest, TwoTierChainsAndTheGraceOnAHandshake) {
  // The CA is made 10 days back so that it can vouch for a leaf that expired yesterday.
  base::FakeClock clock(base::Time::Now() - 10 * kDay);
  // This fixture otherwise runs on real time, so the test installs its own clock and keeps the old
  // one to put back.
  base::Clock* old = SetClock(&clock);
  testca::TestCA two(testca::Tiers::kTwo);
  clock.Advance(10 * kDay);
  // Issued after the clock has caught up, so these leaves are current while their CA is 10 days
  // old.
  auto ctl = two.NewIdentity("controller");
  auto gw = two.NewIdentity("gateway");
  auto hs = testca::Handshake(testca::ServerContext(*ctl).get(),
                              testca::ClientContext(*gw, ExpectRole("controller")).get());
  ASSERT_TRUE(hs.ok()) << hs.client_error << " / " << hs.server_error;

  // An expired client is let in while the server has lost the controller.
  ctl->Contacted();
  clock.Advance(11min);
  // Valid from two days ago until yesterday, so one day past not-after and inside the 14-day
  // grace. The client still presents it, as the certificate callback does not look at dates.
  auto expired = two.IdentityFor(two.IssueWindow("gateway", clock.Now() - 2 * kDay, clock.Now() - kDay));
  auto srv = testca::ServerContext(*ctl);
  hs = testca::Handshake(srv.get(), testca::ClientContext(*expired).get());
  EXPECT_TRUE(hs.ok()) << hs.client_error << " / " << hs.server_error;
  // A new contact ends the grace at once, so the same context now refuses the client it has just
  // let in.
  ctl->Contacted();
  hs = testca::Handshake(srv.get(), testca::ClientContext(*expired).get());
  EXPECT_FALSE(hs.server_ok);
  // Put back before the local clock goes out of scope, and after the last handshake that needs it.
  SetClock(old);
}

}  // namespace
}  // namespace pki
