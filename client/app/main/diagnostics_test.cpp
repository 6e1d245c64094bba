/*
 * Checks the redaction, the log tail, the report and the clearing of the data folder, first by
 * direct calls and then through the routes of a running server. The direct tests compare whole
 * output strings, so a change of wording, order or line breaks shows up here. The uninstall tests
 * share one prepared data folder and differ in the confirmation word and the delete_data flag; the
 * effects they watch are the count of sharing stops, the autostart entry, the stored key, the
 * files left and the quit token. Files are made in scratch folders, and what must survive lies
 * beside what must go.
 */
#include "client/app/main/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/strings.h"

#include "testing/kit/velmor_server.h"
#include "dravok/wire/keys.h"
#include "dravok/wire/tables.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testkit::RawResponse;
using testkit::ServerFixture;

TEST(Diagnostics, RedactionTable) {
  // The secrets are built from the wire prefixes, so the rows follow a change of prefix; the
  // lengths after the prefix are 64, 32, 32 and 48 characters.
  const std::string key = std::string(wire::kAPIKeyPrefix) + std::string(64, 'a');
  const std::string rc = std::string(wire::kRecoveryCodePrefix) + "0123456789abcdef0123456789abcdef";
  const std::string inv = std::string(wire::kInviteCodePrefix) + "0123456789abcdef0123456789abcdef";
  const std::string jt = std::string(wire::kJoinTokenPrefix) + std::string(48, 'f');
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"key " + key + " end", "key [已隐去] end"},
      {"code " + rc, "code [已隐去]"},
      {"short code " + std::string(wire::kRecoveryCodePrefix) + "12345", "short code " +
                                                                          std::string(wire::kRecoveryCodePrefix) +
                                                                          "12345"},
      {"invite " + inv, "invite [已隐去]"},
      {"-join-token " + jt, "-join-token [已隐去]"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: [已隐去]"},
      {"auth BASIC dXNlcjpwdw==", "auth [已隐去]"},
      {"jwt eyJhbGciOi.eyJzdWIiOi.sig_nat-ure tail", "jwt [已隐去] tail"},
      {"url ?token=s3cr3t&x=1 and password=hunter2 and API_KEY=zz", "url ?[已隐去]&x=1 and [已隐去] and API_KEY=zz"},
      {"Secret=\"quoted\"", "Secret=\"quoted\""},
      {"page http://127.0.0.1:18650/ bind 0.0.0.0 lan 192.168.1.20:80 pub 8.8.8.8",
       "page http://127.0.0.1:18650/ bind 0.0.0.0 lan [已隐去]:80 pub [已隐去]"},
      {"v6 fe80::1 is short, 2001:db8:0:0:1:2:3:4 and FE80:0:0:0:1 are not", "v6 fe80::1 is short, [已隐去] and [已隐去] are not"},
      {"time 12:34:56 stays", "time 12:34:56 stays"},
      {"home /home/ann/models/x.gguf and C:\\Users\\ann\\x", "home ~/models/x.gguf and C:\\Users\\ann\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in, {"/home/ann"}), c.out) << c.in;
  // A folder written with backslashes matches also in its slash form.
  EXPECT_EQ(redact("a C:\\Users\\ann\\x b C:/Users/ann/y", {"C:\\Users\\ann"}), "a ~\\x b ~/y");
  // An empty folder entry must be passed over: an empty search string matches at each position and
  // would put "~" all over the text.
  EXPECT_EQ(redact("nothing here", {"", "/nowhere"}), "nothing here");
}

TEST(Diagnostics, FileTailKeepsWholeLines) {
  testkit::Scratch tmp;
  fs::path p = tmp.path() / "big.log";
  {
    // The inner block closes the stream, so the whole file is on disk before its size is taken and
    // its tail read.
    std::ofstream o(p);
    for (int i = 0; i < 5000; ++i) o << "line " << i << " " << std::string(20, 'x') << "\r\n";
  }
  // Without this the file could fit into the byte limit and the test would no longer read from the
  // middle of a file.
  ASSERT_GT(fs::file_size(p), 65536u);
  std::string t = fileTail(p, 65536, 40);
  auto lines = base::Split(t, '\n');
  ASSERT_EQ(lines.size(), 40u);
  // The split is at line feeds, so inner lines keep their carriage return; the last line has lost
  // its own with the trailing line breaks.
  EXPECT_EQ(lines.front(), "line 4960 " + std::string(20, 'x') + "\r");
  EXPECT_EQ(lines.back(), "line 4999 " + std::string(20, 'x'));

  // A stretch with no line feed is one cut line: nothing of it is shown.
  fs::path one = tmp.path() / "one.log";
  // The temporary stream closes at the end of the statement, before the read. Of 70000 bytes the
  // tail starts at byte 4464, inside the only line.
  std::ofstream(one) << std::string(70000, 'y');
  EXPECT_EQ(fileTail(one, 65536, 40), "");
  // A short file is read from its start; a missing file is empty.
  fs::path small = tmp.path() / "small.log";
  std::ofstream(small) << "a\nb\n\n";
  EXPECT_EQ(fileTail(small, 65536, 40), "a\nb");
  // Trailing line breaks go before lines are counted; otherwise the one line allowed would be an
  // empty one.
  EXPECT_EQ(fileTail(small, 65536, 1), "b");
  EXPECT_EQ(fileTail(tmp.path() / "absent", 65536, 40), "");
  // The last three bytes are "b\n\n". The part up to the first line feed is dropped as a cut line,
  // although b is whole here, and the second line feed remains: TailBytes does not strip trailing
  // breaks as fileTail does.
  EXPECT_EQ(TailBytes(small, 3), "\n");
}

TEST(Diagnostics, Report) {
  ReportInput in;
  // 1700000000 is 22:13:20 UTC on 14 November 2023; with the offset of 8 hours the report shows
  // 06:13:20 on the 15th.
  in.now = base::Time::FromUnix(1700000000).In(8 * 3600);
  in.version = "0.3.5";
  in.config.gateway = "https://gw.example:8443";
  in.config.account = "ann";
  in.signed_in = true;
  in.config.consent = Consent{.version = 2};
  in.share = ShareStatus{.state = "error", .detail = "节点停了", .engine = "cuda", .restarts = 2};
  // The first card's 23.6 is rounded to 24 GB in the report; the second has no memory size set,
  // and its line leaves the size out.
  in.gpus = {GPU{.name = "RTX 4090", .vendor = "nvidia", .vram_gib = 23.6}, GPU{.name = "Arc", .vendor = "intel"}};
  in.autostart = true;
  testkit::Scratch tmp;
  in.dir = tmp.path();
  // The log line carries an address and the folder's own path, which shows that log text is
  // redacted too. No client.log is written, so that section says there is none.
  std::ofstream(tmp.path() / "node.log") << "joined 10.0.0.8 from " << tmp.path().string() << "/x\n";
  in.folders = {tmp.path().string()};
  // The system line names linux/amd64, so this text holds for a build on that platform alone.
  std::string want =
      "汐桥 Velmor 诊断信息\n生成时间：2023-11-15T06:13:20+08:00\n\n"
      "版本：0.3.5\n系统：linux/amd64\n"
      "平台：gw.example:8443\n账户：ann\n"
      "同意书：版本 2，已同意当前版本\n"
      "共享状态：error，引擎 cuda，重启 2 次\n说明：节点停了\n"
      "GPU：RTX 4090（nvidia，24 GB）\nGPU：Arc（intel）\n"
      "开机自启：true\u3000自动更新：true\n"
      "\n--- 客户端日志（最后 40 行） ---\n（没有）\n"
      "\n--- 节点日志（最后 40 行） ---\njoined [已隐去] from ~/x\n";
  EXPECT_EQ(BuildReport(in), want);

  // The account name stays in the configuration, yet the report says not signed in: the flag
  // decides. With the consent gone the version shown is still 2, so it is the current version and
  // not the stored one. A gateway that is no URL is printed as it stands.
  in.signed_in = false;
  in.config.consent.reset();
  in.config.gateway = "not a url";
  in.config.auto_update_off = true;
  std::string r = BuildReport(in);
  EXPECT_NE(r.find("平台：not a url\n账户：未登录\n同意书：版本 2，没有同意当前版本\n"), std::string::npos) << r;
  EXPECT_NE(r.find("自动更新：false"), std::string::npos);
}

TEST(Diagnostics, AutostartRouteAndReportRoute) {
  ServerFixture f;
  f.Start();
  fs::path entry = f.tmp.path() / "autostart" / "Velmor.desktop";
  RawResponse r = f.Page("POST", "/api/autostart", R"({"on":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"autostart\":true}\n");
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=/opt/velmor/velmor -no-browser\n"), std::string::npos) << text;
  // The state route must agree with the switch just made, since the page learns the setting from
  // there.
  EXPECT_TRUE(f.Page("GET", "/api/state").body.find("\"autostart\":true") != std::string::npos);

  for (int i = 0; i < 2; ++i) {  // switching off twice: the second finds nothing to do
    r = f.Page("POST", "/api/autostart", R"({"on":false})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"autostart\":false}\n");
    EXPECT_FALSE(fs::exists(entry));
  }

  // A folder that cannot be made is an error the page shows.
  std::ofstream(f.tmp.path() / "blocker") << "x";
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root, whom permission bits would not stop.
  f.srv->autostart.dir = f.tmp.path() / "blocker" / "autostart";
  r = f.Page("POST", "/api/autostart", R"({"on":true})");
  EXPECT_EQ(r.status, 500);
  // Only the start is compared, because the rest of the message depends on the error met.
  EXPECT_TRUE(r.body.starts_with("{\"error\":{\"message\":\"add autostart entry: ")) << r.body;

  r = f.Page("GET", "/api/diagnostics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("汐桥 Velmor 诊断信息\n")) << r.body;
}

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.Start();
    // The key is stored after the start, so the tests can tell whether an uninstall forgot it.
    ASSERT_TRUE(f.store->SetKey("ondr-k-account"));
    std::ofstream(f.tmp.path() / "client.log") << "log\n";
    // The name is none of the client's own, so this file must outlive the clearing.
    std::ofstream(f.tmp.path() / "keep.txt") << "mine\n";
    // Files of the local engine, the local API, presets, the endpoint list and per-GPU
    // nodes, and a save cut short.
    for (const char* name : {"local-engine.log", "local-hashes.json", "local-api.token", "presets.json", "local-speed.json",
                             "endpoints.json", "asr-engine.log", "node-gpu1.key", "node-gpu1.log", "join-gpu1.token",
                             ".config.json.tmp-12-1-x"})
      std::ofstream(f.tmp.path() / name) << "x";
    // A folder with content below it needs a recursive removal; removing an empty directory would
    // not do.
    fs::create_directories(f.tmp.path() / "downloads" / "part");
    std::ofstream(f.tmp.path() / "downloads" / "part" / "f") << "x";
    fs::create_directories(outside.path() / "models");
    std::ofstream(outside.path() / "models" / "big.gguf") << "weights";
    // models is itself a link here. The clearing must take the link and leave the weights behind
    // it.
    fs::create_symlink(outside.path() / "models", f.tmp.path() / "models");
    ASSERT_TRUE(f.srv->autostart.Enable());
  }
  ServerFixture f;
  testkit::Scratch outside;
};

TEST_F(UninstallTest, WrongWordChangesNothing) {
  // The word must be 清除 exactly. The request asks for deletion as well, so a check made too late
  // would leave a trace in one of the expectations below.
  RawResponse r = f.Page("POST", "/api/uninstall", R"({"confirm":"clear","delete_data":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"type 清除 to confirm\"}}\n");
  EXPECT_EQ(f.sharing->stops, 0);
  EXPECT_TRUE(f.srv->autostart.Enabled());
  EXPECT_EQ(f.store->Key(), "ondr-k-account");
  EXPECT_FALSE(f.srv->QuitToken().stop_requested());
}

TEST_F(UninstallTest, KeepingDataStopsSharingAndAutostartOnly) {
  RawResponse r = f.Page("POST", "/api/uninstall", R"({"confirm":"清除","delete_data":false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"autostart_removed\":true}\n");
  EXPECT_EQ(f.sharing->stops, 1);
  EXPECT_FALSE(f.srv->autostart.Enabled());
  // Without delete_data the key and the logs stay and the client goes on running.
  EXPECT_EQ(f.store->Key(), "ondr-k-account");
  EXPECT_TRUE(fs::exists(f.tmp.path() / "client.log"));
  EXPECT_FALSE(f.srv->QuitToken().stop_requested());
}

TEST_F(UninstallTest, DeletingDataRemovesOwnFilesNotWhatLinksPointTo) {
  RawResponse r = f.Page("POST", "/api/uninstall", R"({"confirm":"清除","delete_data":true})");
  EXPECT_EQ(r.status, 200);
  // Compared as text, so the order of the names counts too. The linked models folder appears as
  // one name with nothing below it, and an empty failure list is written as null.
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"autostart_removed\":true,\"removed\":[\"client.log\",\"downloads\",\"models\","
            "\"asr-engine.log\",\"local-engine.log\",\"local-hashes.json\",\"local-api.token\",\"presets.json\","
            "\"local-speed.json\",\"endpoints.json\",\".config.json.tmp-12-1-x\",\"join-gpu1.token\",\"node-gpu1.key\","
            "\"node-gpu1.log\"],\"failed\":null}\n");
  EXPECT_EQ(f.sharing->stops, 1);
  EXPECT_EQ(f.store->Key(), "");  // forgotten before the folder is cleared
  EXPECT_FALSE(fs::exists(f.tmp.path() / "api.key"));
  EXPECT_FALSE(fs::exists(f.tmp.path() / "downloads"));
  // symlink_status looks at the link itself; a plain exists would follow it and also say no for a
  // link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.tmp.path() / "models")));
  EXPECT_TRUE(fs::exists(outside.path() / "models" / "big.gguf"));
  EXPECT_TRUE(fs::exists(f.tmp.path() / "keep.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.tmp.path()))
    if (e.path().filename() != "autostart") left.push_back(e.path().filename().string());  // the fixture's own
  // Comparing the whole remainder catches a leftover that the separate checks do not name.
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  // The client quits after its data is deleted, unlike in the two cases above.
  EXPECT_TRUE(f.srv->QuitToken().stop_requested());
}

// Clearing the data folder takes the models the client downloaded (the node's record of
// them, partial downloads and bundle folders included) and keeps the files the user put
// into models/, as the installer's removal does; an empty models/ goes too.
TEST(Diagnostics, ClearingKeepsTheUsersOwnModels) {
  testkit::Scratch tmp;
  const fs::path models = tmp.path() / "models";
  fs::create_directories(models / "bundle" / "part");
  fs::create_directories(models / "sub");
  for (const char* name : {"mine.gguf", "dl.gguf", "dl2.gguf.part", "bundle/part/a.bin", "sub/other.gguf",
                           "dl.gguf.json"})
    std::ofstream(models / name) << "x";
  // The record names the downloads; a line that leaves the folder is passed over.
  std::ofstream(models / ".downloads") << "dl.gguf\ndl2.gguf\nbundle\n../api.key\nsub/other.gguf\n\n";
  // It is removed as one of the client's own files, not through the "../api.key" line of the
  // record, and so is listed once, without a models/ prefix.
  std::ofstream(tmp.path() / "api.key") << "k";
  Cleared c = clearFolder(tmp.path());
  // The record says dl2.gguf but only its .part file exists, and that goes under its real name.
  // bundle goes with its subfolders. sub/other.gguf is recorded too, yet a name with a folder in
  // it is not followed. "models" is missing here because files remain in it.
  EXPECT_EQ(c.removed, (std::vector<std::string>{"api.key", "models/dl.gguf", "models/dl2.gguf.part", "models/bundle"}));
  EXPECT_TRUE(c.failed.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(models))
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), models).string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  // The record file is gone as well, though the removed list does not mention it.
  EXPECT_EQ(left, (std::vector<std::string>{"dl.gguf.json", "mine.gguf", "sub/other.gguf"}));

  // Nothing of the user's: the folder goes with the downloads.
  testkit::Scratch only;
  fs::create_directories(only.path() / "models");
  std::ofstream(only.path() / "models" / "dl.gguf") << "x";
  std::ofstream(only.path() / "models" / ".downloads") << "dl.gguf\n";
  Cleared d = clearFolder(only.path());
  EXPECT_EQ(d.removed, (std::vector<std::string>{"models/dl.gguf", "models"}));
  EXPECT_FALSE(fs::exists(only.path() / "models"));
}

TEST(Diagnostics, UninstallRefusesAFolderThatIsNotItsOwn) {
  testkit::Scratch tmp;
  auto store = std::move(*OpenStore(tmp.path(), "https://gateway.example"));
  // An empty path and the file system root are the two values that must not be taken for a data
  // folder.
  for (std::string dir : {"", "/"}) {
    auto sharing = std::make_shared<testkit::FakeSharing>(dir);
    Server srv(*store, std::make_shared<testkit::FakeTarget>(*store, ""), sharing, "0.3.5");
    // With no folders reported here, the refusal cannot come from this list.
    srv.own_folders = [] { return std::vector<std::string>{}; };
    net::Service svc = srv.Handler("0");
    net::Server http(net::ServerOptions{}, svc);
    // Port 0 lets the system choose a free port; the number is read after the last colon of the
    // bound address.
    auto bound = http.ListenTCP("127.0.0.1:0");
    int port = std::stoi(bound->substr(bound->rfind(':') + 1));
    std::string host = "127.0.0.1:" + std::to_string(port);
    // Cookie, header and confirmation word are all right, so the folder is the one reason left to
    // refuse.
    RawResponse r = testkit::RawRequest(
        port, "POST", "/api/uninstall",
        {{"Host", host}, {"Cookie", std::string(kSessionCookie) + "=" + srv.Session()}, {"X-Ondrel", "1"}},
        R"({"confirm":"清除","delete_data":true})");
    EXPECT_EQ(r.status, 500) << dir;
    EXPECT_EQ(r.body, "{\"error\":{\"message\":\"this client has no folder of its own to clear\"}}\n");
    // The folder is checked before sharing is stopped, so a refused uninstall leaves the client
    // working.
    EXPECT_EQ(sharing->stops, 0);
    http.Shutdown(std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace velmor
