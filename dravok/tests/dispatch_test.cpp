// Runs the built dravok program and checks what the dispatcher itself answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

// Starts the built program as a child process and compares its exit status, standard output and
// standard error with expected text. RunDravok does the process work and returns a RunResult,
// which the tests then judge. The help test keeps its results in a map, so that later checks on
// the operator commands and on serve reuse them; FlagHelp cuts one flag's entry out of a flag list
// for those checks. The last test chains two simulate runs through a trace file, so their order
// matters.
extern char** environ;

namespace {

// The general usage text, byte for byte, with the line feed that ends it.
constexpr std::string_view kUsage =
    "usage:\n"
    "  dravok probe      -engine name=dir ... -ref-model m.gguf       print the capability descriptor\n"
    "  dravok conformance -specs engines.json -id ENGINE -engine-dir DIR -model FILE   check a described engine before it is given to anyone\n"
    "  dravok list-gpus                                                       list the NVIDIA cards and their MIG instances, with the -devices value for each\n"
    "  dravok serve      -controller URL -ca root.pem -engine name=dir ... -ref-model m.gguf -key node.key [-name N] [-port P]\n"
    "  dravok verifier   -id NAME -listen :18600 [-snp-roots amd.pem] [-tdx-roots intel.pem] [-nras-keys keys.json]   an attestation verifier service\n"
    "  dravok controller -listen :18000 -catalog catalog.json [-tls-dir D -join-tokens role=tok,... -cert-ttl 24h]\n"
    "  dravok id         -key node.key                                   print this key's identity ID\n"
    "  dravok manifest   -in m.gguf [-model NAME -root root.pem -root-shares a,b,c]   print sha256/size (and a root-signed manifest)\n"
    "  dravok root-init  -shares 5 -threshold 3 -out DIR                  create the offline root CA, key split into shares\n"
    "  dravok intermediate -root root.pem -root-shares a,b,c -out TLSDIR [-ttl 720h]   issue the controller's CA\n"
    "  dravok kek-init   -shares 5 -threshold 3 -out DIR                  split a new master key into shares\n"
    "  dravok simulate   -trace gateway-trace.jsonl [-slots 4 -nodes 3 ...]   replay a request stream under several scaling policies (or -gen diurnal -o file to make one)\n"
    "  dravok seal       -in m.gguf -out m.owe -model NAME -kek-shares a,b,c   encrypt a model for the catalog\n"
    "operator commands (each also takes -controller URL -key operator.key -join-token T; -ca is the\n"
    "controller's trust anchor: root.pem under a two-tier CA, the folder's ca.pem under one tier):\n"
    "  dravok token      -ca root.pem -role node -ttl 1h [-bind ID] [-note N] [-trust owned]   print a one-time join token\n"
    "  dravok revoke     -ca root.pem -id IDENTITY [-reason R]            revoke an identity\n"
    "  dravok trust      -ca root.pem -id NODE -level owned               set a node's trust level\n"
    "  dravok invite     -ca root.pem [-credits 1000 -uses 1 -ttl 168h]   make a sign-up code with trial credits\n"
    "  dravok apikey     -ca root.pem -tenant T [-class internal] [-rpm 60] | -disable ID   issue or disable a user API key\n"
    "  dravok limits     -ca root.pem [-tenant T -rpm N -tpm N -tpd N]    show or set token and request limits\n"
    "  dravok credits    -ca root.pem [-tenant T [-add N -source gift]]   show balances, or credit an account\n"
    "  dravok payouts    -ca root.pem [-status S | -approve ID | -reject ID | -paid ID -ref R | -kyc S -tenant T]   payout requests and decisions\n"
    "  dravok audits     -ca root.pem [-json | -confirm NODE]             spot-check results and quarantines per node\n"
    "  dravok scaling    -ca root.pem                                     what the autoscaler sees and decided, and why replicas wait\n"
    "  dravok machines   -ca root.pem                                     each machine's memory: total, placed, free\n"
    "  dravok catalog-put -ca root.pem -file entry.json                   add or replace one catalog entry\n"
    "  dravok catalog-delete -ca root.pem -name MODEL                     remove a catalog entry\n";

// The status is -1 until a child has exited normally. No real exit status (0 to 255) can equal
// that, so a failed pipe, a failed spawn or a death by signal fails a test that expects 0 or 2.
struct RunResult {
  int status = -1;
  std::string out, err;
};

// Starts the program with args, collects both output streams and the exit status.
RunResult RunDravok(const std::vector<std::string>& args) {
  const char* bin_dir = std::getenv("DV_BIN_DIR");
  const std::string program = std::string(bin_dir ? bin_dir : "bin") + "/dravok";
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the child, while the copies that dup2 puts on
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends have to close before the read loop: a pipe reports end of file only
  // once its last write end is gone, so a copy kept here would leave poll waiting forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult run;
  if (rc == 0) {
    // Both pipes are read side by side: a child blocked on a full error pipe would not finish its
    // output, so reading one stream to its end first could hang.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        // A hangup can arrive without POLLIN, so anything set in revents leads to a read, which
        // then returns 0 and ends that stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          // poll skips negative descriptors, so this retires the stream; the real descriptor is
          // still in out_pipe or err_pipe and is closed after the loop.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return run;
}

TEST(Dispatch, UnknownOrMissingCommandPrintsUsageAndExitsTwo) {
  struct Case {
    std::vector<std::string> args;
  };
  // The first row passes no argument and the last passes one empty argument; both count as no
  // known command. A bare -h exits 2 as well, unlike -h after a command name.
  for (const auto& c : std::vector<Case>{{{}},
                                         {{"help"}},
                                         {{"Serve"}},
                                         {{"-h"}},
                                         {{"SERVE", "-controller", "http://127.0.0.1:1"}},
                                         {{""}}}) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const RunResult run = RunDravok(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
}

}  // namespace

namespace {

TEST(Dispatch, SimulateExitsTwoWithItsErrorOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string out_prefix;  // standard output starts with this
    std::string err_prefix;  // standard error starts with this
    std::string err_suffix;  // and ends with this
  };
  // The first two rows give no err_prefix, so their suffix must be the whole of standard error.
  // The last row pins both ends, where the same message appears twice, and leaves the flag list
  // between them open.
  const std::vector<Case> cases = {
      {{"simulate"}, "", "", "simulate: need -trace <file> (or -gen to make one)\n"},
      {{"simulate", "-gen", "steady"}, "", "", "simulate: -gen needs -o <file>\n"},

      // Flag errors and help go to standard error, as every other command's do.
      {{"simulate", "-x"}, "",
       "flag provided but not defined: -x\nUsage of simulate:\n",
       "simulate: flag provided but not defined: -x\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const RunResult run = RunDravok(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.starts_with(c.out_prefix)) << run.out;
    // Any string starts with an empty prefix, so the check above proves nothing in that case; an
    // empty out_prefix therefore demands empty output.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    EXPECT_TRUE(run.err.ends_with(c.err_suffix)) << run.err;
    if (c.err_prefix.empty()) {
      EXPECT_EQ(run.err, c.err_suffix);
    }
  }
}

// A flag's help text in a command's flag list: from its "  -name " line to the next flag.
std::string FlagHelp(const std::string& help, const std::string& name) {
  // The line feed and indent tie the match to the start of a flag line, and the space ends the
  // name, so ca does not match -catalog.
  const size_t at = help.find("\n  -" + name + " ");
  const size_t at_bool = help.find("\n  -" + name + "\n");
  const size_t start = at != std::string::npos ? at : at_bool;
  if (start == std::string::npos) return "";
  // The search begins one past start because start itself sits on the pattern and would be found
  // again.
  const size_t end = help.find("\n  -", start + 1);
  // With start 20 and end 75 this takes 54 characters, 21 to 74, without the line feeds on either
  // side; the last flag runs to the end of the text.
  return help.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Every command answers -h with its flag list on one stream and exit status 0, running
// nothing (list-gpus does not call nvidia-smi, serve does not start). The shared flags
// read the same everywhere: a -key the command makes when missing says so, -controller
// defaults to https, -ca names the anchor to give under two tiers.
TEST(Dispatch, EveryCommandAnswersHelpTheSameWay) {
  const std::vector<std::string> commands = {
      "serve",    "probe",  "id",      "list-gpus", "controller", "verifier", "simulate",   "conformance",
      "root-init", "intermediate", "kek-init", "seal", "manifest", "token", "revoke", "apikey", "audits",
      "scaling",  "trust",  "invite",  "limits",    "credits",    "payouts",  "machines",   "catalog-put",
      "catalog-delete"};
  // Each name here must also be in commands: runs[c] would otherwise insert an empty result, and
  // the flag checks would fail on it.
  const std::vector<std::string> operator_commands = {"token",   "revoke", "apikey",  "audits",   "scaling",
                                                      "trust",   "invite", "limits",  "credits",  "payouts",
                                                      "machines", "catalog-put", "catalog-delete"};
  // One start per command (a start is slow under the sanitizers); the checks below read
  // the answers kept here.
  std::map<std::string, RunResult> runs;
  for (const auto& c : commands) {
    SCOPED_TRACE(c);
    const RunResult& run = runs[c] = RunDravok({c, "-h"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The flag list goes to standard error, simulate's as every other's.
    EXPECT_EQ(run.out, "");
    // Joining the streams lets the text checks still read a list that came out on the wrong one,
    // which the check above has reported.
    const std::string help = run.out + run.err;
    EXPECT_EQ(help.rfind("Usage of " + c + ":\n", 0), 0u) << help;
    // A command without the flag gives an empty string and is passed over; only the wording is
    // checked here, not that the flag exists.
    if (const std::string key = FlagHelp(help, "key"); !key.empty()) {
      EXPECT_NE(key.find("(created if missing"), std::string::npos) << key;
    }
    if (const std::string ctl = FlagHelp(help, "controller"); !ctl.empty()) {
      EXPECT_NE(ctl.find("(default \"https://"), std::string::npos) << ctl;
    }
    if (const std::string ca = FlagHelp(help, "ca"); !ca.empty()) {
      EXPECT_NE(ca.find("root.pem under a two-tier CA"), std::string::npos) << ca;
    }
  }
  // Here a missing flag is a failure, since FlagHelp returns an empty string for it.
  for (const auto& c : operator_commands) {
    SCOPED_TRACE(c);
    for (const char* flag : {"controller", "ca", "key", "join-token"}) {
      EXPECT_NE(FlagHelp(runs[c].err, flag), "") << flag;
    }
  }
  // The node's ledger flag says what an empty value does: the assignment's ledger is used.
  const std::string ledger = FlagHelp(runs["serve"].err, "ledger");
  EXPECT_NE(ledger.find("assignment"), std::string::npos) << ledger;
  EXPECT_EQ(ledger.find("no receipts"), std::string::npos) << ledger;
}

TEST(Dispatch, SimulateGenSucceeds) {
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("dispatch_sim_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "t.jsonl").string();
  const RunResult gen = RunDravok({"simulate", "-gen", "bursty", "-o", file, "-hours", "1", "-peak-rps", "2"});
  EXPECT_EQ(gen.status, 0);
  EXPECT_EQ(gen.err, "");
  EXPECT_TRUE(gen.out.ends_with(" requests over 1 hours written to " + file + "\n")) << gen.out;
  const RunResult run = RunDravok({"simulate", "-trace", file});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.starts_with("sim-model: ")) << run.out;
  // The checks above are EXPECTs, which do not return early, so the folder is removed even after a
  // failed check.
  std::filesystem::remove_all(dir);
}

}  // namespace
