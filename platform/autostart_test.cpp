/*
 * Checks how an argument vector becomes a desktop entry's Exec value, and how the entry file is
 * switched on, queried and switched off. ParseExec decodes the value with code of its own, so both
 * tests can compare the decoded arguments with the ones that went in. The second test works in a
 * fresh temporary folder, and its steps build on the file state left by earlier ones, so their
 * order matters.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// An independent reading of an Exec value: string escapes first, then the quoting rules.
std::vector<std::string> ParseExec(std::string_view value) {
  std::string un;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      un += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      un += value[i];
    }
  }
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < un.size(); ++i) {
    char c = un[i];
    if (quoted) {
      if (c == '\\' && i + 1 < un.size()) cur += un[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == ' ') {
      // The flag, not the length of cur, decides whether an argument is stored: a quoted empty
      // string yields an empty argument, while repeated spaces yield none.
      if (in_arg) out.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (c == '%' && i + 1 < un.size() && un[i + 1] == '%') {
      cur += '%';
      ++i;
      in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(cur);
  for (std::string& a : out) {  // "%%" inside quotes too
    std::string r;
    for (size_t i = 0; i < a.size(); ++i) {
      r += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = r;
  }
  return out;
}

std::string ExecLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Exec=")) return line.substr(5);
  return {};
}

TEST(Autostart, ExecQuotingTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  // The two layers of escaping multiply. One backslash in a path is four in the value: the first
  // pass of ParseExec halves them to two, and the quoting pass leaves one. A dollar sign carries
  // two backslashes for the same reason.
  std::vector<Case> cases = {
      {{"/usr/bin/velmor", "-no-browser"}, "/usr/bin/velmor -no-browser"},
      {{"/home/a b/My Apps/velmor", "-no-browser"}, "\"/home/a b/My Apps/velmor\" -no-browser"},
      {{"/opt/it's \"here\"/velmor"}, "\"/opt/it's \\\\\"here\\\\\"/velmor\""},
      {{"/opt/$HOME`x`/v"}, "\"/opt/\\\\$HOME\\\\`x\\\\`/v\""},
      {{"/opt/back\\slash/v"}, "\"/opt/back\\\\\\\\slash/v\""},
      {{"/opt/100%/v", "%u"}, "/opt/100%%/v %%u"},
      {{"/opt/v", ""}, "/opt/v \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    EXPECT_EQ(DesktopExec(c.argv), c.exec);
    EXPECT_EQ(ParseExec(DesktopExec(c.argv)), c.argv);
  }
}

TEST(Autostart, EnableQueryDisable) {
  char tmpl[] = "/tmp/autostart_XXXXXX";
  // Only the parent exists at this point, so the first query and removal meet a missing folder,
  // and enabling has to succeed from there.
  fs::path dir = fs::path(::mkdtemp(tmpl)) / "autostart";
  std::vector<std::string> argv = {"/home/user/My \"Apps\"/velmor", "-no-browser"};

  EXPECT_EQ(AutostartEnabled(dir, "Velmor"), base::Result<bool>(false));
  EXPECT_TRUE(DisableAutostart(dir, "Velmor"));  // nothing to remove

  ASSERT_TRUE(EnableAutostart(dir, "Velmor", argv));
  EXPECT_EQ(AutostartEnabled(dir, "Velmor"), base::Result<bool>(true));
  EXPECT_EQ(ParseExec(ExecLine(dir / "Velmor.desktop")), argv);
  auto text = base::ReadFile(dir / "Velmor.desktop");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Velmor\n")) << *text;

  // An entry the user hid in the desktop's settings counts as off.
  std::ofstream(dir / "Velmor.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(AutostartEnabled(dir, "Velmor"), base::Result<bool>(false));

  ASSERT_TRUE(DisableAutostart(dir, "Velmor"));
  EXPECT_FALSE(fs::exists(dir / "Velmor.desktop"));
  EXPECT_FALSE(EnableAutostart(dir, "../escape", argv));
  EXPECT_FALSE(EnableAutostart(dir, "Velmor", {}));
  // Removes the mkdtemp folder itself, not just the autostart folder inside it.
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace platform
