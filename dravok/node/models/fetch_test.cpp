/*
 * Runs the model fetcher against in-process fake hubs and checks both the files it leaves on disk
 * and the requests the hubs saw. A typical test puts content on the hub, may lay down a partial
 * file or script a faulty answer, and then drives Ensure to its end through EnsureDone. Ensure
 * reports a finished job's error once, so a second EnsureDone on the same fetcher is a fresh
 * attempt that meets whatever the first left in the folder. Tests that need another budget,
 * time-out or mirror table replace fetcher_ before their first download. Exact error texts are
 * compared in many places, so rewording a message in the fetcher breaks tests here.
 */
#include "dravok/node/models/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "dravok/node/models/test_util.h"

namespace node {
namespace {

using testutil::HubFixture;
using testutil::ReadAll;
using testutil::Sha256Hex;
using testutil::WriteAll;

// One model of 307207 bytes (300 * 1024 + 7) with its digest, served by the hub, and an assignment
// a_ that points at it. No test may assume the target file exists, since SetUp puts content on the
// hub and nothing in the folder.
class FetchTest : public HubFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls just the most derived SetUp, so the base one has to be called by hand, and
    // before the lines that use the hub.
    HubFixture::SetUp();
    content_ = testutil::RandomBytes(300 * 1024 + 7);
    sha_ = Sha256Hex(content_);
    hub_.Put("/m/model.gguf", content_);
    a_ = FileAssignment("m", "/m/model.gguf");
    // Must be spelled as the fetcher spells it: tests plant partial files under this name and look
    // for what a failed attempt left there.
    part_ = a_.File + ".part";
  }

  std::string content_, sha_;
  wire::Assignment a_;
  std::string part_;
};

TEST_F(FetchTest, ResumesFromThePartialFile) {
  // The first 100000 bytes are genuine, so the hub has to send only the other 207207 and the
  // joined file still matches the digest.
  WriteAll(part_, content_.substr(0, 100000));
  auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
  EXPECT_FALSE(std::filesystem::exists(part_));
  auto seen = hub_.RequestsFor("/m/model.gguf");
  ASSERT_EQ(seen.size(), 1u);
  // The range is open-ended and starts at the partial file's length: 100000 bytes cover offsets 0
  // to 99999, so the next one needed is 100000.
  EXPECT_EQ(seen[0].headers.Get("Range"), "bytes=100000-");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "ondrel-node");
  EXPECT_EQ(seen[0].status, 206);
  // The folder's record names the download once, so a clean-up can tell it from a file the
  // user put beside it.
  EXPECT_EQ(ReadAll(dir_ / std::string(kDownloadsRecord)), "model.gguf\n");
  // Both calls succeed without changing the record: the first name is already in it, and the
  // second path is not below the folder.
  EXPECT_TRUE(noteDownload(dir_, a_.File));
  EXPECT_TRUE(noteDownload(dir_, "/elsewhere/x.gguf"));
  EXPECT_EQ(ReadAll(dir_ / std::string(kDownloadsRecord)), "model.gguf\n");
  // The file can appear a moment before its job marks itself done; a later look
  // collects the finished job.
  for (int i = 0; i < 2000 && Fetcher().jobCount() != 0; ++i) {
    // With the file in place Ensure answers ready, and these further calls also drop the finished
    // job. The loop gives up after 2000 rounds of 5 ms, about 10 seconds, and the check below then
    // fails.
    ASSERT_TRUE(Fetcher().Ensure(stop_.get_token(), sha_, content_.size(), a_));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Fetcher().jobCount(), 0u);  // the job ended and was collected
}

// What the partial file holds before the attempt, how the hub answers, and the outcome.
struct PartialCase {
  const char* name;
  // Written to the ".part" file as it is. An empty string means no file is created, which is not
  // the same as an empty partial file.
  std::string partial;  // "" = none
  std::optional<fakehub::Fault> fault;
  std::string want_range;  // the Range header the hub saw
  std::string want_err;    // "" = success with the right content
};

TEST_F(FetchTest, PartialFileCases) {
  // Same length as the real content, so the size check passes and the digest alone can reject it.
  std::string wrong(content_.size(), 'x');
  // A whole partial of 307207 bytes asks for "bytes=307207-", one past the last byte, which a
  // server may answer with 416: nothing is left to send, and the check of the file decides. With
  // "tail" added the partial has 307211 bytes, more than the signed size, so it is dropped before
  // the request and no Range is sent.
  const PartialCase cases[] = {
      {"no partial: whole file", "", std::nullopt, "", ""},
      {"200 to a range restarts at byte 0", content_.substr(0, 5000), fakehub::Fault::kFullBody, "bytes=5000-", ""},
      {"416 keeps a whole partial", content_, fakehub::Fault::k416, "bytes=" + std::to_string(content_.size()) + "-", ""},
      {"416 then the digest decides", wrong, fakehub::Fault::k416, "bytes=" + std::to_string(content_.size()) + "-",
       "downloaded file has sha256 "},
      {"a partial longer than the size is deleted", content_ + "tail", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.ClearRequests();
    // Each case needs a missing target, because Ensure answers ready for a file that is present
    // and would send no request.
    std::filesystem::remove(a_.File);
    std::filesystem::remove(part_);
    if (!c.partial.empty()) WriteAll(part_, c.partial);
    // A scripted fault answers one request; later requests for the path get the stored content
    // again.
    if (c.fault) hub_.Script("/m/model.gguf", {.kind = *c.fault});
    auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
    auto seen = hub_.RequestsFor("/m/model.gguf");
    // One request per case: the restart at byte 0 uses the full body already arriving, and the 416
    // is not followed by a second try at the hub.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.Get("Range"), c.want_range);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->ready);
      EXPECT_EQ(ReadAll(a_.File), content_);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want_err)) << r.error().message();
      EXPECT_FALSE(std::filesystem::exists(part_)) << "a mismatch deletes the partial file";
    }
  }
}

// A host that serves more than the signed size is cut off as soon as it does, whether it
// starts from byte 0 or resumes a partial file, so the file never passes the size (and the
// budget checked before the transfer holds).
TEST_F(FetchTest, AHostSendingMoreThanTheSignedSizeIsStopped) {
  // The genuine content comes first, so a resumed partial joins up correctly and the length is the
  // one thing wrong: 921607 bytes served against 307207 signed.
  std::string longer = content_ + testutil::RandomBytes(600 * 1024, 9);
  hub_.Put("/m/model.gguf", longer);
  FetcherOptions o = Options();
  // The budget is 614414 bytes. A 100000-byte partial plus the signed 307207 passes the check
  // before the transfer, while the 921607 bytes on offer would break the budget if they were kept.
  o.max_disk_gib = double(2 * content_.size()) / double(1 << 30);  // the partial file counts too
  // Without a mirror the hub's own error is the job's; otherwise a second source would be tried
  // and its error reported instead.
  o.mirrors.clear();
  fetcher_ = newModelFetcher(o);
  struct Case {
    const char* name;
    std::string partial;
    std::optional<fakehub::Fault> fault;
    std::string want_range;
  } cases[] = {
      {"whole file", "", std::nullopt, ""},
      {"resumed with a range", content_.substr(0, 100000), std::nullopt, "bytes=100000-"},
      {"a range answered with the whole body", content_.substr(0, 100000), fakehub::Fault::kFullBody,
       "bytes=100000-"},
      {"a cut transfer announcing the whole length", "", fakehub::Fault::kCut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.ClearRequests();
    std::filesystem::remove(part_);
    if (!c.partial.empty()) WriteAll(part_, c.partial);
    // The cut would come 10 bytes before the end, at 921597, far beyond the signed size, so the
    // expected error is the size limit's and not that of a broken connection.
    if (c.fault) hub_.Script("/m/model.gguf", {.kind = *c.fault, .after = longer.size() - 10});
    auto r = EnsureDone(*fetcher_, sha_, content_.size(), a_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "download: the host sends more than the " + std::to_string(content_.size()) + " bytes the catalog gives");
    auto seen = hub_.RequestsFor("/m/model.gguf");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.Get("Range"), c.want_range);
    EXPECT_FALSE(std::filesystem::exists(part_)) << "what that host sent is not kept";
    EXPECT_FALSE(std::filesystem::exists(a_.File));
    EXPECT_LE(usedBytes(dir_), fetcher_->budget());
  }
}

TEST_F(FetchTest, WrongDigestDeletesThePartialAndTheNextAttemptStartsOver) {
  // A well-formed digest of another text, so the attempt downloads everything and fails at the
  // comparison, not earlier.
  std::string other = Sha256Hex("something else");
  auto r = EnsureDone(Fetcher(), other, content_.size(), a_);
  ASSERT_FALSE(r);
  // The message shortens each digest to its first 16 hex digits and an ellipsis.
  EXPECT_EQ(r.error().message(), "downloaded file has sha256 " + sha_.substr(0, 16) + "\u2026, the catalog says " +
                                     other.substr(0, 16) + "\u2026");
  EXPECT_FALSE(std::filesystem::exists(part_));
  EXPECT_FALSE(std::filesystem::exists(a_.File));

  // A wrong size is caught before the digest.
  r = EnsureDone(Fetcher(), sha_, content_.size() + 1, a_);
  ASSERT_FALSE(r);
  // The right digest is given here, so the one byte added to the size is what makes the attempt
  // fail.
  EXPECT_EQ(r.error().message(), "downloaded " + std::to_string(content_.size()) + " bytes, the catalog says " +
                                     std::to_string(content_.size() + 1));

  r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  auto seen = hub_.RequestsFor("/m/model.gguf");
  ASSERT_EQ(seen.size(), 3u);
  // An empty Range on each of the three requests shows that both failures removed the partial
  // file. Had the rejected bytes stayed, the next attempt would have resumed from them and failed
  // again.
  for (const auto& s : seen) EXPECT_EQ(s.headers.Get("Range"), "");
  EXPECT_EQ(ReadAll(a_.File), content_);
}

TEST_F(FetchTest, UpperCaseDigestMatches) {
  std::string upper = sha_;
  // The cast matters because toupper is undefined for negative values other than EOF, and a plain
  // char may be negative.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = EnsureDone(Fetcher(), upper, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
}

TEST_F(FetchTest, FailingHubAddressIsTriedOnceAtTheMirror) {
  // The query is there to prove that it reaches the mirror along with the path.
  a_.URL = HubURL("/m/model.gguf?download=true&rev=main");
  hub_.Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 503, .body = "busy"});
  mirror_.Put("/m/model.gguf", content_);
  auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
  auto at_mirror = mirror_.Requests();
  ASSERT_EQ(at_mirror.size(), 1u);
  EXPECT_EQ(at_mirror[0].target, "/m/model.gguf?download=true&rev=main");
  EXPECT_EQ(hub_.Requests().size(), 1u);

  // Both failing: the mirror's error is the job's, and there is no third try.
  std::filesystem::remove(a_.File);
  hub_.ClearRequests();
  mirror_.ClearRequests();
  // The two hosts fail with different codes, so the 404 expected below can only be the mirror's.
  hub_.Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 503});
  mirror_.Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 404});
  r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download: 404 Not Found");
  EXPECT_EQ(hub_.Requests().size(), 1u);
  EXPECT_EQ(mirror_.Requests().size(), 1u);
}

TEST_F(FetchTest, RedirectsAreFollowedOverHTTPSOnly) {
  // The hub sends the file to a storage host, as public hubs do; the range goes along.
  fakehub::FakeHub storage(ca_, {"127.0.0.1"});
  storage.Put("/blob/123", content_);
  WriteAll(part_, content_.substr(0, 1000));
  // The location carries its own query, which has to arrive at the storage host unchanged.
  hub_.Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 302,
                                .location = storage.URL() + "/blob/123?sig=x"});
  auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
  auto seen = storage.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/blob/123?sig=x");
  // The partial file's 1000 bytes still count after the redirect; if the range were lost on the
  // way, the transfer would begin again at byte 0.
  EXPECT_EQ(seen[0].headers.Get("Range"), "bytes=1000-");

  // A redirect to plain http is refused, at the hub and then at the mirror.
  std::filesystem::remove(a_.File);
  // Both hosts redirect, since a failure at the hub alone would move the job on to the mirror and
  // hide the hub's error.
  for (auto* h : {&hub_, &mirror_})
    h->Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 301, .location = "http://127.0.0.1:1/x"});
  r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_FALSE(r);
  // The error names the redirect's target, not the assignment's address, so the https rule is
  // applied to each hop as well as to the first address.
  EXPECT_EQ(r.error().message(), "model URL \"http://127.0.0.1:1/x\" is not https");
}

TEST_F(FetchTest, OtherHostsHaveNoSecondSource) {
  // This host has no entry in the mirror table, so its error goes straight to the job.
  fakehub::FakeHub other(ca_, {"127.0.0.1"});
  other.Script("/m/model.gguf", {.kind = fakehub::Fault::kStatus, .status = 502});
  a_.URL = other.URL() + "/m/model.gguf";
  auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download: 502 Bad Gateway");
  EXPECT_EQ(other.Requests().size(), 1u);
  EXPECT_TRUE(mirror_.Requests().empty());
}

TEST_F(FetchTest, StalledTransferFailsAndALaterAttemptResumes) {
  FetcherOptions o = Options();
  // Shortened so that the test waits about a second for the stall to be noticed.
  o.client.low_speed_time = std::chrono::seconds(1);  // the node uses 60 s
  o.mirrors.clear();
  fetcher_ = newModelFetcher(o);
  // The hub goes quiet after 1000 bytes without closing the connection, so the low-speed limit has
  // to end the transfer.
  hub_.Script("/m/model.gguf", {.kind = fakehub::Fault::kStall, .after = 1000});
  auto r = EnsureDone(*fetcher_, sha_, content_.size(), a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download stalled");
  ASSERT_TRUE(std::filesystem::exists(part_));
  EXPECT_EQ(ReadAll(part_), content_.substr(0, 1000)) << "what arrived stays for the next attempt";

  r = EnsureDone(*fetcher_, sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
  auto seen = hub_.RequestsFor("/m/model.gguf");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.Get("Range"), "bytes=1000-");
}

TEST_F(FetchTest, CutConnectionKeepsWhatArrived) {
  // Unlike a stall, the connection ends early here. The test asks for a failure without fixing its
  // text, and for exactly the 40000 bytes sent to stay, so that the second attempt can complete
  // them.
  hub_.Script("/m/model.gguf", {.kind = fakehub::Fault::kCut, .after = 40000});
  auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadAll(part_), content_.substr(0, 40000));
  r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
}

TEST_F(FetchTest, UnverifiableModelsAreNeverFetched) {
  testca::TestCA other;
  // Digest and size are the true ones and just the signing authority is foreign, so the rejection
  // can come from nothing but the signature check.
  auto foreign = artifact::Sign({"m", sha_, static_cast<int64_t>(content_.size())}, other.CA());
  ASSERT_TRUE(foreign);
  // Each says its own cause (a plain-mode node has a manifest but nothing to check it with).
  struct Case {
    const char* name;
    std::optional<artifact::Signed> manifest;
    std::string ca_pem;
    std::string want_prefix;
  } cases[] = {
      {"no manifest", std::nullopt, ca_.AnchorPEM(),
       "the catalog entry carries no signed manifest for this model: not downloading an unverifiable file"},
      // In plain mode the controller sends no manifest at all: the cause is still the
      // missing authority, not the catalog.
      {"plain mode", std::nullopt, "",
       "this node has no certificate authority to check the model's signed manifest with (plain mode): not "
       "downloading an unverifiable file"},
      {"no certificate authority", SignManifest("m", content_), "",
       "this node has no certificate authority to check the model's signed manifest with (plain mode): not "
       "downloading an unverifiable file"},
      {"manifest of another authority", *foreign, ca_.AnchorPEM(), "the model's manifest does not verify: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.Manifest = c.manifest;
    auto [sha, size] = catalogSums(c.ca_pem, a_);
    EXPECT_EQ(sha, "");
    EXPECT_EQ(size, 0);
    auto sums = verifiedSums(c.ca_pem, a_);
    EXPECT_EQ(sums.sha256, "");
    // This call starts the job and hands it the reason. Missing digests are reported through the
    // job, so the first answer is "not ready" and not an error.
    auto first = Fetcher().Ensure(stop_.get_token(), sums.sha256, sums.size, a_, sums.why);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->ready);
    // No reason is passed this time, yet the message must still carry the specific one: the job
    // keeps the reason it was started with.
    auto r = EnsureDone(Fetcher(), sums.sha256, sums.size, a_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": not downloading an unverifiable file")) << r.error().message();
  }
  // A caller that gives no reason gets the general one.
  auto r = EnsureDone(Fetcher(), "", 0, a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the catalog gives no sha256 for this model: not downloading an unverifiable file");
  // Covers all the cases above: without a digest the job ends before it contacts the hub.
  EXPECT_TRUE(hub_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(part_));

  // A verified manifest gives its own digest and size, never the catalog entry's.
  a_.Manifest = SignManifest("m", content_);
  auto [sha, size] = catalogSums(ca_.AnchorPEM(), a_);
  EXPECT_EQ(sha, sha_);
  EXPECT_EQ(size, static_cast<int64_t>(content_.size()));
  // An empty reason goes with a usable digest; callers can pass it on to Ensure as it is.
  EXPECT_EQ(verifiedSums(ca_.AnchorPEM(), a_).why, "");
}

// A wrong file set aside never stands in the way of the right one: on a budget that holds
// the model once, the right file is fetched after each of two wrong ones, which leave one
// copy between them; the message tells the file as the folder's, not as a download.
TEST_F(FetchTest, ASetAsideCopyNeverBlocksTheRightFile) {
  FetcherOptions o = Options();
  // Room for 308207 bytes. A set-aside copy of 307207 plus the model again would need 614414, so
  // the download fits only because usedBytes skips files with the ".mismatch" suffix.
  o.max_disk_gib = double(content_.size() + 1000) / double(1 << 30);
  fetcher_ = newModelFetcher(o);
  std::vector<std::string> lines;
  // The reason for setting a file aside is not returned by setAsideIfWrong, which answers true or
  // false, so the test reads it from the log.
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) { lines.emplace_back(line); });
  // The first wrong file has the right length and fails on the digest, the second has 5 bytes and
  // fails on the size, so both kinds of message get logged. In the second round the write replaces
  // the good file fetched in the first.
  for (const std::string& wrong : {std::string(content_.size(), 'x'), std::string("short")}) {
    SCOPED_TRACE(wrong.size());
    WriteAll(a_.File, wrong);
    auto aside = fetcher_->setAsideIfWrong(sha_, content_.size(), a_);
    ASSERT_TRUE(aside && *aside);
    auto r = EnsureDone(*fetcher_, sha_, content_.size(), a_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadAll(a_.File), content_);
    // In the second round this holds "short", so the newer wrong file has taken the place of the
    // older one.
    EXPECT_EQ(ReadAll(a_.File + ".mismatch"), wrong);
  }
  // The lambda holds a reference to the local vector, so the sink comes off once the logged lines
  // are in.
  base::log::SetSink(base::log::Format::kText, nullptr);
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().string().ends_with(".mismatch")) ++copies;
  EXPECT_EQ(copies, 1u);
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  EXPECT_NE(joined.find("file in the model folder has sha256"), std::string::npos) << joined;
  EXPECT_NE(joined.find("file in the model folder has 5 bytes"), std::string::npos) << joined;
  // The right downloads log no mismatch, so a "downloaded" text here would mean that the folder's
  // file was checked under the default origin.
  EXPECT_EQ(joined.find("downloaded file"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("downloaded 5 bytes"), std::string::npos) << joined;
}

TEST(FetchBudget, SizesUnderAGiBInMiB) {
  EXPECT_EQ(budgetError("tiny-dl", 12 << 20, 512 << 20), "model tiny-dl (12.0 MiB) does not fit in this node's 512.0 MiB model budget");
  // One byte below a GiB still counts as MiB and rounds to 1024.0, so the unit is chosen from the
  // byte count before rounding.
  EXPECT_EQ(budgetError("m", int64_t{3} << 30, (int64_t{1} << 30) - 1),
            "model m (3.0 GiB) does not fit in this node's 1024.0 MiB model budget");
  // Exactly 1 GiB already uses the larger unit, and 5 << 29 bytes are 2.5 GiB.
  EXPECT_EQ(budgetError("m", int64_t{1} << 30, int64_t{5} << 29), "model m (1.0 GiB) does not fit in this node's 2.5 GiB model budget");
}

// A wrong file already in the model folder is moved aside and the right one fetched; a
// right one, or one that cannot be fetched again, stays.
TEST_F(FetchTest, AWrongFileInTheFolderIsSetAsideAndFetchedAgain) {
  struct Case {
    const char* name;
    std::string present;
    bool no_address;
    bool want_aside;
  } cases[] = {
      {"same size, other bytes", std::string(content_.size(), 'x'), false, true},
      {"another size", "short", false, true},
      {"the right file", content_, false, false},
      {"no address to fetch it from", "short", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.ClearRequests();
    // Clears the copy left by the case before, or the check that nothing was set aside could fail
    // on an old file.
    std::filesystem::remove(a_.File + ".mismatch");
    wire::Assignment a = a_;
    if (c.no_address) a.URL.clear();
    WriteAll(a.File, c.present);
    // Ensure answers ready even for the wrong files, since it looks at presence and not at
    // content. A caller has to run setAsideIfWrong to find a bad file, and then Ensure again to
    // replace it.
    auto ready = Fetcher().Ensure(stop_.get_token(), sha_, content_.size(), a);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->ready) << "a present file is the weights check's to judge";
    auto aside = Fetcher().setAsideIfWrong(sha_, content_.size(), a);
    ASSERT_TRUE(aside) << aside.error().message();
    // With no address the wrong file stays and the answer is false: moving it away would leave the
    // node with nothing to put in its place.
    EXPECT_EQ(*aside, c.want_aside);
    if (!c.want_aside) {
      EXPECT_EQ(ReadAll(a.File), c.present);
      EXPECT_FALSE(std::filesystem::exists(a.File + ".mismatch"));
      continue;
    }
    EXPECT_EQ(ReadAll(a.File + ".mismatch"), c.present) << "the operator's file is kept aside";
    auto r = EnsureDone(Fetcher(), sha_, content_.size(), a);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadAll(a.File), content_);
    // The Ensure before the check sent nothing, so the one request belongs to the fetch after the
    // move.
    EXPECT_EQ(hub_.RequestsFor("/m/model.gguf").size(), 1u);
  }
}

// Sparse files of the given apparent size.
void Sparse(const std::filesystem::path& p, int64_t size) {
  // ftruncate sets the length without writing data, so on file systems with sparse files these
  // multi-GiB files take up next to no space while reporting their full size.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ASSERT macros return from the function they stand in, which must therefore return void; a
  // failure here leaves Sparse but does not stop the calling test.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST_F(FetchTest, DiskBudgetCountsPartialFiles) {
  // 64-bit on purpose: 10 * kGiB is beyond the range of a 32-bit int.
  constexpr int64_t kGiB = int64_t{1} << 30;
  FetcherOptions o = Options();
  o.max_disk_gib = 10;
  fetcher_ = newModelFetcher(o);
  EXPECT_EQ(fetcher_->budget(), 10 * kGiB);
  std::filesystem::create_directories(dir_ / "old");
  Sparse(dir_ / "old" / "other.gguf", 4 * kGiB);
  Sparse(dir_ / "old.gguf", 2 * kGiB);
  Sparse(part_, 1 * kGiB);  // an earlier attempt of this very model
  // 4 + 2 + 1 GiB: the file in the subfolder and the partial file are both counted.
  EXPECT_EQ(usedBytes(dir_), 7 * kGiB);
  // 7 GiB used plus 4 for the model is 11, over the budget of 10. The 1 GiB already fetched is not
  // taken off the model's size; if it were, the sum would be exactly 10 and fit.
  auto r = EnsureDone(*fetcher_, sha_, 4 * kGiB, a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model m (4.0 GiB) does not fit in this node's 10.0 GiB model budget");
  EXPECT_TRUE(hub_.Requests().empty());

  // 3 GiB more fits exactly: the download starts (and fails on the size, which is fake).
  std::filesystem::remove(part_);
  // Now 4 + 3 GiB are used and the model asks for 3 more, exactly 10, so a sum equal to the budget
  // is accepted.
  Sparse(dir_ / "old.gguf", 3 * kGiB);
  r = EnsureDone(*fetcher_, sha_, 3 * kGiB, a_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("downloaded ")) << r.error().message();
  EXPECT_EQ(hub_.Requests().size(), 1u);
}

TEST_F(FetchTest, AddressesMustBeHTTPS) {
  // Created without a certificate authority, this hub speaks plain http.
  fakehub::FakeHub plain;
  plain.Put("/m/model.gguf", content_);
  a_.URL = plain.URL() + "/m/model.gguf";
  auto r = EnsureDone(Fetcher(), sha_, content_.size(), a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model URL \"" + a_.URL + "\" is not https");
  // The address is refused before any connection is made.
  EXPECT_TRUE(plain.Requests().empty());

  FetcherOptions o = Options();
  o.allowTCP = true;
  fetcher_ = newModelFetcher(o);
  r = EnsureDone(*fetcher_, sha_, content_.size(), a_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(a_.File), content_);
}

TEST_F(FetchTest, ReadyWithoutDownloading) {
  // This text does not match sha_, so a ready answer for it shows that Ensure did not hash the
  // file.
  WriteAll(dir_ / "present.gguf", "whatever is there is checked before the engine uses it");
  struct Case {
    const char* name;
    wire::Assignment a;
  } cases[] = {
      {"no file", wire::Assignment{.Model = "m", .URL = a_.URL}},
      {"comfyui", wire::Assignment{.Model = "m", .File = a_.File, .URL = a_.URL, .Kind = "comfyui"}},
      {"file present", wire::Assignment{.Model = "m", .File = (dir_ / "present.gguf").string(), .URL = a_.URL}},
      {"no address", wire::Assignment{.Model = "m", .File = a_.File}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves out one thing a download needs or, for "comfyui", names a kind this path
    // does not fetch. Ready here means there is nothing to download, not that a file exists: the
    // last case has none.
    auto r = Fetcher().Ensure(stop_.get_token(), sha_, content_.size(), c.a);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ready);
  }
  // A fetcher without a folder downloads nothing either.
  FetcherOptions o = Options();
  o.dir.clear();
  auto none = newModelFetcher(o);
  auto r = none->Ensure(stop_.get_token(), sha_, content_.size(), a_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);
  EXPECT_TRUE(hub_.Requests().empty());
}

TEST_F(FetchTest, ProgressWhileRunningAndOneJobPerFile) {
  std::string big = testutil::RandomBytes(3 << 20, 7);
  hub_.Put("/m/big.gguf", big);
  // Stalling at half, 1572864 of 3145728 bytes, keeps the job running while it is polled and caps
  // the progress at 50%.
  hub_.Script("/m/big.gguf", {.kind = fakehub::Fault::kStall, .after = (3 << 20) / 2});
  wire::Assignment a = FileAssignment("big", "/m/big.gguf", "big.gguf");
  // Two assignments of the same file share the download.
  wire::Assignment b = a;
  // The model name differs and the file does not, so the shared job must be found by file.
  b.Model = "big-copy";
  std::string progress;
  for (int i = 0; i < 4000 && progress.empty(); ++i) {
    auto r = Fetcher().Ensure(stop_.get_token(), Sha256Hex(big), big.size(), a);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ready);
    auto rb = Fetcher().Ensure(stop_.get_token(), Sha256Hex(big), big.size(), b);
    ASSERT_TRUE(rb);
    // Both "0%" and an empty text keep the loop going; it ends at the first real progress, or
    // after 4000 rounds of 5 ms.
    if (r->progress != "0%") progress = r->progress;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(progress.ends_with("%")) << progress;
  // stoi stops at the "%" sign, so the text needs no trimming.
  int pct = std::stoi(progress);
  EXPECT_GT(pct, 0);
  EXPECT_LE(pct, 50);
  EXPECT_EQ(Fetcher().jobCount(), 1u);
  EXPECT_EQ(hub_.RequestsFor("/m/big.gguf").size(), 1u);
  // Cancelling the context ends the job; what arrived stays in the partial file.
  stop_.request_stop();
  // The stopped job's error is collected like any other failure. The partial file must then hold
  // the whole first half, ready for a later resume.
  auto r = EnsureDone(Fetcher(), Sha256Hex(big), big.size(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadAll(a.File + ".part"), big.substr(0, (3 << 20) / 2));
}

TEST(Sources, MirrorKeepsPathAndQuery) {
  FetcherOptions o;
  // The base ends in "/" and has a path of its own: the slash must not be doubled in the result,
  // and "/base" must stay in front of the original path.
  o.mirrors = {{"hub.example", "https://mirror.example/base/"}};
  auto f = newModelFetcher(o);
  EXPECT_EQ(f->sources("https://hub.example/org/m/resolve/main/x.gguf?download=1"),
            (std::vector<std::string>{"https://hub.example/org/m/resolve/main/x.gguf?download=1",
                                      "https://mirror.example/base/org/m/resolve/main/x.gguf?download=1"}));
  EXPECT_EQ(f->sources("https://other.example/x.gguf"), (std::vector<std::string>{"https://other.example/x.gguf"}));
  // The built-in table names the public hub.
  EXPECT_EQ(DefaultMirrors().size(), 1u);
}

}  // namespace
}  // namespace node
