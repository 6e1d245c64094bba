// The client page as it is built into the program: its text prefixes match the
// platform's, it builds views without markup strings or generated code, and it runs
// under the page policy (no inline code or style).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "dravok/wire/keys.h"
#include "dravok/wire/tables.h"
#include "net/embed.h"

namespace velmor {

const net::EmbeddedFiles& UIFiles();

namespace {

std::string_view File(std::string_view name) {
  const net::EmbeddedFile* f = UIFiles().Find(name);
  EXPECT_NE(f, nullptr) << name;
  return f ? f->data : std::string_view();
}

TEST(ClientPageFiles, PrefixesMatchThePlatformTables) {
  const std::string_view app = File("app.js");
  struct Case {
    const char* constant;
    std::string_view want;
  };
  for (const Case& c : {Case{"INVITE_PREFIX", wire::kInviteCodePrefix}, Case{"RECOVERY_PREFIX", wire::kRecoveryCodePrefix},
                        Case{"API_KEY_PREFIX", wire::kAPIKeyPrefix}}) {
    std::string got;
    ASSERT_TRUE(RE2::PartialMatch(app, std::string("const ") + c.constant + R"re( = "([^"]*)";)re", &got)) << c.constant;
    EXPECT_EQ(got, c.want) << c.constant;
  }
}

TEST(ClientPageFiles, NoMarkupStringsOrGeneratedCode) {
  const char* forbidden[] = {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function"};
  for (std::string_view name : {"index.html", "dom.js", "app.js", "entry.js", "tabs.js", "stores.js", "chat/index.html",
                                 "chat/app.js", "chat/shell.js", "chat/send.js", "chat/render.js",
                                 "chat/draw.js", "chat/stream.js", "chat/route.js", "chat/store.js", "chat/e2e.js", "chat/tlog.js", "chat/mint.js",
                                 "chat/pow.js", "chat/secret.js"}) {
    const std::string_view text = File(name);
    for (const char* f : forbidden) EXPECT_EQ(text.find(f), std::string_view::npos) << name << " uses " << f;
  }
}

TEST(ClientPageFiles, ShellRunsUnderThePolicy) {
  const std::string_view html = File("index.html");
  // Every script comes from a file, no element carries a style or a handler, no <style>.
  for (size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 1)) {
    const std::string_view tag = html.substr(at, html.find('>', at) - at);
    EXPECT_NE(tag.find(" src=\""), std::string_view::npos) << "inline script: " << tag;
    EXPECT_EQ(html.substr(html.find('>', at) + 1, 9), "</script>") << "script with a body";
  }
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)<style)"));
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)\sstyle\s*=)"));
  EXPECT_FALSE(RE2::PartialMatch(html, R"((?i)\son[a-z]+\s*=)"));
  EXPECT_TRUE(RE2::PartialMatch(html, R"(<script src="/app\.js"></script>)"));
  EXPECT_TRUE(RE2::PartialMatch(html, R"(<link rel="icon" href="/logo\.svg")"));
  EXPECT_TRUE(RE2::PartialMatch(html, R"(<title>汐桥 Velmor</title>)"));
  EXPECT_TRUE(RE2::PartialMatch(html, R"(<html lang="zh-CN">)"));
  // The page's own script sets no inline style either.
  for (std::string_view name : {"dom.js", "app.js", "entry.js", "tabs.js"})
    EXPECT_EQ(File(name).find("setAttribute(\"style\""), std::string_view::npos) << name;
}

}  // namespace
}  // namespace velmor
