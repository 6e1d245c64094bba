// The command line run in-process: string streams, a scratch data folder, the fake
// platform, the fake llama-server for local models and a real local server standing in
// for a running client.
#include "client/app/main/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "client/app/main/start.h"
#include "testing/kit/velmor_server.h"
#include "testing/kit/velmor_local.h"
#include "testing/kit/scratch.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one command left behind. The code starts at -1, which no test expects, so a result that was
// never filled in cannot pass for a success.
struct Result {
  int code = -1;
  std::string out, err;
};

// The state each test starts from: not signed in, an empty data folder, console input, no GPUs and
// a platform with one account and three models. Tests change env or the folder before calling Run,
// since the command reads both while it runs.
class Cli : public ::testing::Test {
 protected:
  Cli() {
    env.defaults.gateway = gw.URL();
    // No running client unless a test starts one on this port.
    env.defaults.port = ::testkit::freePort();
    // First above last makes the fallback range empty, so a client that happens to run on the
    // developer's machine is not looked for there.
    env.defaults.fallback_port_first = 1;
    env.defaults.fallback_port_last = 0;
    env.defaults.folder_name = "VelmorCliTest";
    env.config_dir = [this]() -> base::Result<fs::path> { return tmp.path() / "config"; };
    env.input_is_console = [] { return true; };
    env.ollama_dir = fs::path();
    env.machine = [] { return MachineProfile{}; };
    // The token is taken from the member at each call, so a test can put a new stop source in
    // place between two runs.
    env.signals = [this] { return interrupt.get_token(); };
    gw.AddAccount({.name = "alice", .key = "k-alice"});
    // Deliberately unsorted and with one capital, so that a listing in byte order differs from the
    // order the platform gives.
    gw.SetModels(R"([{"id":"Zeta"},{"id":"qwen"},{"id":"beta"}])");
  }

  Result Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    return RunIn(std::move(args), in);
  }
  // Puts -data and the scratch folder in front of the arguments, so a command never falls back to
  // the config folder. It takes the stream by reference, which lets a test look afterwards at how
  // much input was read.
  Result RunIn(std::vector<std::string> args, std::istream& in) {
    args.insert(args.begin(), {"-data", dir.string()});
    std::ostringstream out, err;
    Result r;
    r.code = RunCLI(args, in, out, err, env);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Writes the key file directly instead of running login. No account name gets into the settings
  // this way, which is why share status later prints an empty account.
  void SignIn() {
    fs::create_directories(dir);
    std::ofstream(dir / "api.key") << "k-alice\n";
  }
  // A model is known by its file name without .gguf. The content is just enough to begin with the
  // GGUF mark; nothing here could really be loaded, so chats also need LocalEngine.
  void LocalModel(const std::string& name) {
    fs::create_directories(dir / "models");
    std::ofstream(dir / "models" / (name + ".gguf")) << "GGUF" << name;
  }
  // Puts the fake engine where a CPU llama-server is looked for. It says the content twice, so
  // "local " comes out as "local local ", which no platform answer resembles.
  void LocalEngine(const std::string& content) {
    localtest::linkFake("fake_llama_server", dir / "llama" / "cpu" / "llama-server",
                        json{{"content", content}, {"repeat", 2}});
  }
  void Presets(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "presets.json") << text;
  }
  // Opens the store anew, so it returns what a command wrote to disk and not what some object
  // still holds in memory.
  Config Settings() { return (*OpenStore(dir, "https://x.example"))->Get(); }
  // The chat requests the platform saw, as JSON.
  std::vector<json> Chats() {
    std::vector<json> out;
    for (const auto& s : gw.Log())
      if (s.path == "/v1/chat/completions") out.push_back(json::parse(s.body));
    return out;
  }

  ::testkit::Scratch tmp;
  // Built from tmp.path(), so it has to be declared after tmp: members are initialised in the
  // order of their declaration.
  fs::path dir = tmp.path() / "data";
  fakeplatform::FakePlatform gw;
  CLIEnv env;
  std::stop_source interrupt;
};

// A real local server on its own folder, found as the running client.
class CliWithClient : public Cli {
 protected:
  // The base constructor has already chosen a port with nothing behind it; this replaces it once
  // the client has started and its port is known. Settings() still reads this test's folder, while
  // client.store is the client's own.
  CliWithClient() {
    client.Start();
    env.defaults.port = client.port;
  }
  testkit::ServerFixture client;
};

TEST_F(Cli, ArgumentsNameTheFolderAndTheCommand) {
  EXPECT_TRUE(WantsCommandLine({"-data", "D", "models"}));
  EXPECT_TRUE(WantsCommandLine({"share", "on"}));
  // Only the single-dash spelling counts; with two dashes the first word is neither -data nor a
  // command.
  EXPECT_FALSE(WantsCommandLine({"--data", "D", "models"}));
  EXPECT_FALSE(WantsCommandLine({"-data"}));
  EXPECT_FALSE(WantsCommandLine({"-no-browser", "models"}));
  EXPECT_FALSE(WantsCommandLine({}));

  struct Case {
    std::vector<std::string> args;
    fs::path dir;
    std::vector<std::string> rest;
  };
  // The folder used when no -data pair leads the arguments: the config folder plus the folder name
  // from the defaults.
  const fs::path home = tmp.path() / "config" / "VelmorCliTest";
  const fs::path cwd = fs::current_path();
  // The last -data wins and each pair is taken out of the rest. Relative folders are resolved
  // against the working folder and normalised, so ./A/../C becomes C under it. A -data with
  // nothing after it stays in the rest as an ordinary word.
  std::vector<Case> cases = {
      {{"-data", "A", "models"}, cwd / "A", {"models"}},
      {{"-data", "A", "run", "-data", "B", "x"}, cwd / "B", {"run", "x"}},
      {{"-data", "./A/../C", "x"}, cwd / "C", {"x"}},
      {{"-data", "/abs/D", "x"}, "/abs/D", {"x"}},
      {{"models", "-data"}, home, {"models", "-data"}},
      {{"--data", "A", "models"}, home, {"--data", "A", "models"}},
  };
  for (const Case& c : cases) {
    auto got = cliDataDir(c.args, env);
    ASSERT_TRUE(got) << c.args[0];
    EXPECT_EQ(got->dir, c.dir) << c.args[0];
    EXPECT_EQ(got->rest, c.rest) << c.args[0];
  }

  // -data D models lists that folder's models.
  LocalModel("mine");
  Result r = Run({"models"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "mine\n");

  // Only -data and its folder: the usage text.
  r = Run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kCLIUsage);

  // Called through RunCLI directly, because Run would add -data and the config folder would then
  // not be asked for.
  env.config_dir = []() -> base::Result<fs::path> { return base::Err("$HOME is not set"); };
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(RunCLI({"key"}, in, out, err, env), 1);
  EXPECT_EQ(err.str(), "no config folder: $HOME is not set\n");
}

// There is no key either, and that too would end with 1, so the message is what proves that the
// settings are read before the key is looked for.
TEST_F(Cli, DamagedSettingsEndTheCommand) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{nope";
  Result r = Run({"key"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("config.json is damaged: ")) << r.err;
}

TEST_F(Cli, HelpIsTheUsageTextByteForByte) {
  const std::string want =
      "用法：velmor <命令>\n"
      "\n"
      "  velmor models                 列出网络现在提供的模型\n"
      "  velmor run [模型] [提问...]    在终端里聊天（不写模型就是 auto，由汐桥替你选）；带上提问就回答一次后退出，也可以从管道读入\n"
      "  velmor presets                列出本机保存的预设（在客户端账户页里新建）\n"
      "  velmor connect <软件>          告诉你怎样把软件接到汐桥：claude、openwebui、continue、cursor、python\n"
      "  velmor login                  登录（没有桌面的服务器：echo 你的API密钥 | velmor login）\n"
      "  velmor share status|on|off    查看、同意并开始、停止共享本机的 GPU（服务器用：velmor share on --yes --always）\n"
      "  velmor service install        登录桌面后自动启动客户端（XDG 自启动项）；service uninstall 取消\n"
      "  velmor key                    显示这台电脑登录用的 API 密钥（小心，别贴到公开的地方）\n"
      "  velmor                        （不带命令）打开客户端的页面\n"
      "\n"
      "加 -data <目录> 可以指定客户端的数据目录。需要先在客户端里登录；账户页里开着“经 Tor 访问”时，这里也走 Tor。\n";
  Result r = Run({"help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // Through start-up as the program runs it.
  std::vector<std::string> args = {"-data", dir.string(), "help"};
  // argv points into the strings of args, so args must outlive the call and stay unchanged. It
  // holds the arguments alone, with no program name in front.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  EXPECT_EQ(Main(static_cast<int>(argv.size()), argv.data(), env.defaults, out, err), 0);
  EXPECT_EQ(out.str(), want);
}

// The key command prints the stored key alone on its line, so its output can be piped; the refusal
// goes to the error stream and leaves the output empty.
TEST_F(Cli, KeyAndService) {
  Result r = Run({"key"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "没有登录。先打开 Velmor 客户端注册或登录。\n");
  SignIn();
  r = Run({"key"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "k-alice\n");

  // service install: the autostart entry the page's switch makes, on this data folder.
  env.autostart_dir = tmp.path() / "autostart";
  env.program = "/opt/velmor/velmor";
  // The autostart folder lies in the scratch folder, so installing does not touch the desktop
  // session of whoever runs the tests.
  const fs::path entry = env.autostart_dir / (env.defaults.autostart_name + ".desktop");
  r = Run({"service", "install"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已设为登录桌面后自动启动客户端（velmor -no-browser）；velmor service uninstall 取消。\n");
  auto text = base::ReadFile(entry);
  ASSERT_TRUE(text) << entry;
  // The entry has to carry the data folder: started at login without it, the client would open its
  // default folder and not the one the command was run on.
  EXPECT_NE(text->find("Exec=/opt/velmor/velmor -no-browser -data " + dir.string() + "\n"), std::string::npos)
      << *text;
  r = Run({"service", "uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已取消开机自启。\n");
  EXPECT_FALSE(fs::exists(entry));
  // A missing and an unknown subcommand are usage errors with status 2, unlike the missing key
  // above, which is a failure with status 1.
  for (std::vector<std::string> args : {std::vector<std::string>{"service"}, {"service", "start"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "用法：velmor service install | uninstall\n");
  }
}

TEST_F(Cli, ModelsListsPlatformLocalAndPresetNames) {
  SignIn();
  LocalModel("qwen");
  LocalModel("alpha");
  // Three platform models, two local ones and two presets give seven lines. The preset beta shares
  // a platform name and is not merged with it, while the local qwen is told apart by its prefix.
  Presets(R"([{"name":"beta","base":"qwen"},{"name":"coder","base":"alpha","system":"x"}])");
  for (std::string cmd : {"models", "list"}) {
    Result r = Run({cmd});
    EXPECT_EQ(r.code, 0) << r.err;
    // Byte order (capitals first), a preset named like a platform model twice, the local
    // model that shares a platform name with its prefix.
    EXPECT_EQ(r.out, "Zeta\nalpha\nbeta\nbeta\ncoder\nlocal/qwen\nqwen\n") << cmd;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, ModelsWithoutPlatform) {
  // No key and nothing local.
  Result r = Run({"models"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "还没有登录。先打开 Velmor 客户端注册或登录，再来用命令行\n");

  // No key: the local models, without a word about the platform.
  LocalModel("qwen");
  r = Run({"models"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "qwen\n");
  EXPECT_EQ(r.err, "");

  // A failing platform: its line, then the local models with their plain names.
  SignIn();
  // Without a list from the platform no name can clash, so qwen loses the prefix it has in the
  // full listing. The status stays 0 because there is still something to show.
  gw.SetFault("GET /v1/models", {.status = 500, .body = R"({"error":{"message":"catalog down"}})"});
  r = Run({"models"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "qwen\n");
  EXPECT_EQ(r.err, "平台的模型暂时拿不到： catalog down\n");

  // Nothing anywhere.
  gw.ClearFaults();
  // The fault is cleared first so that the empty list arrives as a successful answer. An empty
  // catalogue is reported on the error stream but is not a failure.
  gw.SetModels("[]");
  fs::remove_all(dir / "models");
  r = Run({"models"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "现在没有可用的模型。\n");
}

TEST_F(Cli, RunOneQuestion) {
  SignIn();
  // Input that is not a console makes run answer once and exit; with a console and no question it
  // would start a conversation.
  env.input_is_console = [] { return false; };

  // A question in the arguments leaves piped input unread.
  std::istringstream in("piped text\n");
  // The words are joined with one blank and not trimmed singly: "what", " is " and "x?" become
  // "what  is  x?" with two blanks on either side of "is".
  Result r = RunIn({"run", "beta", "what", " is ", "x?"}, in);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from the platform\n");
  // Position 0 shows that not one character was taken. Waiting for piped input here would hang a
  // script whose input stays open.
  EXPECT_EQ(in.tellg(), 0);
  // Piped input alone is the question.
  r = Run({"run", "beta"}, "  from the pipe \n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hello from the platform\n");
  // No model: auto.
  r = Run({"run"}, "hi");
  EXPECT_EQ(r.code, 0) << r.err;

  auto chats = Chats();
  // One request for each of the three runs above, in that order, which the indexes below rely on.
  ASSERT_EQ(chats.size(), 3u);
  // The whole body is compared, so a field added to the request breaks this. The other two are
  // checked just for what their run changed.
  EXPECT_EQ(chats[0], json::parse(R"({"model":"beta","messages":[{"role":"user","content":"what  is  x?"}],"stream":true})"));
  EXPECT_EQ(chats[1]["messages"], json::parse(R"([{"role":"user","content":"from the pipe"}])"));
  EXPECT_EQ(chats[2]["model"], "auto");
  for (const auto& s : gw.Log())
    if (s.path == "/v1/chat/completions") {
      EXPECT_EQ(s.authorization, "Bearer k-alice");
      EXPECT_EQ(s.content_type, "application/json");
    }

  // A refusal: the line feed still ends the output; the platform's message is the error.
  gw.SetFault("POST /v1/chat/completions", {.status = 429, .body = R"({"error":{"message":"slow down"}})"});
  r = Run({"run", "beta", "again"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "出错： slow down\n");
  // This body is not JSON, so the message is its plain text with the blanks and the line feed
  // trimmed.
  gw.SetFault("POST /v1/chat/completions", {.status = 502, .body = "  upstream gone\n", .content_type = "text/plain"});
  r = Run({"run", "beta", "again"});
  EXPECT_EQ(r.err, "出错： upstream gone\n");

  // Not signed in and no local model of that name.
  fs::remove(dir / "api.key");
  r = Run({"run", "beta", "hi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "还没有登录。先打开 Velmor 客户端注册或登录，再来用命令行\n");
}

TEST_F(Cli, RunAppliesPresets) {
  SignIn();
  // The request built by run has no temperature of its own, so the preset's 0.5 is filled in. The
  // system text goes in front of the question, and the platform sees beta, not tutor.
  Presets(R"([{"name":"tutor","base":"beta","system":"be brief","temperature":0.5}])");
  Result r = Run({"run", "tutor", "hi"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["model"], "beta");
  EXPECT_EQ(chats[0]["messages"],
            json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"));
  EXPECT_EQ(chats[0]["temperature"], 0.5);
}

// Where a chat goes for a model that exists locally.
TEST_F(Cli, RunChoosesLocalOrPlatform) {
  SignIn();
  LocalModel("qwen");  // also a platform model
  LocalModel("tiny");  // local only
  LocalEngine("local ");
  struct Case {
    std::string model;
    bool platform_down;
    bool local;
  };
  // A name known to both goes to the platform; the prefix local/ forces the local model. If the
  // platform's list cannot be had, the plain name falls back to the local model, and a name only
  // one side knows goes to that side.
  std::vector<Case> cases = {
      {"qwen", false, false},
      {"local/qwen", false, true},
      {"qwen", true, true},
      {"tiny", false, true},
      {"beta", false, false},
  };
  for (const Case& c : cases) {
    gw.ClearFaults();
    // Emptied for each case, so that Chats() below counts this run alone.
    gw.ClearLog();
    // The fault hits just the model list. A chat wrongly sent to the platform would still be
    // answered and logged, and the check on Chats() would catch it.
    if (c.platform_down) gw.SetFault("GET /v1/models", {.reset = true});
    Result r = Run({"run", c.model, "hello"});
    EXPECT_EQ(r.code, 0) << c.model << ": " << r.err;
    EXPECT_EQ(r.out, c.local ? "local local \n" : "hello from the platform\n") << c.model;
    EXPECT_EQ(Chats().size(), c.local ? 0u : 1u) << c.model;
  }
}

// Engines start in their own folder: a data folder named relative to the caller's working
// folder must still find the engine and the model.
TEST_F(Cli, RelativeDataFolderRunsTheLocalEngine) {
  LocalModel("tiny");
  LocalEngine("local ");
  // The working folder belongs to the whole process, so it is put back right after the run, before
  // later tests and before the scratch folder is removed.
  const fs::path was = fs::current_path();
  fs::current_path(tmp.path());
  std::istringstream in;
  std::ostringstream out, err;
  // "data" under the scratch folder is the same folder as dir. Run is not used because it would
  // pass the absolute path and hide what is tested here.
  const int code = RunCLI({"-data", "data", "run", "tiny", "hello"}, in, out, err, env);
  fs::current_path(was);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_EQ(out.str(), "local local \n");
}

TEST_F(Cli, Conversation) {
  SignIn();
  // The first exchange fails and is dropped; /clear empties what came before.
  gw.SetFault("POST /v1/chat/completions", {.status = 500, .body = R"({"error":{"message":"busy"}})", .times = 1});
  // Seven prompts for six lines: lost fails, the blank line is skipped, one and two are answered,
  // /clear is confirmed, three is answered, and the last prompt meets the end of input. Prompts
  // and notices go to the error stream, so the output holds the answers and a bare line feed for
  // the failed one.
  Result r = Run({"run", "beta"}, "lost\n\n  one \ntwo\n/clear\nthree\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\nhello from the platform\nhello from the platform\nhello from the platform\n");
  EXPECT_EQ(r.err,
            "和 beta 聊天。输入 /bye 退出，/clear 清空上下文，Ctrl+C 打断当前回答。\n"
            ">>> 出错： busy\n>>> >>> >>> >>> 已清空。\n>>> >>> \n");
  auto chats = Chats();
  // Four requests, since the blank line and /clear send nothing. The second has no trace of
  // "lost": had the failed question been kept, two user messages would stand in a row.
  ASSERT_EQ(chats.size(), 4u);
  EXPECT_EQ(chats[1]["messages"], json::parse(R"([{"role":"user","content":"one"}])"));
  EXPECT_EQ(chats[2]["messages"], json::parse(R"([{"role":"user","content":"one"},
      {"role":"assistant","content":"hello from the platform"},{"role":"user","content":"two"}])"));
  EXPECT_EQ(chats[3]["messages"], json::parse(R"([{"role":"user","content":"three"}])"));

  for (std::string bye : {"/bye", "/exit", "/quit"}) {
    gw.ClearLog();
    // The line after the quitting word stays unsent, and leaving this way is a success.
    r = Run({"run", "beta"}, bye + "\nnever sent\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(Chats().empty()) << bye;
  }
}

// Ctrl+C while an answer is awaited: the conversation ends with 130, a one-question run
// with 1 and the error.
TEST_F(Cli, InterruptDuringAnAnswer) {
  SignIn();
  struct Case {
    bool console;
    int code;
  };
  for (Case c : {Case{true, 130}, Case{false, 1}}) {
    // A stop source that was once asked to stop stays stopped, so the second case needs a new one
    // or it would be interrupted before it began.
    interrupt = std::stop_source();
    // The thread below waits for a count of exactly 1; the request of the previous case would
    // spoil that.
    gw.ClearLog();
    gw.SetFault("POST /v1/chat/completions", {.stall = true});
    env.input_is_console = [&] { return c.console; };
    // The stop is requested once the platform has seen the chat, so it lands while the answer is
    // awaited. The jthread joins at the end of each round, before the next round replaces the stop
    // source it refers to.
    std::jthread press([&] {
      ::testkit::eventually([&] { return gw.Count("/v1/chat/completions") == 1; });
      interrupt.request_stop();
    });
    // In the conversation "next" would be a second question, and 130 shows that the interrupt
    // ended it all; piped in, both lines are one question.
    Result r = Run({"run", "beta"}, "question\nnext\n");
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find("出错： "), std::string::npos) << r.err;
  }
}

TEST_F(Cli, Presets) {
  Result r = Run({"presets"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "还没有预设。在客户端的账户页“我的预设”里新建，然后 velmor run <预设名> 就能用。\n");
  // Valid JSON that is not an array counts as no presets, with the same text as for a missing
  // file.
  Presets("null");
  EXPECT_EQ(Run({"presets"}).out, r.out);

  // The system text is shown on one line, trimmed, with the line feed turned into a blank. It is
  // cut after 40 characters, counted as characters and not bytes: zh comes to exactly 40 and stays
  // whole, zz has 41 and ends in an ellipsis. The preset a has no text, yet keeps its tab.
  Presets(R"([{"name":"zh","base":"qwen","system":"  你是一位耐心的老师，\n回答时先给结论，再用三步解释原因，最后举一个生活中的例子。  "},
              {"name":"zz","base":"qwen","system":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多"},
              {"name":"a","base":"local/tiny"}])");
  r = Run({"presets"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "a\t基于 local/tiny\t\n"
            "zh\t基于 qwen\t你是一位耐心的老师， 回答时先给结论，再用三步解释原因，最后举一个生活中的例子。\n"
            "zz\t基于 qwen\t一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…\n");
}

TEST_F(Cli, Connect) {
  Result r = Run({"connect"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "用法：velmor connect <claude|openwebui|continue|cursor|python>\n");
  r = Run({"connect", "python"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "本机接口还没有开启。打开 Velmor 客户端，在“账户”页打开“本机接口”，再运行这条命令。\n");
  // The local interface is looked at before the name.
  EXPECT_EQ(Run({"connect", "vim"}).code, 1);

  fs::create_directories(dir);
  {
    // The store lives in a block of its own and is gone before the next command opens the same
    // folder.
    auto store = *OpenStore(dir, "https://x.example");
    ASSERT_TRUE(store->Update([](Config& c) { c.local_api = true; }));
  }
  // The setting alone is not enough: there is no token yet.
  EXPECT_EQ(Run({"connect", "python"}).code, 1);
  // Making a token is the second condition. The same string must appear in each instruction below,
  // so it is kept for building the expected texts.
  std::string token = (*OpenStore(dir, "https://x.example"))->NewLocalToken().first;

  // Closes each instruction. The port printed is 18650 whatever free port the fixture put into the
  // defaults, and the text itself tells the reader to check it on the account page.
  const std::string tail =
      "\n（地址里的端口是默认的 18650；如果客户端提示改用了别的端口，以账户页“本机接口”里显示的地址为准。）\n";
  const std::string openai = "在软件里添加“OpenAI 兼容”服务：\n  Base URL：http://127.0.0.1:18650/v1\n  API Key ：" +
                             token + "\n  模型名  ：velmor models 里的名字\n";
  const std::string code = "\nfrom openai import OpenAI\nclient = OpenAI(base_url=\"http://127.0.0.1:18650/v1\", api_key=\"" +
                           token + "\")\n";
  const std::string webui = "Open WebUI → 管理员设置 → 外部连接：\n  OpenAI 兼容：地址 http://127.0.0.1:18650/v1，密钥 " +
                            token + "\n  或者 Ollama：地址 http://127.0.0.1:18650（密钥填 " + token + "）\n";
  const std::string claude =
      "Claude Code 通过 Anthropic 接口使用汐桥。先设置环境变量，再运行 claude：\n\n  PowerShell:\n"
      "    $env:ANTHROPIC_BASE_URL = \"http://127.0.0.1:18650\"\n    $env:ANTHROPIC_AUTH_TOKEN = \"" +
      token +
      "\"\n    $env:ANTHROPIC_API_KEY = \"\"\n    claude --model <模型名>\n\n"
      "模型名用 velmor models 里的名字。Claude Code 需要会调用工具的模型；小模型可能表现不好。\n";
  struct Case {
    std::string name, out;
  };
  // Names are matched without regard to case, and several share one text. Only python and openai
  // add the code sample to the general settings; claude and openwebui have instructions of their
  // own.
  std::vector<Case> cases = {
      {"PYTHON", openai + code},  {"openai", openai + code}, {"Cursor", openai},      {"continue", openai},
      {"cherry", openai},         {"LobeChat", openai},      {"openwebui", webui},   {"Open-WebUI", webui},
      {"claude", claude},         {"Claude-Code", claude},
  };
  for (const Case& c : cases) {
    r = Run({"connect", c.name});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out + tail) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // With the interface on and a token made, the name is finally judged: the same word that gave
  // status 1 above is now a usage error with 2.
  r = Run({"connect", "vim"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "不认识的软件。可以用：claude、openwebui、continue、cursor、python。其他软件选“OpenAI 兼容”，填 Base URL "
            "和密钥即可。\n");
}

TEST_F(Cli, Login) {
  // From standard input.
  Result r = Run({"login"}, "  k-alice  \nrest\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已登录：alice\n");
  EXPECT_EQ((*OpenStore(dir, "https://x.example"))->Key(), "k-alice");
  EXPECT_EQ(Settings().account, "alice");
  fs::remove(dir / "api.key");
  // From the flag, with one or two dashes.
  for (std::string flag : {"-key", "--key"}) {
    r = Run({"login", flag, "k-alice"});
    EXPECT_EQ(r.code, 0) << flag << r.err;
    EXPECT_EQ(r.out, "已登录：alice\n");
  }

  struct Case {
    std::string input;
    std::optional<fakeplatform::Fault> fault;
    int code;
    std::string err;
  };
  // A key the platform does not know and a 403 read the same, and the 403's own message is not
  // shown. A 500 says nothing about the key, so there the platform's message is passed on. Blank
  // or empty input is a usage error with status 2, not a failed login.
  std::vector<Case> cases = {
      {"k-unknown\n", std::nullopt, 1, "平台不接受这个密钥\n"},
      {"k-alice\n", fakeplatform::Fault{.status = 403, .body = R"({"error":{"message":"banned"}})"}, 1,
       "平台不接受这个密钥\n"},
      {"k-alice\n", fakeplatform::Fault{.status = 500, .body = R"({"error":{"message":"database down"}})"}, 1,
       "登录失败： database down\n"},
      {"   \n", std::nullopt, 2,
       "用法：echo 你的API密钥 | velmor login      （没有账户的话，先在有浏览器的电脑上用客户端注册）\n"},
      {"", std::nullopt, 2,
       "用法：echo 你的API密钥 | velmor login      （没有账户的话，先在有浏览器的电脑上用客户端注册）\n"},
  };
  for (const Case& c : cases) {
    // Removed before each case, so the check that no file exists speaks of this login: a key must
    // not be stored unless the platform has accepted it.
    fs::remove(dir / "api.key");
    gw.ClearFaults();
    if (c.fault) gw.SetFault("GET /v1/account", *c.fault);
    r = Run({"login"}, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_FALSE(fs::exists(dir / "api.key")) << c.input;
  }

  r = Run({"login", "-bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus"), std::string::npos) << r.err;
}

TEST_F(CliWithClient, LoginNoticesTheRunningClient) {
  // The key is saved as usual and status 0 kept; the second line is needed because the client goes
  // on with the key it started with.
  Result r = Run({"login"}, "k-alice\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已登录：alice\n客户端正在运行，要重新启动它才会用新的密钥。\n");
}

TEST_F(Cli, ShareUsage) {
  Result r = Run({"share"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "用法：velmor share status | on [--yes] [--always] [--vram-gib N] [--disk-gib N] [--search] [--cpu "
            "[--cpu-threads N]] | off\n");
  r = Run({"share", "maybe"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "不认识的子命令： maybe\n");
  // Flags are parsed before the key is looked for: without a key a bad flag still gives 2, while
  // correct flags get as far as the sign-in check and give 1.
  r = Run({"share", "on", "--bogus"});
  EXPECT_EQ(r.code, 2);
  r = Run({"share", "on", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "还没有登录。先 echo 你的API密钥 | velmor login\n");
}

// Every command refuses a word it does not take, before it does anything: status 2 and
// the usage, nothing on standard output. Only run takes any words (the model and the
// question) and connect one.
TEST_F(Cli, EveryCommandRefusesAStrayWord) {
  // Signed in, so that a missing key, which ends with 1, cannot be what refuses these.
  SignIn();
  // In "--always false" the switch takes no value, so "false" is a stray word and not a way to
  // turn it off. A word before the flags is refused just like one after them.
  const std::vector<std::vector<std::string>> cases = {
      {"models", "x"},          {"list", "x"},           {"presets", "x"},
      {"key", "x"},             {"help", "x"},           {"connect", "claude", "x"},
      {"login", "x"},           {"login", "-key", "k-alice", "x"}, {"share", "status", "x"},
      {"share", "off", "x"},    {"share", "on", "x", "--yes"},     {"share", "on", "--yes", "--always", "false"},
      {"service", "install", "x"}, {"service", "uninstall", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(base::Join(args, " "));
    Result r = Run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  // Nothing was changed by the refused ones: sharing was never agreed to.
  EXPECT_FALSE(Settings().consent.has_value());
}

TEST_F(Cli, ShareOnNeedsYesAndNumbersInRange) {
  SignIn();
  // Without --yes the command shows what would be agreed to, saves nothing and returns 2, so a
  // script cannot take it for consent.
  Result r = Run({"share", "on"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.out.starts_with("把闲置的 GPU 接入共享网络。共享时会发生什么：\n  · 你的电脑会下载一个 GPU 引擎")) << r.out;
  EXPECT_NE(r.out.find("\n  · 你的电脑只主动连出去，不开放任何入站端口，也不会读取你的文件。\n"), std::string::npos);
  // The part about the processor is left out unless -cpu asks for it; the next run, with the flag,
  // has its line on disk, traffic and power.
  EXPECT_EQ(r.out.find("处理器"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n\n你读过上面的内容并同意，就加上 --yes 再运行一次。不加 --yes 什么也不会改变。\n"));
  EXPECT_FALSE(Settings().consent);
  r = Run({"share", "on", "-cpu"});
  EXPECT_NE(r.out.find("  · 同样会占用磁盘（模型文件，受上面的磁盘上限约束）、网络流量和一些电力。\n"), std::string::npos);

  // Each case has one number out of range and --yes given, so the number is all that stands in the
  // way. The check comes before saving: no consent may be left behind.
  for (std::vector<std::string> flags : {std::vector<std::string>{"--idle-minutes", "1441"},
                                         {"--vram-gib", "-1"},
                                         {"--vram-gib", "1024.5"},
                                         {"--cpu-threads", "1025"},
                                         {"--disk-gib", "-0.5"}}) {
    std::vector<std::string> args = {"share", "on", "--yes"};
    args.insert(args.end(), flags.begin(), flags.end());
    r = Run(args);
    EXPECT_EQ(r.code, 2) << flags[0];
    EXPECT_EQ(r.err, "有数字超出范围\n") << flags[0];
    EXPECT_FALSE(Settings().consent) << flags[0];
  }
}

TEST_F(Cli, ShareWithoutRunningClientSavesTheSettings) {
  SignIn();
  // Sharing only when idle needs a waiting time, so 0 minutes is saved as 5. The 7.5 is kept as
  // given, and the disk limit, not given, becomes 20.
  Result r = Run({"share", "on", "--yes", "--idle-minutes", "0", "--vram-gib", "7.5", "--search"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "\n已记下同意。客户端没有在运行：用 velmor -no-browser 启动它（或 velmor service install 开机自启），它启动后就会共享。\n"
      "提示：默认只在显卡空闲时共享，在没有人使用的服务器上建议加 --always。\n"))
      << r.out;
  auto c = Settings().consent;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, 2);
  EXPECT_TRUE(c->share);
  EXPECT_TRUE(c->idle_only);
  EXPECT_EQ(c->idle_minutes, 5);
  EXPECT_EQ(c->share_vram_gib, 7.5);
  EXPECT_EQ(c->max_disk_gib, 20);
  EXPECT_TRUE(c->share_search);
  // The time is set when the consent is saved. An hour's margin keeps the check from depending on
  // how fast the test runs.
  EXPECT_LT(base::Time::Now() - c->at, std::chrono::hours(1));

  // Status rounds the memory for display: 7.5 is printed as 8, though 7.5 is what is stored. The
  // account is empty because SignIn writes only the key.
  r = Run({"share", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "账户：\n共享：开；显卡空闲 5 分钟后才共享；最多借出显存 8 GB 每张卡；磁盘上限 20 GB；联网搜索 开；没有显卡时共享处理器 关\n"
            "显卡：0 张\n客户端：没有在运行（velmor -no-browser 启动，或 velmor service install 开机自启）\n");

  // Turning sharing off keeps the consent and clears its share mark, so status can still tell
  // "off" from "never asked".
  r = Run({"share", "off"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "已记下：不共享（客户端没有在运行，下次启动也不会共享）。\n");
  EXPECT_FALSE(Settings().consent->share);

  // With --always 0 minutes stays 0, and a disk limit of 0 is taken as given, not replaced by the
  // default 20. The new consent replaces the old one whole: search and the 7.5 limit were set
  // before and are back to off and all free memory in the status below.
  r = Run({"share", "on", "--yes", "--always", "--idle-minutes", "0", "--cpu", "--cpu-threads", "6", "--disk-gib", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("提示："), std::string::npos);
  c = Settings().consent;
  EXPECT_FALSE(c->idle_only);
  EXPECT_EQ(c->idle_minutes, 0);
  EXPECT_TRUE(c->share_cpu);
  EXPECT_EQ(c->cpu_threads, 6);
  EXPECT_EQ(c->max_disk_gib, 0);
  r = Run({"share", "status"});
  EXPECT_NE(r.out.find("\n共享：开；随时共享；最多借出显存 全部空闲显存；磁盘上限 0 GB；联网搜索 关；没有显卡时共享处理器 开\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Cli, ShareStatusLines) {
  // Not being signed in is a state to report here, so the status is 0, whereas share on fails with
  // 1.
  Result r = Run({"share", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "没有登录。先 echo 你的API密钥 | velmor login\n");

  SignIn();
  {
    auto store = *OpenStore(dir, "https://x.example");
    ASSERT_TRUE(store->Update([](Config& c) { c.account = "alice"; }));
  }
  r = Run({"share", "status"});
  EXPECT_TRUE(r.out.starts_with("账户：alice\n共享：没有问过（velmor share on --yes 同意并开始）\n显卡：0 张\n")) << r.out;

  {
    auto store = *OpenStore(dir, "https://x.example");
    // The consent says share, but under version 1, while share on records 2. An outdated consent
    // does not count as agreement, so the line asks for a new one instead of saying "on".
    ASSERT_TRUE(store->Update([](Config& c) { c.consent = Consent{.version = 1, .share = true}; }));
  }
  r = Run({"share", "status"});
  EXPECT_NE(r.out.find("\n共享：同意书有了新版本，要重新同意（velmor share on --yes）\n"), std::string::npos) << r.out;

  // The GPU line: the profile's count, or the agents when sharing would run two or more.
  MachineProfile two;
  two.gpus.resize(2);
  env.machine = [two] { return two; };
  r = Run({"share", "status"});
  EXPECT_NE(r.out.find("\n显卡：2 张\n"), std::string::npos) << r.out;
  std::string split_seen;
  // Stands in for the count of agents and notes the split setting it was given, which proves that
  // the stored settings reach it and not just the machine's profile.
  env.agents = [&](const MachineProfile& p, const Config& c) {
    split_seen = c.gpu_split;
    return static_cast<int>(p.gpus.size());
  };
  {
    auto store = *OpenStore(dir, "https://x.example");
    ASSERT_TRUE(store->Update([](Config& c) { c.gpu_split = "auto"; }));
  }
  r = Run({"share", "status"});
  EXPECT_NE(r.out.find("\n显卡：2 张 NVIDIA，共享时每张卡一个代理\n"), std::string::npos) << r.out;
  EXPECT_EQ(split_seen, "auto");
  // One agent for two cards means no agent per card, so the line goes back to the plain count even
  // though the split setting is still auto.
  env.agents = [](const MachineProfile&, const Config&) { return 1; };
  r = Run({"share", "status"});
  EXPECT_NE(r.out.find("\n显卡：2 张\n"), std::string::npos) << r.out;
}

TEST_F(CliWithClient, ShareTalksToTheRunningClient) {
  SignIn();
  // off before any consent: the page API's refusal.
  Result r = Run({"share", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "出错： answer the consent page first\n");

  // The command sends the consent to the client and leaves saving to it. The 0 minutes end as 5
  // here too, just as without a client.
  r = Run({"share", "on", "--yes", "--idle-minutes", "0", "--cpu-threads", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n已同意，客户端（http://127.0.0.1:" + std::to_string(client.port) +
                              "）开始共享；velmor share status 看状态。\n"))
      << r.out;
  // The client saved it (filling version and time); this folder holds nothing.
  auto c = client.store->Get().consent;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, 2);
  EXPECT_TRUE(c->share);
  EXPECT_EQ(c->idle_minutes, 5);
  EXPECT_EQ(c->cpu_threads, 3);
  // The consent was put into effect once: none at all would leave sharing stopped until a restart.
  EXPECT_EQ(client.sharing->applies.load(), 1);
  EXPECT_FALSE(Settings().consent);

  // The client's address and node state are asked of the running client; the lines before them are
  // not compared here.
  r = Run({"share", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.ends_with("客户端：运行中（http://127.0.0.1:" + std::to_string(client.port) + "），节点状态 off \n"))
      << r.out;

  r = Run({"share", "off"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已停止共享。\n");
  EXPECT_FALSE(client.store->Get().consent->share);

  // A refusal of the consent itself.
  r = Run({"share", "on", "--yes", "--disk-gib", "200000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "出错： a number is out of range\n");
}

TEST(CliCookies, BagKeepsEveryCookieInOrder) {
  cookieBag bag;
  EXPECT_EQ(bag.Header(), "");
  // Attributes after the semicolon are dropped and blanks trimmed. Entries without "=" or without
  // a name are skipped, and a repeated name is kept beside the first, which leaves three of the
  // five.
  bag.Take({"a=1; Path=/; HttpOnly", " b=2 ", "novalue", "=x", "a=3; SameSite=Strict"});
  EXPECT_EQ(bag.size(), 3u);
  EXPECT_EQ(bag.Header(), "a=1; b=2; a=3");
}

// A server that answers with the client's header but sets no cookie is not the client;
// one without the header neither.
TEST(CliRunningClient, NeedsTheHeaderAndACookie) {
  struct Case {
    bool header, cookie, found;
  };
  for (Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
    net::Router r;
    // The case is captured by value, because the handler runs for requests that arrive while the
    // test is waiting in runningClient.
    r.Handle("GET", "/", [c](const net::Request&, net::ResponseWriter& w) {
      if (c.header) w.header().Set("X-Velmor", "1");
      if (c.cookie) w.header().Add("Set-Cookie", "s=1; Path=/");
      w.WriteHeader(200);
    });
    net::Server srv(net::ServerOptions{}, r.AsService());
    // Port 0 lets the system choose a free port, and the returned address names the one it chose.
    std::string addr = *srv.ListenTCP("127.0.0.1:0");
    Defaults d;
    d.port = ::testkit::freePort();  // nothing there: the next candidate is tried
    // The port is the part after the last colon. First and last are equal, so the range holds this
    // server alone.
    d.fallback_port_first = std::stoi(addr.substr(addr.rfind(':') + 1));
    d.fallback_port_last = d.fallback_port_first;
    auto rc = runningClient(d);
    EXPECT_EQ(rc.has_value(), c.found) << c.header << c.cookie;
    if (rc) {
      EXPECT_EQ(rc->base, "http://" + addr);
    }
  }
}

}  // namespace
}  // namespace velmor
