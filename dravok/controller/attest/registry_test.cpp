// The attestation registry through the controller's router on a fake clock, with
// verifier keys and token signatures made here.
#include "dravok/controller/attest/registry.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <thread>

#include "base/strings.h"
#include "dravok/controller/attest/publish.h"
#include "testing/ctlkit/trust.h"
#include "e2e/kem.h"
#include "net/client.h"
#include "net/server.h"
#include "pki/ca.h"
#include "testing/ca/testca.h"
#include "testing/tlog/faketlog.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::kMeasure;
using testing::Rig;

// One row of the admission table. The defaults describe a submission that is admitted, so a row
// spells out just what it changes. The loop applies the parts in a fixed order: setup, nonce,
// wait, claims, signing, token, submission.
struct Admission {
  std::string name;
  std::function<void(Rig&)> setup = nullptr;                // before the nonce is fetched
  Duration wait{0};                                         // between nonce and submission
  std::function<void(attestation::Claims&)> claims = nullptr;  // before signing
  std::function<void(attestation::Token&)> token = nullptr;    // after signing
  int status = 200;
  // The expected refusal without its trailing newline; it is compared only when status is not 200.
  std::string text;
  // When false, the token carries 32 'f' characters, a well-formed nonce, while none is pending
  // for the node.
  bool fetch_nonce = true;
};

// Keeps the public half alone, since admission never needs to decrypt. A failed generation is not
// handled here; the result is dereferenced directly.
e2e::PublicKey Key(uint16_t kem) { return e2e::GenerateKey(kem)->public_key; }

// Commits the claims to the key and attaches it.
auto Secret(e2e::PublicKey pub) {
  // Captures the key by value, because the table row outlives the argument. It must run before
  // signing: the class and the key hash are part of the signed claims.
  return [pub](attestation::Claims& c) {
    c.data_class = "secret";
    c.e2e_key = pub.Hash();
  };
}
auto Attach(std::optional<e2e::PublicKey> pub) {
  // Runs after signing, so the signatures are made before the key is attached. What ties the key
  // to the token is the hash in the claims, which is why a swapped key fails at c2 and not at the
  // signature check.
  return [pub](attestation::Token& t) { t.e2e_pub = pub; };
}

// The letters in the row names follow the order in which admission checks a token. A refused row
// normally breaks a single check and leaves the others satisfied, so the expected text shows which
// one stopped it. Moving a check in the handler can change the answer for a token with two faults.
TEST(AttestAdmission, EveryCheckInOrder) {
  const auto x25519 = Key(e2e::kKemX25519), xwing = Key(e2e::kKemXWing);
  e2e::PublicKey other_kem = x25519;
  other_kem.kem = 0x0010;  // the hash is made over this id, so only the id is wrong
  const std::string lifetime = "token lifetime is not acceptable";
  const Admission rows[] = {
      {"a: another node's token", nullptr, {}, [](auto& c) { c.node_id = "other"; }, nullptr, 403,
       "token is for another node"},
      {"a before b: another node's token with a bad class", nullptr, {},
       [](auto& c) {
         // Both the node and the class are wrong. Getting 403 for the node, not 400 for the class,
         // proves that check a runs first.
         c.node_id = "other";
         c.data_class = "internal";
       },
       nullptr, 403, "token is for another node"},
      {"b: class internal", nullptr, {}, [](auto& c) { c.data_class = "internal"; }, nullptr, 400,
       "class must be confidential or secret"},
      {"b: class in another case", nullptr, {}, [](auto& c) { c.data_class = "Confidential"; }, nullptr, 400,
       "class must be confidential or secret"},
      {"c1: secret without e2e_key", nullptr, {}, [](auto& c) { c.data_class = "secret"; }, nullptr, 400,
       "secret needs the key users encrypt to"},
      {"c2: secret without e2e_pub", nullptr, {}, Secret(x25519), nullptr, 400,
       "the public key is not the one the token commits to"},
      {"c2: another key than committed", nullptr, {}, Secret(x25519), Attach(xwing), 400,
       "the public key is not the one the token commits to"},
      {"c2: KEM 0x0010", nullptr, {}, Secret(other_kem), Attach(other_kem), 400,
       "the public key is not the one the token commits to"},
      {"secret with X25519 is admitted", nullptr, {}, Secret(x25519), Attach(x25519), 200, ""},
      {"secret with X-Wing is admitted", nullptr, {}, Secret(xwing), Attach(xwing), 200, ""},
      {"confidential ignores a stray key", nullptr, {}, nullptr, Attach(other_kem), 200, ""},
      {"d: no gpu", nullptr, {}, [](auto& c) { c.gpu.clear(); }, nullptr, 400,
       "evidence must name the gpu, the cpu tee and the devices"},
      {"d: no cpu", nullptr, {}, [](auto& c) { c.cpu.clear(); }, nullptr, 400,
       "evidence must name the gpu, the cpu tee and the devices"},
      {"d: devices empty", nullptr, {}, [](auto& c) { c.devices = std::vector<std::string>{}; }, nullptr, 400,
       "evidence must name the gpu, the cpu tee and the devices"},
      {"d: devices null", nullptr, {}, [](auto& c) { c.devices.reset(); }, nullptr, 400,
       "evidence must name the gpu, the cpu tee and the devices"},
      {"e: issued 60 s ahead", nullptr, {}, [](auto& c) { c.issued += 60s; }, nullptr, 200, ""},
      {"e: issued 61 s ahead", nullptr, {}, [](auto& c) { c.issued += 61s; }, nullptr, 400, lifetime},
      {"e: expires now", nullptr, {},
       [](auto& c) {
         // Moves the whole token one hour back: it still lasts exactly the accepted hour, but its
         // end falls on the present moment. An end equal to now already counts as expired,
         // matching the exclusive Until of the record.
         c.issued -= 1h;
         c.expires = c.issued + 1h;
       },
       nullptr, 400, lifetime},
      {"e: lifetime exactly the ttl", nullptr, {}, [](auto& c) { c.expires = c.issued + 1h; }, nullptr, 200, ""},
      {"e: lifetime 1 ns over the ttl", nullptr, {}, [](auto& c) { c.expires = c.issued + 1h + 1ns; }, nullptr,
       400, lifetime},
      {"e: ends more than ttl + 60 s ahead", nullptr, {},
       [](auto& c) {
         // Issued at the furthest accepted point, 60 s ahead. The end then lies 1 h + 60 s + 1 ns
         // from now, and the lifetime is 1 h + 1 ns, so the token is 1 ns too long by either
         // measure.
         c.issued += 60s;
         c.expires = c.issued + 1h + 1ns;
       },
       nullptr, 400, lifetime},
      {"f: no nonce asked for", nullptr, {}, nullptr, nullptr, 403, "nonce is not fresh", false},
      {"f: another nonce", nullptr, {}, [](auto& c) { c.nonce = std::string(32, '0'); }, nullptr, 403,
       "nonce is not fresh"},
      {"f: nonce 120 s old", nullptr, 120s, nullptr, nullptr, 200, ""},
      {"f: nonce just over 120 s old", nullptr, 120s + 1ns, nullptr, nullptr, 403, "nonce is not fresh"},
      {"g: one signature", nullptr, {}, nullptr,
       [](auto& t) { t.sigs.resize(1); }, 403, "1 of 2 verifier signatures"},
      {"g: one verifier twice", nullptr, {}, nullptr,
       [](auto& t) { t.sigs[1] = t.sigs[0]; }, 403, "1 of 2 verifier signatures"},
      {"g: an unknown verifier", nullptr, {}, nullptr,
       [](auto& t) { t.sigs[1].verifier = "v9"; }, 403, "1 of 2 verifier signatures"},
      {"g: a damaged signature", nullptr, {}, nullptr,
       [](auto& t) { t.sigs[0].signature[0] ^= 1; }, 403, "1 of 2 verifier signatures"},
      {"h: measurement not allowed", nullptr, {}, [](auto& c) { c.measurement = std::string(96, 'b'); }, nullptr,
       403, "software measurement is not allowed"},
      {"h: measurement in upper case", nullptr, {}, [](auto& c) { c.measurement = std::string(96, 'A'); }, nullptr,
       403, "software measurement is not allowed"},
      {"h: measurement revoked", [](Rig& r) { r.c->attest.measurements[kMeasure].Revoked = "revoked 2026-01-01T00:00:00Z"; },
       {}, nullptr, nullptr, 403, "software measurement is not allowed"},
      {"i: a device held by another node", [](Rig& r) { r.Admit("other", {"snp:chip-1"}); }, {}, nullptr, nullptr,
       409, "a hardware device in this token is already held by another node"},
      {"i: a device another node's record lists after one of its own",
       [](Rig& r) { r.Admit("other", {"nvgpu:9", "snp:chip-1"}); }, {}, nullptr, nullptr, 409,
       "a hardware device in this token is already held by another node"},
      {"i: a device of another node's expired record",
       [](Rig& r) {
         // The other node's record ends after one hour. Advancing by that hour makes now equal to
         // Until, which validAt excludes, so the device is free again. The claims for n1 are built
         // later and carry the advanced time.
         r.Admit("other", {"snp:chip-1"});
         r.clock.Advance(1h);
       },
       {}, nullptr, nullptr, 200, ""},
      {"j: deposit wanted, node without owner", [](Rig& r) { r.c->MinTEEDeposit = 10; }, {}, nullptr, nullptr, 402,
       "confidential nodes need a deposit of at least 10 credits"},
      {"j: deposit wanted, owner without account",
       [](Rig& r) {
         // With a minimum set, a node that has no owner has nobody whose deposit could count, so
         // it is refused as if the deposit were zero.
         r.c->MinTEEDeposit = 10;
         r.c->books.owners["n1"] = "acme";
       },
       {}, nullptr, nullptr, 402, "confidential nodes need a deposit of at least 10 credits"},
      {"j: deposit short",
       [](Rig& r) {
         r.c->MinTEEDeposit = 10;
         r.c->books.owners["n1"] = "acme";
         // 4 + 5.9999 = 9.9999, just under the 10 that is wanted.
         r.c->books.accounts["acme"] = Account{.Tenant = "acme", .Deposit = {.Gift = 4, .Purchased = 5.9999}};
       },
       {}, nullptr, nullptr, 402, "confidential nodes need a deposit of at least 10 credits"},
      {"j: deposit enough",
       [](Rig& r) {
         r.c->MinTEEDeposit = 10;
         r.c->books.owners["n1"] = "acme";
         // 0.1 + 4.9 + 5 = 10: gifted, purchased and earned credits all count towards the deposit,
         // and reaching the minimum is enough.
         r.c->books.accounts["acme"] = Account{.Tenant = "acme", .Deposit = {.Gift = 0.1, .Purchased = 4.9, .Earned = 5}};
       },
       {}, nullptr, nullptr, 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so nonces, records, settings and clock changes do not leak into the
    // next one.
    Rig r;
    if (row.setup) row.setup(r);
    // Fetched after setup because a setup may advance the clock, which would age the nonce before
    // the row's own wait begins.
    const std::string nonce = row.fetch_nonce ? r.Nonce("n1") : std::string(32, 'f');
    // The wait comes before the claims are built, so only the nonce grows old; the issue time
    // stays current and check e still passes.
    r.clock.Advance(row.wait);
    auto cl = r.Claims("n1", nonce);
    if (row.claims) row.claims(cl);
    // Signing follows the claims hook, so altered claims still carry matching signatures and reach
    // the check the row aims at. The token hook comes afterwards and can therefore damage or
    // remove signatures.
    auto token = r.Sign(cl);
    if (row.token) row.token(token);
    // Capturing starts just before the submission, so log lines from the setup or the nonce
    // request cannot satisfy the expectations below.
    testing::LogCapture logs;
    auto w = r.Submit("n1", token);
    EXPECT_EQ(w.status(), row.status) << w.body;
    // Taken only after Submit has returned. The handler needs this same non-recursive mutex to
    // read and change the registry, so holding it earlier would block the request.
    Lock held(r.c->mu);
    if (row.status != 200) {
      EXPECT_EQ(w.body, row.text + "\n");
      EXPECT_TRUE(logs.Has("attestation refused")) << "no warning";
      // No setup admits n1, so an entry here could only come from the refused token itself.
      EXPECT_FALSE(r.c->attest.attestCur.contains("n1"));
      continue;
    }
    // Mirrors the JSON of a successful admission; data_class travels under the key "class".
    struct Reply {
      std::string ref, data_class;
      base::Time until;
      BASE_JSON_FIELDS(Field("ref", &Reply::ref), Field("class", &Reply::data_class), Field("until", &Reply::until));
    };
    auto reply = base::json::Decode<Reply>(w.body);
    ASSERT_TRUE(reply) << w.body;
    // The reference is computed from the claims, so the test can work it out without asking the
    // controller. The reply, attestCur and the key in attestRefs must all agree on it.
    EXPECT_EQ(reply->ref, cl.Ref());
    EXPECT_EQ(reply->data_class, cl.data_class);
    EXPECT_EQ(reply->until, cl.expires);
    EXPECT_EQ(r.c->attest.attestCur.at("n1"), cl.Ref());
    const AttestRecord& rec = r.c->attest.attestRefs.at(cl.Ref());
    // The validity window is copied from the claims, not from the time of submission: the row
    // issued 60 s ahead is admitted now, yet its record only becomes valid a minute later.
    EXPECT_EQ(rec.Since, cl.issued);
    EXPECT_EQ(rec.Until, cl.expires);
    EXPECT_EQ(rec.Sigs.size(), token.sigs.size());
    // The key is kept for secret tokens only.
    EXPECT_EQ(rec.E2E.has_value(), cl.data_class == "secret");
    if (rec.E2E) {
      // The stored key is the one sent along with the token; the claims hold merely its hash, from
      // which it could not be recovered.
      EXPECT_EQ(rec.E2E->key, token.e2e_pub->key);
    }
    // Admission consumes the nonce, so the same token cannot be submitted a second time.
    EXPECT_FALSE(r.c->attest.nonces.contains("n1"));
    EXPECT_TRUE(logs.Has("node attested"));
  }
}

// A node has one nonce slot. Fetching overwrites it, a refusal leaves it alone, and an admission
// clears it.
TEST(AttestAdmission, NoncesAreSingleUseAndTheNewestCounts) {
  Rig r;
  // A second nonce voids the first.
  const std::string first = r.Nonce("n1");
  const std::string second = r.Nonce("n1");
  ASSERT_NE(first, second);
  EXPECT_EQ(first.size(), 32u);
  // The map holds the second nonce by now, so the first no longer matches although no time has
  // passed.
  EXPECT_EQ(r.Submit("n1", r.Sign(r.Claims("n1", first))).body, "nonce is not fresh\n");
  // A refusal leaves the nonce pending; an admission uses it up.
  auto good = r.Sign(r.Claims("n1", second));
  // Signed by v1 alone, this passes the nonce check f and fails the quorum of two at g. The nonce
  // must not be erased before all checks have passed, or the complete token below would be
  // refused.
  EXPECT_EQ(r.Submit("n1", r.Sign(r.Claims("n1", second), {"v1"})).status(), 403);
  EXPECT_EQ(r.Submit("n1", good).status(), 200);
  // The token is unchanged and still within its lifetime; the used-up nonce is what stops the
  // replay.
  auto again = r.Submit("n1", good);
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(again.body, "nonce is not fresh\n");
}

// The size limit is tested before a nonce is added, and with "more than 10000". The map can
// therefore hold 10001 entries, and the next request empties it completely instead of evicting
// single entries.
TEST(AttestAdmission, PendingNonceMapIsEmptiedPastTenThousand) {
  Rig r;
  const std::string first = r.Nonce("n1");
  // Together with the nonce of n1 this makes 10001. The last of these requests finds exactly 10000
  // entries, which is not over the limit, so it just adds its own.
  for (int i = 0; i < 10000; ++i) r.Nonce("p" + std::to_string(i));
  {
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->attest.nonces.size(), 10001u);  // not emptied yet: it held exactly 10000
  }
  r.Nonce("last");  // finds 10001 pending and starts afresh
  {
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->attest.nonces.size(), 1u);
  }
  // The clock never moved, so this nonce was within its 120 s. It is refused because the clearing
  // took it too; a node in this position has to ask for a new one.
  EXPECT_EQ(r.Submit("n1", r.Sign(r.Claims("n1", first))).body, "nonce is not fresh\n");
}

// Check i looks for another node holding the device. A node may renew with its own hardware while
// its earlier record is still valid.
TEST(AttestAdmission, DeviceOfTheNodesOwnEarlierRecordDoesNotBlock) {
  Rig r;
  const std::string ref1 = r.Admit("n1");
  // Ten minutes leave the first record valid for another fifty, so the two really overlap. The
  // later issue time also changes the claims and with them the reference.
  r.clock.Advance(10min);
  const std::string ref2 = r.Admit("n1");  // the same devices again
  ASSERT_NE(ref1, ref2);
  Lock held(r.c->mu);
  EXPECT_EQ(r.c->attest.attestCur.at("n1"), ref2);
  EXPECT_TRUE(r.c->attest.attestRefs.contains(ref1));  // earlier records stay filed
  // The holder is found through the nodes' current records. Both records of n1 list nvgpu:1, and
  // the answer is still one node; nvgpu:2 is listed by neither, which gives the empty string.
  EXPECT_EQ(r.c->attest.deviceHolderLocked(held, "nvgpu:1", r.clock.Now()), "n1");
  EXPECT_EQ(r.c->attest.deviceHolderLocked(held, "nvgpu:2", r.clock.Now()), "");
}

// Attestation counts as enabled only with a quorum above zero and at least one verifier. Each
// variant takes away one of the two.
TEST(AttestAdmission, FeatureOffAnswers404) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    Rig r(variant == 0 ? 0 : 2);
    if (variant == 1) r.c->AttestVerifiers.clear();
    auto n = r.Call("GET", "/v1/nodes/n1/attest/nonce");
    EXPECT_EQ(n.status(), 404);
    EXPECT_EQ(n.body, "attestation is not enabled\n");
    // The body is not JSON on purpose: 404 instead of 400 "bad token" shows that the feature check
    // comes before the body is parsed.
    auto s = r.Call("POST", "/v1/nodes/n1/attest", "not even json");
    EXPECT_EQ(s.status(), 404);
    EXPECT_EQ(s.body, "attestation is not enabled\n");
  }
}

TEST(AttestAdmission, BadBodies) {
  Rig r;
  const std::string nonce = r.Nonce("n1");
  // A properly signed token with a pending nonce, so size is the one thing wrong with it. The 4000
  // device names alone come to more than 80,000 bytes, against a limit of 65,536.
  std::string long_devices = *base::json::Encode(
      r.Sign(r.Claims("n1", nonce, std::vector<std::string>(4000, "nvgpu:xxxxxxxxxxxxxxxx"))));
  // Guards the test itself: if the encoding ever shrank below 64 KiB, the case would no longer
  // exercise the size limit.
  ASSERT_GT(long_devices.size(), size_t{64} << 10);
  // Broken JSON, valid JSON that is not an object, and an oversized body share one answer, so the
  // sender is not told which it was.
  for (const std::string& b : {std::string("{"), std::string("[]"), long_devices}) {
    auto w = r.Call("POST", "/v1/nodes/n1/attest", b);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, "bad token\n");
  }
}

// Trust and clearance are worked out from the current record at the moment of asking. They fall
// back as soon as the record ends, without waiting for the lapse sweep, which this test never
// runs.
TEST(AttestAdmission, TrustAndClearanceFollowTheRecord) {
  Rig r;
  // The configured trust is overlaid by the attestation, not replaced: "tee" shows while the
  // record is valid, and "partner" returns afterwards.
  r.c->idents.trust["n1"] = "partner";
  r.Admit("n1");
  Lock held(r.c->mu);
  EXPECT_EQ(r.c->effectiveTrustLocked(held, "n1"), "tee");
  EXPECT_EQ(r.c->clearanceLocked(held, "n1"), "confidential");
  EXPECT_EQ(r.c->attestRefNowLocked(held, "n1"), r.c->attest.attestCur.at("n1"));
  // An empty answer means that nothing keeps the node from the model. The first catalog model
  // needs confidential clearance, as the reason after expiry shows.
  EXPECT_EQ(r.c->whyNotLocked(held, "n1", r.c->Catalog[0]), "");
  r.clock.Advance(1h);  // until is exclusive
  EXPECT_EQ(r.c->effectiveTrustLocked(held, "n1"), "partner");
  EXPECT_EQ(r.c->clearanceLocked(held, "n1"), "internal");
  EXPECT_EQ(r.c->attestRefNowLocked(held, "n1"), "");
  EXPECT_EQ(r.c->whyNotLocked(held, "n1", r.c->Catalog[0]), "not cleared for confidential");
  EXPECT_FALSE(r.c->attest.attestOfLocked(held, "n1", r.clock.Now()));
}

// ---- lapse and revocation ----

void Assign(Rig& r, const std::string& node, const std::string& model) {
  // Writes the placement directly and skips the clearance check, so a test can choose the starting
  // state. It takes the controller's mutex itself; call it before locking, never while holding the
  // lock.
  Lock held(r.c->mu);
  r.c->placement.assigned[node] = wire::Assignment{.Model = model};
  r.c->placement.assignedAt[node] = r.clock.Now();
}

// The end of an attestation does not release a node by itself. The sweep drops an assignment only
// when the clearance that is left no longer covers the model.
TEST(AttestLapse, EndedAttestationReleasesWhatItNoLongerCovers) {
  Rig r;
  // The device lists must differ, since a device held by one node would make the second admission
  // fail at check i.
  r.Admit("conf-node", {"nvgpu:1"});
  r.Admit("pub-node", {"nvgpu:2"});
  Assign(r, "conf-node", "conf");
  Assign(r, "pub-node", "pub");
  testing::LogCapture logs;
  Lock held(r.c->mu);
  // A sweep while both records are valid must change nothing.
  r.c->lapseAttestationsLocked(held, r.clock.Now());
  EXPECT_EQ(r.c->placement.assigned.size(), 2u);  // both still attested
  r.clock.Advance(1h);
  r.c->lapseAttestationsLocked(held, r.clock.Now());
  // Both records ended at the same moment. conf-node loses its model because that needs
  // confidential clearance; pub-node keeps a model it may run without any attestation.
  EXPECT_FALSE(r.c->placement.assigned.contains("conf-node"));
  EXPECT_TRUE(r.c->placement.assigned.contains("pub-node"));
  EXPECT_TRUE(logs.Has("reason=\"attestation lapsed; not cleared for confidential\""));
}

// The thirty days count from a record's Until, not from its issue, and the last moment is still
// inside: the record stays at Until + 30 days and goes 1 ns later.
TEST(AttestLapse, RecordsAreDroppedThirtyDaysAfterTheirEnd) {
  Rig r;
  const std::string old_ref = r.Admit("n1", {"nvgpu:1"});
  const base::Time until = r.clock.Now() + 1h;
  r.clock.Advance(30min);
  // This record ends thirty minutes after the first, so at the tested edge it is still within its
  // own thirty days and must survive the sweep that removes the other.
  const std::string new_ref = r.Admit("n2", {"nvgpu:2"});
  Lock held(r.c->mu);
  const base::Time edge = until + std::chrono::hours(24 * 30);
  // The sweep goes by the time it is handed, so the clock need not be moved by a month.
  r.c->lapseAttestationsLocked(held, edge);
  EXPECT_TRUE(r.c->attest.attestRefs.contains(old_ref));
  r.c->lapseAttestationsLocked(held, edge + 1ns);
  EXPECT_FALSE(r.c->attest.attestRefs.contains(old_ref));
  // The node's current reference goes together with its record; otherwise attestCur would point at
  // a record that is no longer there.
  EXPECT_FALSE(r.c->attest.attestCur.contains("n1"));
  EXPECT_TRUE(r.c->attest.attestRefs.contains(new_ref));
  EXPECT_TRUE(r.c->attest.attestCur.contains("n2"));
}

// Revoking acts on the node's current record, stores the reason, lowers Until to the present at
// most, and releases an assignment that is no longer covered.
TEST(AttestRevoke, NodeRevocation) {
  Rig r;
  const std::string ref = r.Admit("n1");
  Assign(r, "n1", "conf");
  r.clock.Advance(5min);
  const base::Time at = r.clock.Now();
  auto w = r.Call("POST", "/v1/nodes/n1/attest/revoke");  // no body: the default reason
  EXPECT_EQ(w.status(), 204) << w.body;
  {
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->attest.attestRefs.at(ref).Revoked, "revoked by operator");
    // Admitted five minutes earlier for one hour, so the record would have run 55 minutes more;
    // revocation brings its end down to now.
    EXPECT_EQ(r.c->attest.attestRefs.at(ref).Until, at);
    EXPECT_FALSE(r.c->placement.assigned.contains("n1"));  // released at once
  }
  auto twice = r.Call("POST", "/v1/nodes/n1/attest/revoke", R"({"reason":"again"})");
  // The record now carries a reason, which is why there is nothing left to revoke. The first
  // reason therefore stands and is not replaced by "again".
  EXPECT_EQ(twice.status(), 404);
  EXPECT_EQ(twice.body, "no valid token\n");
  EXPECT_EQ(r.Call("POST", "/v1/nodes/nobody/attest/revoke").status(), 404);

  // An expired record that was never revoked: revoked all the same, until unchanged.
  const std::string ref2 = r.Admit("n2", {"nvgpu:7"});
  // n2 was admitted at `at`, so its record ended at `at` + 1 h and the clock now stands at `at` +
  // 2 h. Revocation may only lower Until, never extend it, so the earlier end is kept while the
  // reason is still recorded.
  r.clock.Advance(2h);
  EXPECT_EQ(r.Call("POST", "/v1/nodes/n2/attest/revoke", R"({"reason":"key leaked"})").status(), 204);
  Lock held(r.c->mu);
  EXPECT_EQ(r.c->attest.attestRefs.at(ref2).Revoked, "key leaked");
  EXPECT_EQ(r.c->attest.attestRefs.at(ref2).Until, at + 1h);
}

// ---- measurements and the log ----

struct Published {
  // The fields of a statement as sent to the log. A missing name decodes to the empty string, so
  // absence has to be checked on the raw body.
  std::string type, name, data;
  BASE_JSON_FIELDS(Field("type", &Published::type), Field("name", &Published::name),
                   Field("data", &Published::data));
};

// A change is validated first, then published, and applied only when the log has taken it. The
// allow-list thus never holds a change that the log refused.
TEST(AttestMeasurements, AllowAndRevokeThroughTheLog) {
  faketlog::FakeLog log({.token = "log-secret"});
  Rig r;
  r.c->Publish = TLogPublisher(log.URL(), "log-secret");
  const std::string h32(32, 'c'), h128(128, 'd');

  // Accepted hashes have an even number of hex digits, from 32 to 128, and need a non-empty name.
  // The refused rows step just outside each of these: 30, 130 and 33 digits, a "g", and an empty,
  // absent or bodiless name.
  struct Put {
    std::string hash, body;
    int status;
  } puts[] = {
      {std::string(30, 'c'), R"({"name":"x"})", 400},
      {std::string(130, 'c'), R"({"name":"x"})", 400},
      {std::string(33, 'c'), R"({"name":"x"})", 400},
      {std::string(31, 'c') + "g", R"({"name":"x"})", 400},
      {h32, R"({"name":""})", 400},
      {h32, R"({})", 400},
      {h32, "", 400},
      {h32, R"({"name":"small"})", 204},
      {h128, R"({"name":"big"})", 204},
      {"ABCDEF" + std::string(90, 'E'), R"({"name":"upper"})", 204},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.hash);
    auto w = r.Call("PUT", "/v1/attest/measurements/" + p.hash, p.body);
    EXPECT_EQ(w.status(), p.status) << w.body;
    if (p.status == 400) {
      EXPECT_EQ(w.body, "need a hex hash and a name\n");
    }
  }
  // The upper-case input must be filed under its lower-case form, because admission compares a
  // token's measurement exactly and refuses one in upper case.
  const std::string upper_lc = "abcdef" + std::string(90, 'e');
  {
    Lock held(r.c->mu);
    EXPECT_TRUE(r.c->attest.measurements.contains(h32));
    EXPECT_TRUE(r.c->attest.measurements.contains(h128));
    EXPECT_TRUE(r.c->attest.measurements.contains(upper_lc));
  }
  // Refused inputs reached nothing; each allowed one is one statement, as sent.
  auto seen = log.Requests();
  // Ten requests, seven of them refused, leave three statements.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer log-secret");
  // The third statement belongs to the upper-case input: the log receives the normalised hash, the
  // same string that is the key in the allow-list.
  auto st = base::json::Decode<Published>(seen[2].body);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, "measurement-allow");
  EXPECT_EQ(st->name, "upper");
  EXPECT_EQ(st->data, upper_lc);

  // A hash nobody allowed: published first, then 404.
  auto unknown = r.Call("DELETE", "/v1/attest/measurements/" + std::string(64, '9'));
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body, "unknown measurement\n");
  seen = log.Requests();
  // The revocation was logged although it matched no entry, because publishing comes before the
  // lookup that answers 404.
  ASSERT_EQ(seen.size(), 4u);
  st = base::json::Decode<Published>(seen[3].body);
  EXPECT_EQ(st->type, "measurement-revoke");
  EXPECT_EQ(st->name, "");
  // Searched in the raw text, since decoding yields the same empty string whether the name is
  // absent or empty. A revocation has to leave the key out.
  EXPECT_EQ(seen[3].body.find("\"name\""), std::string::npos);
  EXPECT_EQ(st->data, std::string(64, '9'));

  // A log that refuses: 502 and the allow-list as it was.
  log.Then({.status = 503, .body = "  read-only  "});
  auto refused = r.Call("PUT", "/v1/attest/measurements/" + std::string(64, '7'), R"({"name":"n"})");
  EXPECT_EQ(refused.status(), 502);
  // The log's status line and its body, with the surrounding spaces trimmed, are passed on to the
  // operator.
  EXPECT_EQ(refused.body, "the transparency log did not take it: tlog: append: 503 Service Unavailable read-only\n");
  log.Then({.status = 500, .body = "down"});
  // h32 is allowed at this point, so a revocation applied too early would show up in its Revoked
  // field below.
  EXPECT_EQ(r.Call("DELETE", "/v1/attest/measurements/" + h32).status(), 502);
  Lock held(r.c->mu);
  EXPECT_FALSE(r.c->attest.measurements.contains(std::string(64, '7')));
  EXPECT_TRUE(r.c->attest.measurements.at(h32).Revoked.empty());
}

TEST(AttestMeasurements, PublisherRefusals) {
  faketlog::FakeLog log({.token = "log-secret"});
  struct Row {
    std::string name, url, token, want;
    size_t reached;
  } rows[] = {
      {"a token over plain http to a remote host is never sent", "http://192.0.2.1:9", "log-secret",
       "the transparency log did not take it: tlog: append: refusing to send the bearer token over plain http to "
       "a non-loopback host",
       0},
      {"an empty token is sent and the log decides", log.URL(), "",
       "the transparency log did not take it: tlog: append: 401",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.c->Publish = TLogPublisher(row.url, row.token);
    // The fake log is shared by the rows, so each row counts from where the previous one left off.
    const size_t before = log.Requests().size();
    auto w = r.Call("PUT", "/v1/attest/measurements/" + std::string(64, '2'), R"({"name":"n"})");
    EXPECT_EQ(w.status(), 502);
    // Only the beginning is compared, as the 401 message goes on with text supplied by the log.
    EXPECT_TRUE(base::HasPrefix(w.body, row.want)) << w.body;
    EXPECT_EQ(log.Requests().size() - before, row.reached);
    if (row.reached) {
      // With an empty token just the scheme is left of the header; trimming removes the space that
      // would have separated the two.
      EXPECT_EQ(base::TrimSpace(log.Requests().back().authorization), "Bearer");
    }
    Lock held(r.c->mu);
    EXPECT_FALSE(r.c->attest.measurements.contains(std::string(64, '2')));
  }
}

// Withdrawing a measurement ends a token only if it is its node's current one, names that
// measurement and has not been ended before. Of the nodes a, b and c, only a meets all three.
TEST(AttestMeasurements, RevocationEndsCurrentTokensOnly) {
  Rig r;  // no log: nothing is published
  r.Admit("a", {"d:a"});
  r.Admit("b", {"d:b"});
  const std::string c_old = r.Admit("c", {"d:c"});
  EXPECT_EQ(r.Call("POST", "/v1/nodes/b/attest/revoke").status(), 204);  // already ended
  {
    // c's current token names another image; its earlier one names the revoked image.
    r.c->attest.measurements[std::string(96, 'f')] = Measurement{.Name = "image-2", .Added = r.clock.Now()};
    auto cl = r.Claims("c", r.Nonce("c"), {"d:c"});
    // Changed before signing, so the signatures cover the new measurement. The admission makes
    // this c's current record and leaves c_old filed but superseded.
    cl.measurement = std::string(96, 'f');
    ASSERT_EQ(r.Submit("c", r.Sign(cl)).status(), 200);
  }
  Assign(r, "a", "conf");
  r.clock.Advance(1s);
  auto w = r.Call("DELETE", "/v1/attest/measurements/" + base::ToLower(kMeasure));
  ASSERT_EQ(w.status(), 200) << w.body;
  // One token ended: a. b had already been revoked, and c's current token names the other image.
  EXPECT_EQ(w.body, "{\"tokens_ended\":1}\n");
  {
    Lock held(r.c->mu);
    // The clock went from 03:04:05.25 to 03:04:06.25, and the reason is written in whole seconds.
    EXPECT_EQ(r.c->attest.measurements.at(kMeasure).Revoked, "revoked 2026-01-02T03:04:06Z");
    EXPECT_EQ(r.c->attest.attestRefs.at(r.c->attest.attestCur.at("a")).Revoked, "measurement revoked");
    // A token that was already ended keeps its first reason.
    EXPECT_EQ(r.c->attest.attestRefs.at(r.c->attest.attestCur.at("b")).Revoked, "revoked by operator");
    EXPECT_EQ(r.c->attest.attestRefs.at(c_old).Revoked, "");  // not current: left as it is
    EXPECT_FALSE(r.c->placement.assigned.contains("a"));
  }
  // Revoked: no admission. Allowed again: admitted again, ended tokens stay ended.
  auto refused = r.Submit("a", r.Sign(r.Claims("a", r.Nonce("a"), {"d:a"})));
  EXPECT_EQ(refused.body, "software measurement is not allowed\n");
  // Reads the reference in a scope of its own, so the lock is gone before the following request
  // needs the mutex.
  const std::string ended_ref = [&] {
    Lock held(r.c->mu);
    return r.c->attest.attestCur.at("a");
  }();
  // Allowing a revoked hash again overwrites its entry: the name is new and the revocation is
  // cleared.
  EXPECT_EQ(r.Call("PUT", "/v1/attest/measurements/" + kMeasure, R"({"name":"image-1 again"})").status(), 204);
  r.Admit("a", {"d:a"});
  Lock held(r.c->mu);
  EXPECT_TRUE(r.c->attest.measurements.at(kMeasure).Revoked.empty());
  EXPECT_EQ(r.c->attest.measurements.at(kMeasure).Name, "image-1 again");
  // Lifting the revocation does not revive tokens that it ended. The node has to attest again and
  // gets a new record beside the old one.
  EXPECT_EQ(r.c->attest.attestRefs.at(ended_ref).Revoked, "measurement revoked");
  EXPECT_NE(r.c->attest.attestCur.at("a"), ended_ref);
}

// Two allow-list changes of one hash racing through a slow log reach the log and the
// allow-list in the same order.
TEST(AttestMeasurements, ConcurrentChangesKeepOneOrder) {
  Rig r;
  std::mutex mu;
  std::vector<std::string> published;
  // Stands in for a slow log. It may be entered from both request threads, so the vector has its
  // own mutex, and the yield gives the other request a chance to slip in between publishing and
  // applying.
  r.c->Publish = [&](std::string_view type, std::string_view, std::string_view) -> base::Status {
    std::this_thread::yield();
    std::lock_guard lock(mu);
    published.emplace_back(type);
    return base::Ok();
  };
  const std::string h(64, '5');
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = published.size();
    }
    {
      // Both threads join at the end of this block, so the checks below see two finished requests.
      std::jthread a([&] { r.Call("PUT", "/v1/attest/measurements/" + h, R"({"name":"n"})"); });
      std::jthread b([&] { r.Call("DELETE", "/v1/attest/measurements/" + h); });
    }
    // Both changes are done: the last statement the round published decides the state.
    Lock held(r.c->mu);
    std::lock_guard lock(mu);
    ASSERT_GT(published.size(), before);
    const bool revoked_last = published.back() == "measurement-revoke";
    // Holds from the first round on, whichever request wins. If the DELETE comes first it finds no
    // entry, but the PUT that follows creates one.
    ASSERT_TRUE(r.c->attest.measurements.contains(h));
    // If the log saw allow and then revoke, the entry must be revoked; if it saw revoke and then
    // allow, the entry must be clear. A mismatch means the two requests were applied in another
    // order than they were published.
    EXPECT_EQ(!r.c->attest.measurements.at(h).Revoked.empty(), revoked_last);
  }
}

// ---- lookups ----

struct LookupReply {
  // The public answer for one reference. It carries the complete token, so a reader can check the
  // signatures independently, along with the end and the revocation that the signed claims cannot
  // show.
  attestation::Token token;
  base::Time until;
  std::string revoked;
  BASE_JSON_FIELDS(Field("token", &LookupReply::token), Field("until", &LookupReply::until),
                   Field("revoked", &LookupReply::revoked));
};

// Looking up a token by reference is open to clients without a certificate, while listing the
// tokens is not.
TEST(AttestLookup, PublicTokenLookupOverTLSWithoutClientCertificate) {
  testca::TestCA ca;
  Rig r;
  auto loaded = pki::LoadOrCreateCA(ca.Folder());
  ASSERT_TRUE(loaded) << loaded.error().message();
  r.c->CA = std::make_shared<pki::CA>(std::move(*loaded));
  // Built again after the CA is set, so the handler under test is one made with the CA in place.
  r.router = r.c->Handler();
  auto ctl = ca.NewIdentity("controller");
  // The server asks for a client certificate without insisting on one. The handshake succeeds
  // either way, and each route decides what an unidentified client may have.
  auto ctx = testca::ServerContext(*ctl, pki::ClientCerts::kRequested);
  net::Server srv(net::ServerOptions{}, r.router->AsService());
  auto addr = srv.ListenTLS("127.0.0.1:0", ctx.get());
  ASSERT_TRUE(addr);

  // Admission itself goes through the gate; the records are put in place directly.
  const auto xw = e2e::GenerateKey(e2e::kKemXWing)->public_key;
  auto first = r.Claims("n1", "x");
  first.data_class = "secret";
  first.e2e_key = xw.Hash();
  // A different nonce is enough to change the claims, which gives the second record its own
  // reference.
  auto second = r.Claims("n1", "y");
  {
    Lock held(r.c->mu);
    r.c->attest.attestRefs[first.Ref()] = AttestRecord{.Ref = first.Ref(), .Claims = first, .Since = first.issued,
                                                .Until = first.expires, .Sigs = r.Sign(first).sigs, .E2E = xw};
    r.c->attest.attestRefs[second.Ref()] =
        AttestRecord{.Ref = second.Ref(), .Claims = second, .Since = second.issued, .Until = second.expires};
    // Must be set before the revocation, which finds the record through the node's current
    // reference and so leaves the first one untouched.
    r.c->attest.attestCur["n1"] = second.Ref();
    // The end passed in lies ten minutes ahead but before the claims' expiry, so it becomes the
    // new Until.
    r.c->revokeAttestLocked(held, "n1", "operator said so", r.clock.Now() + 10min);
  }
  net::ClientOptions o;
  o.tls.configure = [](SSL_CTX* c) {
    // Accepts whatever certificate the server presents; this test is about what a client receives
    // without one of its own.
    SSL_CTX_set_cert_verify_callback(c, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    return base::Ok();
  };
  o.tls.own_peer_check = true;
  net::Client bare(o);
  auto get = [&](const std::string& ref) {
    return bare.Do({.method = "GET", .url = "https://" + *addr + "/v1/attest/token/" + ref});
  };

  auto sup = get(first.Ref());  // superseded: still its own record
  ASSERT_TRUE(sup) << sup.error().message();
  ASSERT_EQ(sup->status, 200) << sup->body;
  auto s = base::json::Decode<LookupReply>(sup->body);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token.claims.Ref(), first.Ref());
  EXPECT_EQ(s->token.sigs.size(), 2u);
  ASSERT_TRUE(s->token.e2e_pub);
  // A user can hash the delivered key and compare it with the signed claims before encrypting
  // anything to it.
  EXPECT_EQ(s->token.e2e_pub->Hash(), first.e2e_key);
  EXPECT_EQ(s->revoked, "");
  EXPECT_EQ(s->until, first.expires);

  auto rev = get(second.Ref());
  ASSERT_TRUE(rev);
  ASSERT_EQ(rev->status, 200);
  auto v = base::json::Decode<LookupReply>(rev->body);
  EXPECT_EQ(v->revoked, "operator said so");
  // The signed claims still state the original expiry, so a reader has to take the end from this
  // field and not from the token.
  EXPECT_EQ(v->until, r.clock.Now() + 10min);  // lowered below the claims' expires
  EXPECT_NE(rev->body.find("\"revoked\":\"operator said so\""), std::string::npos);

  auto missing = get("00000000000000000000000000000000");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "unknown token\n");
  // The operator list is gated.
  auto list = bare.Do({.method = "GET", .url = "https://" + *addr + "/v1/attest"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 401);
  srv.Shutdown(0ms);
}

TEST(AttestLookup, OperatorList) {
  Rig r(2);
  auto empty = r.Call("GET", "/v1/attest");
  EXPECT_EQ(empty.status(), 200);
  // Compared as raw text to pin the format: no tokens is an empty array and not null, and an entry
  // that is still allowed has no "revoked" key.
  EXPECT_EQ(empty.body, "{\"enabled\":true,\"quorum\":2,\"tokens\":[],\"measurements\":{\"" + kMeasure +
                            "\":{\"name\":\"image-1\",\"added\":\"2026-01-02T03:04:05.25Z\"}}}\n");
  // Admitted in reverse order to show that the list is sorted by node name, as the map behind it
  // is.
  r.Admit("nb", {"d:b"});
  r.Admit("na", {"d:a"});
  EXPECT_EQ(r.Call("POST", "/v1/nodes/nb/attest/revoke").status(), 204);
  {
    Lock held(r.c->mu);
    // Made by hand, because the sweep removes a reference together with its record. The list must
    // still show the node without failing.
    r.c->attest.attestCur["nc"] = "gone";  // a current reference whose record is missing
  }
  struct Row {
    std::string node, ref, data_class;
    base::Time until;
    bool valid;
    std::string revoked;
    BASE_JSON_FIELDS(Field("node", &Row::node), Field("ref", &Row::ref), Field("class", &Row::data_class),
                     Field("until", &Row::until), Field("valid", &Row::valid), Field("revoked", &Row::revoked));
  };
  struct List {
    bool enabled;
    int quorum;
    std::vector<Row> tokens;
    BASE_JSON_FIELDS(Field("enabled", &List::enabled), Field("quorum", &List::quorum),
                     Field("tokens", &List::tokens));
  };
  auto l = base::json::Decode<List>(r.Call("GET", "/v1/attest").body);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->tokens.size(), 3u);
  EXPECT_EQ(l->tokens[0].node, "na");
  EXPECT_TRUE(l->tokens[0].valid);
  EXPECT_EQ(l->tokens[0].data_class, "confidential");
  EXPECT_EQ(l->tokens[1].node, "nb");
  EXPECT_FALSE(l->tokens[1].valid);
  EXPECT_EQ(l->tokens[1].revoked, "revoked by operator");
  EXPECT_EQ(l->tokens[2].node, "nc");
  EXPECT_FALSE(l->tokens[2].valid);
  // A missing record is reported with empty values. It has no reference, so validAt is false at
  // any time.
  EXPECT_TRUE(l->tokens[2].until.IsZero());
  EXPECT_EQ(l->tokens[2].data_class, "");
}

// ---- persistence ----

TEST(AttestState, RestartKeepsRecordsAndAllowListNotNonces) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  Rig r;
  // The file does not exist yet, which is accepted. From here on the controller saves its changes
  // to this path; the test never asks for a save.
  ASSERT_TRUE(r.c->LoadState(path));
  const std::string ref = r.Admit("n1");
  r.Nonce("n2");
  // Comes after the nonce was issued, so the file is written once more while that nonce is
  // pending. Its absence after the reload is therefore no matter of timing.
  ASSERT_EQ(r.Call("PUT", "/v1/attest/measurements/" + std::string(64, '1'), R"({"name":"two"})").status(), 204);

  Rig again;
  // Drops the measurement that a new rig starts with, so both entries found below must come from
  // the file.
  again.c->attest.measurements.clear();
  ASSERT_TRUE(again.c->LoadState(path));
  Lock held(again.c->mu);
  EXPECT_EQ(again.c->attest.attestCur.at("n1"), ref);
  const AttestRecord& rec = again.c->attest.attestRefs.at(ref);
  EXPECT_EQ(rec.Claims.Ref(), ref);  // claims come back byte for byte
  EXPECT_EQ(rec.Sigs.size(), 2u);
  EXPECT_EQ(again.c->attest.measurements.size(), 2u);
  EXPECT_EQ(again.c->attest.measurements.at(std::string(64, '1')).Name, "two");
  EXPECT_TRUE(again.c->attest.nonces.empty());
  // Neither clock has been advanced, so the reloaded record is still inside its hour and the node
  // is attested without submitting anything again.
  EXPECT_TRUE(again.c->attest.attestOfLocked(held, "n1", again.clock.Now()));
}

}  // namespace
}  // namespace controller
