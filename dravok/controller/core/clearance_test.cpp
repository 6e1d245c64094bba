// Trust levels, clearance, the reasons a node may not take a model, the trust route
// and territory exclusions.
#include <gtest/gtest.h>

#include <string>

#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/http.h"

namespace controller {
namespace {

using testing::T0;

// Trimming takes tabs as well as spaces, and the alias is matched in either case: " uK " is
// trimmed, becomes "UK" and then "GB". Malformed input is not refused here: "usa" comes back as
// "USA" and an empty text stays empty, so callers must check the length themselves.
TEST(Territory, CountryNormalisation) {
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : {Case{"gb", "GB"}, Case{" uK ", "GB"}, Case{"Uk", "GB"}, Case{"de\t", "DE"},
                         Case{"", ""}, Case{"usa", "USA"}}) {
    EXPECT_EQ(normCountry(tc.in), tc.want) << tc.in;
  }
}

// Both sides are normalised before comparing, so "gb" meets " uk " as GB. Once a model has any
// exclusion, a country that is not two letters counts as excluded: "USA" against {"GB"} is true
// although the two differ. "EU" stands for its member states, so DE and GR match while GB, CH and
// NO do not.
TEST(Territory, Exclusion) {
  struct Case {
    std::string country;
    std::vector<std::string> excluded;
    bool want;
  };
  const Case cases[] = {
      {"gb", {" uk "}, true},
      {"gb", {"GB"}, true},
      {"UK", {"gb"}, true},
      {"FR", {"GB"}, false},
      {"", {"GB"}, true},             // no country: no model with limits
      {"USA", {"GB"}, true},          // three letters
      {"G1", {"GB"}, true},
      {"", {}, false},                // no limits: anyone
      {"USA", {}, false},
      {"DE", {"EU"}, true},
      {"gr", {"eu"}, true},
      {"GB", {"EU"}, false},
      {"CH", {"EU"}, false},
      {"NO", {"EU"}, false},
      {"SE", {"US", "EU"}, true},
      {"EL", {"EU"}, false},  // Greece is written GR
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.country);
    EXPECT_EQ(territoryExcluded(tc.country, tc.excluded), tc.want);
  }
}

// Only the form of a code is checked: "zz" passes as two letters, and " eu" passes once trimmed.
// The inner space of "G B" is not trimmed away, so it is refused. The error quotes the entry as it
// was written.
TEST(Territory, Validation) {
  struct Case {
    std::vector<std::string> excluded;
    std::string want_err;  // "" for none
  };
  const Case cases[] = {
      {{"GB", " eu", "uk", "zz"}, ""},
      {{"GB", "USA"}, "model m: excluded territory \"USA\" is not an ISO country code or EU"},
      {{"G B"}, "model m: excluded territory \"G B\" is not an ISO country code or EU"},
      {{""}, "model m: excluded territory \"\" is not an ISO country code or EU"},
  };
  for (const Case& tc : cases) {
    // The valid model in front shows that the check goes on past a good entry and that the message
    // names the model that failed.
    std::vector<wire::CatalogModel> catalog = {wire::CatalogModel{.Name = "ok", .ExcludedTerritories = {"FR"}},
                                               wire::CatalogModel{.Name = "m", .ExcludedTerritories = tc.excluded}};
    auto st = validateTerritories(catalog);
    // A status is true on success and has an error to read only on failure, hence the test before
    // error() is touched.
    EXPECT_EQ(st ? "" : st.error().message(), tc.want_err);
  }
}

// The clock is declared before the controller that is given it, so it is built first and destroyed
// last.
class ClearanceTest : public ::testing::Test {
 protected:
  ClearanceTest() : clock_(T0()) { c_ = testing::NewTestController(clock_); }

  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
};

// The setting lifts only "owned", from internal to confidential; "partner" stays at internal with
// it on. No row has an attestation, so the base and the full clearance must agree and the
// attestation reference must be empty.
TEST_F(ClearanceTest, ClearanceFollowsTheStoredLevel) {
  struct Case {
    std::string level;  // "" for none
    bool owned_confidential;
    std::string want;
  };
  const Case cases[] = {
      {"owned", false, "internal"}, {"owned", true, "confidential"}, {"partner", false, "internal"},
      {"partner", true, "internal"}, {"volunteer", true, "public"},  {"", true, "public"},
      {"tee", false, "public"},  // only an attestation makes a node "tee"
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.level + (tc.owned_confidential ? " with owned-confidential" : ""));
    c_->OwnedConfidential = tc.owned_confidential;
    Lock held(c_->mu);
    // Rows share one controller. Without the clear, the row with no level would still see
    // "volunteer" from the row before it.
    c_->idents.trust.clear();
    if (!tc.level.empty()) c_->idents.trust["n"] = tc.level;
    EXPECT_EQ(c_->baseClearanceLocked(held, "n"), tc.want);
    EXPECT_EQ(c_->clearanceLocked(held, "n"), tc.want);
    // The stored text comes back unchanged, even "tee", which still gives no more than public
    // clearance above.
    EXPECT_EQ(c_->effectiveTrustLocked(held, "n"), tc.level);
    EXPECT_EQ(c_->attestRefNowLocked(held, "n"), "");
  }
}

// An empty answer means the node may take the model. The texts are compared whole, so rewording a
// reason breaks this test. A model without a class is open to a node without a level, while
// "Public" is refused even on the best cleared node because class names are case-sensitive. The
// engine and image limits hit only the level "volunteer", not a missing level, and VolunteerOK
// waives both.
TEST_F(ClearanceTest, WhyANodeMayNotTakeAModel) {
  const std::string kNotRepeatable =
      "this engine's answers are not repeatable, so spot checks cannot vouch for them and volunteer nodes do not get "
      "it";
  const std::string kImages = "image and video output is not spot-checked, so volunteer nodes do not get it";
  struct Case {
    std::string name;
    std::string level;
    bool owned_confidential;
    wire::CatalogModel model;
    std::string determinism;  // of the node's described engine "custom"; "" for none
    std::string want;
  };
  const Case cases[] = {
      {"public on anyone", "", false, {.Name = "m"}, "", ""},
      {"internal on a volunteer", "volunteer", false, {.Name = "m", .Class = "internal"}, "", "not cleared for internal"},
      {"internal on a partner", "partner", false, {.Name = "m", .Class = "internal"}, "", ""},
      {"confidential on a partner", "partner", true, {.Name = "m", .Class = "confidential"}, "",
       "not cleared for confidential"},
      {"confidential on owned", "owned", true, {.Name = "m", .Class = "confidential"}, "", ""},
      {"confidential on owned without the setting", "owned", false, {.Name = "m", .Class = "confidential"}, "",
       "not cleared for confidential"},
      {"secret needs an attestation", "owned", true, {.Name = "m", .Class = "secret"}, "", "not cleared for secret"},
      {"a class outside the list", "owned", true, {.Name = "m", .Class = "Public"}, "", "not cleared for Public"},
      {"encrypted on a partner", "partner", false, {.Name = "m", .Encrypted = true}, "",
       "encrypted models stay on owned nodes"},
      {"encrypted on a node without level", "", false, {.Name = "m", .Encrypted = true}, "",
       "encrypted models stay on owned nodes"},
      {"encrypted on owned", "owned", false, {.Name = "m", .Encrypted = true}, "", ""},
      {"described engine, volunteer, none reported", "volunteer", false, {.Name = "m", .Runtime = "custom"}, "",
       kNotRepeatable},
      {"described engine, volunteer, seeded", "volunteer", false, {.Name = "m", .Runtime = "custom"}, "seeded",
       kNotRepeatable},
      {"described engine, volunteer, exact", "volunteer", false, {.Name = "m", .Runtime = "custom"}, "exact", ""},
      {"described engine, volunteer allowed", "volunteer", false,
       {.Name = "m", .VolunteerOK = true, .Runtime = "custom"}, "", ""},
      {"described engine on a node without level", "", false, {.Name = "m", .Runtime = "custom"}, "", ""},
      {"built-in runtime on a volunteer", "volunteer", false, {.Name = "m", .Runtime = "llama.cpp"}, "", ""},
      {"image model on a volunteer", "volunteer", false, {.Name = "m", .Kind = "sdcpp"}, "", kImages},
      {"ComfyUI model on a volunteer", "volunteer", false, {.Name = "m", .Kind = "comfyui"}, "", kImages},
      {"image model, volunteers allowed", "volunteer", false, {.Name = "m", .Kind = "sdcpp", .VolunteerOK = true}, "",
       ""},
      {"image model on a partner", "partner", false, {.Name = "m", .Kind = "comfyui"}, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_->OwnedConfidential = tc.owned_confidential;
    Lock held(c_->mu);
    c_->idents.trust.clear();
    if (!tc.level.empty()) c_->idents.trust["n"] = tc.level;
    wire::Descriptor d;
    // The report's ID equals the Runtime of the described-engine rows, which ties the determinism
    // to the model. Only "exact" satisfies the check; "seeded" is refused just like no report.
    if (!tc.determinism.empty()) d.Engines.push_back(wire::EngineReport{.ID = "custom", .Determinism = tc.determinism});
    // The descriptor is replaced for every row, so an engine reported in one row cannot influence
    // the next.
    c_->idents.nodes["n"] = d;
    EXPECT_EQ(c_->whyNotLocked(held, "n", tc.model), tc.want);
  }
}

// Requests go straight to the router, without a socket. The base fixture has built the controller
// by the time its Handler is called here.
class TrustRouteTest : public ClearanceTest {
 protected:
  TrustRouteTest() { router_ = c_->Handler(); }
  // Must be called without holding mu: the handler locks it, and a std::mutex cannot be locked
  // twice by one thread.
  net::ResponseRecorder Post(const std::string& id, std::string body) {
    const std::string path = "/v1/nodes/" + id + "/trust";
    net::Request req{.method = "POST", .target = path, .path = path, .body = std::move(body)};
    net::ResponseRecorder w;
    router_->Serve(req, w);
    return w;
  }
  std::shared_ptr<net::Router> router_;
};

// Each body fails for a different reason: empty, cut off, a level that cannot be set by hand,
// wrong case, wrong type, wrong member name, and size. The last is valid JSON, but its padding
// makes it 5017 bytes long.
TEST_F(TrustRouteTest, BodiesThatAreRefused) {
  const std::vector<std::string> bodies = {"", "{", "{\"trust\":\"tee\"}", "{\"trust\":\"Owned\"}", "{\"trust\":1}",
                                 "{\"level\":\"owned\"}", "{\"trust\":\"owned\"" + std::string(5000, ' ') + "}"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    auto w = Post("n", body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, "trust must be volunteer, partner or owned\n");
  }
  // Locked only after the loop, since the handler needs mu. The empty map proves that no refused
  // body stored a level.
  Lock held(c_->mu);
  EXPECT_TRUE(c_->idents.trust.empty());
}

TEST_F(TrustRouteTest, SettingALevel) {
  // Class internal lies between the levels used below: partner and owned may hold the model,
  // volunteer may not.
  c_->Catalog = {wire::CatalogModel{.Name = "m", .Class = "internal"}};
  {
    // The inner scope releases mu before the request is posted.
    Lock held(c_->mu);
    c_->idents.trust["n"] = "partner";
    c_->idents.nodes["n"] = wire::Descriptor{};
    c_->placement.assigned["n"] = wire::Assignment{.Model = "m"};
    c_->placement.assignedAt["n"] = clock_.Now();
    c_->books.quarantined["n"] = quarantine{.Reason = "failed two windows"};
    c_->books.clean["n"] = 7;
    c_->books.suspects["n|similarity"] = suspicion{};
    c_->books.suspects["n|likelihood"] = suspicion{};
    c_->books.audits["n|similarity"] = auditWindow{};
    // A record of another node under the same check: the clean-up must match the "n|" part of the
    // key and leave this one alone.
    c_->books.suspects["other|similarity"] = suspicion{};
  }
  // Raising keeps the assignment; the quarantine is lifted with its records.
  auto w = Post("n", "{\"trust\":\"owned\"} trailing");
  // The text after the JSON object does not make the request fail.
  EXPECT_EQ(w.status(), 204) << w.body;
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->idents.trust.at("n"), "owned");
    EXPECT_TRUE(c_->placement.assigned.contains("n"));
    EXPECT_FALSE(c_->books.quarantined.contains("n"));
    EXPECT_FALSE(c_->books.clean.contains("n"));
    EXPECT_FALSE(c_->books.suspects.contains("n|similarity"));
    EXPECT_FALSE(c_->books.suspects.contains("n|likelihood"));
    EXPECT_FALSE(c_->books.audits.contains("n|similarity"));
    EXPECT_TRUE(c_->books.suspects.contains("other|similarity"));
  }
  // Lowering below the model's class releases it, naming the level and the reason.
  testing::TempDir dir;
  // Set only now, so the first request ran without persistence and the file found below comes from
  // the lowering.
  c_->StatePath = (dir.path() / "state.json").string();
  w = Post("n", "{\"trust\":\"volunteer\"}");
  EXPECT_EQ(w.status(), 204);
  Lock held(c_->mu);
  EXPECT_FALSE(c_->placement.assigned.contains("n"));
  // A release by policy is no engine failure: raising the level again lets the model
  // back at once.
  EXPECT_FALSE(c_->placement.cooldown.contains("n|m"));
  EXPECT_TRUE(std::filesystem::exists(c_->StatePath));
  // An identity the controller has not seen yet may be given a level.
  held.unlock();
  EXPECT_EQ(Post("stranger", "{\"trust\":\"partner\"}").status(), 204);
  // Taken again before the map is read, as the handler has finished with mu by then.
  held.lock();
  EXPECT_EQ(c_->idents.trust.at("stranger"), "partner");
}

// Looks at the busy set that a replan hands to the placement function, which is where uncleared
// and quarantined nodes are filtered out.
TEST_F(ClearanceTest, ReplanKeepsModelsOffUnclearedAndQuarantinedNodes) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .CPUOK = true, .Replicas = 4, .Class = "internal"}};
  std::set<std::string> offered_busy;
  // Returning no offers keeps the replan from assigning anything, so the nodes' state stays as set
  // up. If the function were never called, the set would stay empty and the final check would
  // fail.
  c_->place = [&](const Controller::Live&, const std::set<std::string>& busy, const wire::CatalogModel&) {
    offered_busy = busy;
    return Offers{};
  };
  Lock held(c_->mu);
  for (const char* id : {"owned", "partner", "volunteer", "none", "quarantined"}) {
    c_->idents.nodes[id] = wire::Descriptor{};
    // Liveness goes by the last time a node was heard from; without this the nodes would not be
    // candidates at all.
    c_->placement.seen[id] = clock_.Now();
  }
  // "none" is left out on purpose to have no level. "quarantined" is given owned, so only its
  // quarantine can keep it off the model.
  c_->idents.trust = {{"owned", "owned"}, {"partner", "partner"}, {"volunteer", "volunteer"}, {"quarantined", "owned"}};
  c_->books.quarantined["quarantined"] = quarantine{.Reason = "x"};
  c_->replanLocked(held);
  EXPECT_EQ(offered_busy, (std::set<std::string>{"volunteer", "none", "quarantined"}));
}

}  // namespace
}  // namespace controller
