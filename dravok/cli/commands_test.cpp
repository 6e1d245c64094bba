#include "dravok/cli/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "base/strings.h"

namespace cli {
namespace {

TEST(Commands, TableHoldsTheTwentySixNamesExactly) {
  const std::vector<std::string_view> listed = {
      "serve",   "probe",   "id",       "list-gpus", "controller",  "verifier",       "simulate", "conformance",
      "root-init", "intermediate", "kek-init", "seal", "manifest", "token", "revoke", "apikey", "audits",
      "scaling", "trust",   "invite",   "limits",    "credits",     "payouts",        "machines", "catalog-put",
      "catalog-delete"};
  std::set<std::string_view> names;
  for (const auto& c : Commands()) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
  }
  EXPECT_EQ(names, std::set<std::string_view>(listed.begin(), listed.end()));
  for (std::string_view n : {"Serve", "SERVE", "help", "", "serve ", "-h", "catalog"}) {
    EXPECT_EQ(FindCommand(n), nullptr) << "\"" << n << "\"";
  }
}

// The general usage names every command, and no operator command with the one-tier
// anchor: under two tiers ca.pem is not a trust anchor.
TEST(Commands, UsageListsEveryCommand) {
  const std::string text(UsageText());
  EXPECT_TRUE(text.starts_with("usage:\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  for (const auto& c : Commands()) {
    const bool listed = text.find(base::StrCat("\n  dravok ", c.name, " ")) != std::string::npos ||
                        text.find(base::StrCat("\n  dravok ", c.name, "\n")) != std::string::npos;
    EXPECT_TRUE(listed) << c.name;
  }
  EXPECT_EQ(text.find("-ca ca.pem"), std::string::npos) << text;
}

TEST(Commands, StandardCommandTurnsAnErrorIntoOneErrorRecord) {
  std::vector<std::string> lines;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view l) { lines.emplace_back(l); });

  std::vector<std::string> seen;
  auto ok = StandardCommand("id", [&](std::span<const std::string> args) -> base::Status {
    seen.assign(args.begin(), args.end());
    return base::Ok();
  });
  auto failing = StandardCommand("revoke", [](std::span<const std::string>) -> base::Status {
    return base::Err("revoke: status 403: not an operator");
  });

  const std::vector<std::string> args = {"-key", "k", "extra"};
  EXPECT_EQ(ok(args), 0);
  EXPECT_EQ(seen, args);
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(failing({}), 1);
  base::log::SetSink(base::log::Format::kText, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(lines[0], " ERROR revoke err=\"revoke: status 403: not an operator\"\n")) << lines[0];
}

}  // namespace
}  // namespace cli
