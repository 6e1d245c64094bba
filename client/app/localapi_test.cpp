/*
 * Drives the local API handlers and LocalAuthed against a real store in a temporary folder, with a
 * recorder in place of a connection. The tests go through Post and Get for the handlers, and reach
 * around them to the store or its files to set up states the handlers would not produce. They
 * cover which credentials are accepted, how the token lives through switching and renewing, and
 * the replies to bad bodies and failed writes.
 */
#include "client/app/localapi.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/app/pageapi.h"
#include "net/recorder.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

class LocalAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor_localapi_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    auto s = OpenStore(dir_, "https://gw.test");
    // A failed assertion here returns from SetUp before the result is dereferenced, and the test
    // body is then not run.
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(dir_); }

  net::ResponseRecorder Post(std::string body) {
    net::Request req;
    req.method = "POST";
    req.body = std::move(body);
    net::ResponseRecorder w;
    HandleLocalAPIPost(*store_, "18650", req, w);
    return w;
  }
  net::ResponseRecorder Get() {
    net::Request req;
    req.method = "GET";
    net::ResponseRecorder w;
    HandleLocalAPIGet(*store_, "18650", req, w);
    return w;
  }
  static LocalAPIView View(const net::ResponseRecorder& w) {
    auto v = base::json::Decode<LocalAPIView>(w.body);
    EXPECT_TRUE(v) << w.body;
    // A body that does not decode fails the test above; the default view only lets the caller
    // carry on without dereferencing an error.
    return v.value_or(LocalAPIView{});
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(LocalAPITest, AuthedTable) {
  auto on = Post(R"({"on":true})");
  ASSERT_EQ(on.status(), 200) << on.body;
  const std::string token = store_->LocalToken();
  ASSERT_EQ(token.size(), 57u);
  std::string wrong_len = token.substr(0, token.size() - 1);
  std::string same_len_other = token;
  // Switching between '0' and '1' gives a different last character whatever the token ends in,
  // with the length unchanged.
  same_len_other.back() = same_len_other.back() == '0' ? '1' : '0';

  struct Case {
    std::string name;
    bool setting;
    std::optional<std::string> token_file;  // nullopt: as made above
    std::string authorization, api_key;
    bool want;
  };
  // With two blanks, cutting seven characters leaves a blank before the token, 58 characters
  // against 57. Without a blank, the seventh character belongs to the token, so the prefix test
  // fails and the absent x-api-key is read instead.
  std::vector<Case> cases = {
      {"bearer token", true, std::nullopt, "Bearer " + token, "", true},
      {"x-api-key alone", true, std::nullopt, "", token, true},
      {"setting off", false, std::nullopt, "Bearer " + token, token, false},
      {"lower-case bearer", true, std::nullopt, "bearer " + token, "", true},
      {"upper-case bearer", true, std::nullopt, "BEARER " + token, "", true},
      {"lower-case bearer wins over x-api-key", true, std::nullopt, "bearer " + wrong_len, token, false},
      {"bearer without the blank", true, std::nullopt, "Bearer" + token, "", false},
      {"other scheme lets x-api-key count", true, std::nullopt, "Basic dXNlcjpwdw==", token, true},
      {"bearer wins over x-api-key", true, std::nullopt, "Bearer " + wrong_len, token, false},
      {"wrong length", true, std::nullopt, "Bearer " + wrong_len, "", false},
      {"same length, other byte", true, std::nullopt, "", same_len_other, false},
      {"two blanks after Bearer", true, std::nullopt, "Bearer  " + token, "", false},
      {"nothing presented", true, std::nullopt, "", "", false},
      {"empty token file, empty key", true, "", "", "", false},
      {"blank token file, Bearer and nothing", true, " \n", "Bearer ", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Update([&](Config& cfg) { cfg.local_api = c.setting; }));
    // The file is rewritten for every case, so none depends on what the one before left. The token
    // is written with a newline after it, so the accepted cases also need LocalToken to return it
    // without that newline, or the lengths would differ.
    std::ofstream(dir_ / "local-api.token") << c.token_file.value_or(token + "\n");
    net::Request req;
    // An empty column leaves the header out altogether and does not send an empty one.
    if (!c.authorization.empty()) req.headers.Set("Authorization", c.authorization);
    if (!c.api_key.empty()) req.headers.Set("x-api-key", c.api_key);
    EXPECT_EQ(LocalAuthed(*store_, req), c.want);
  }
}

TEST_F(LocalAPITest, SwitchKeepsRenewsAndHidesTheToken) {
  auto off = Get();
  EXPECT_EQ(off.status(), 200);
  EXPECT_EQ(off.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(off.body, "{\"on\":false,\"base\":\"http://127.0.0.1:18650/v1\"}\n");

  auto first = View(Post(R"({"on":true})"));
  EXPECT_TRUE(first.on);
  ASSERT_TRUE(first.token);
  EXPECT_EQ(*first.token, store_->LocalToken());
  EXPECT_EQ(first.token->size(), 57u);

  auto twice = View(Post(R"({"on":true,"renew":false})"));
  EXPECT_EQ(twice.token, first.token);  // on twice keeps the token

  auto renewed = View(Post(R"({"on":true,"renew":true})"));
  ASSERT_TRUE(renewed.token);
  EXPECT_NE(*renewed.token, *first.token);
  net::Request old_holder;
  old_holder.headers.Set("Authorization", "Bearer " + *first.token);
  EXPECT_FALSE(LocalAuthed(*store_, old_holder));  // refused from now on

  // Asks for a renewal while switching off: the reply must carry no token member at all, as the
  // view's optional stays unset.
  auto hidden = Post(R"({"on":false,"renew":true})");
  EXPECT_EQ(hidden.status(), 200);
  EXPECT_EQ(hidden.body, "{\"on\":false,\"base\":\"http://127.0.0.1:18650/v1\"}\n");
  EXPECT_EQ(store_->LocalToken(), *renewed.token);  // the file stays, renew is not done while off
  EXPECT_FALSE(store_->Get().local_api);

  auto back = View(Post(R"({"on":true})"));
  EXPECT_EQ(back.token, renewed.token);  // switching on again reuses it
  EXPECT_EQ(View(Get()).token, renewed.token);
}

TEST_F(LocalAPITest, OnWithoutTokenFileShowsEmptyToken) {
  // Turning the setting on through the store skips the handler's token step. The view's optional
  // is then set but holds an empty string, which OmitEmpty still writes out.
  ASSERT_TRUE(store_->Update([](Config& c) { c.local_api = true; }));
  auto w = Get();
  EXPECT_EQ(w.body, "{\"on\":true,\"base\":\"http://127.0.0.1:18650/v1\",\"token\":\"\"}\n");
}

TEST_F(LocalAPITest, UnreadableBodiesAndFailedSaves) {
  // The last body is well-formed JSON, but its padding alone is kMaxJSONBody long, so it is the
  // size that gets it refused.
  for (std::string body : {std::string(""), std::string("{\"on\":"), std::string("{\"on\":\"yes\"}"),
                           std::string("[true]"), "{\"on\":true,\"pad\":\"" + std::string(kMaxJSONBody, 'x') + "\"}"}) {
    SCOPED_TRACE(body.substr(0, 20));
    auto w = Post(body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"error\":{\"message\":\"unreadable request\"}}\n");
  }
  EXPECT_FALSE(store_->Get().local_api);  // nothing was changed

  // Members are matched without case; unknown ones are ignored.
  EXPECT_EQ(Post(R"({"ON":true,"later":1})").status(), 200);
  EXPECT_TRUE(store_->Get().local_api);

  fs::remove(dir_ / "config.json");
  // A folder with something in it now stands where the settings file belongs, so the save fails.
  fs::create_directories(dir_ / "config.json" / "x");
  auto unsaved = Post(R"({"on":false})");
  EXPECT_EQ(unsaved.status(), 500);
  EXPECT_TRUE(unsaved.body.starts_with("{\"error\":{\"message\":\"could not save the setting: ")) << unsaved.body;
  // The path must be free again, or the next POST would stop at saving the setting and not reach
  // the token step.
  fs::remove_all(dir_ / "config.json");

  // With the token file gone LocalToken is empty, so switching on tries to make a token even
  // without renew, and the folder put in its place makes that fail.
  fs::remove(dir_ / "local-api.token");
  fs::create_directories(dir_ / "local-api.token" / "x");
  auto no_token = Post(R"({"on":true})");
  EXPECT_EQ(no_token.status(), 500);
  EXPECT_TRUE(no_token.body.starts_with("{\"error\":{\"message\":\"could not make a token: ")) << no_token.body;
  EXPECT_TRUE(store_->Get().local_api);  // the setting stays on
}

}  // namespace
}  // namespace velmor
