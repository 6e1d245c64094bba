// The local runner on the real llama-server and the tiny model in DV_LLAMA_DIR (a folder
// with bin/ and models/), so the fake and the real engine are seen to agree on what the
// runner relies on. Skipped when DV_LLAMA_DIR is not set.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/local/runner.h"
#include "testing/kit/velmor_local.h"
#include "testing/kit/real_llama.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

struct Reply {
  base::Result<net::ClientResponse> resp = base::Err("not sent");
  std::string body;
};

Reply run(LocalRunner& r, const std::string& path, const std::string& body, const LocalModel& m) {
  Reply out;
  out.resp = r.Do({}, path, body, m, [](const net::ClientResponse&) { return true; },
                  [&](std::string_view piece) {
                    out.body.append(piece);
                    return true;
                  });
  return out;
}

TEST(RealLlamaLocal, ChatStreamedAndWholeEmbeddingsAndSpeed) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the real llama-server is not started";
  const fs::path bin = llama->bin, model = llama->model;
  ASSERT_TRUE(fs::exists(bin / "llama-server")) << bin;
  ASSERT_TRUE(fs::exists(model)) << model;

  testkit::Scratch data;
  LocalRunner r(data.path());
  r.Server = [&]() -> base::Result<fs::path> { return bin / "llama-server"; };
  const LocalModel m{.Name = "tiny", .File = model.string(), .Source = "velmor"};

  Reply whole = run(r, "/v1/chat/completions",
                    R"({"model":"tiny","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})", m);
  ASSERT_TRUE(whole.resp) << whole.resp.error().message();
  EXPECT_EQ(whole.resp->status, 200) << whole.body;
  EXPECT_NE(whole.body.find("\"choices\""), std::string::npos) << whole.body;
  EXPECT_GT(r.Speed("tiny"), 0) << whole.body;
  EXPECT_EQ(r.Loaded(), "tiny");

  Reply streamed = run(r, "/v1/chat/completions",
                       R"({"model":"tiny","stream":true,"max_tokens":8,"messages":[{"role":"user","content":"hi"}]})", m);
  ASSERT_TRUE(streamed.resp) << streamed.resp.error().message();
  EXPECT_EQ(streamed.resp->status, 200);
  EXPECT_NE(streamed.body.find("data: "), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("predicted_per_second"), std::string::npos) << streamed.body;

  Reply emb = run(r, "/v1/embeddings", R"({"model":"tiny","input":"hello"})", m);
  ASSERT_TRUE(emb.resp) << emb.resp.error().message();
  // A second engine, started with "--embeddings", answers. The tiny model declares no
  // pooling, which the engine's OpenAI-style route refuses; its answer passes unchanged.
  if (emb.resp->status == 200) {
    EXPECT_NE(emb.body.find("\"embedding\""), std::string::npos) << emb.body;
  } else {
    EXPECT_EQ(emb.resp->status, 400) << emb.body;
    EXPECT_NE(emb.body.find("Pooling type"), std::string::npos) << emb.body;
  }
  EXPECT_EQ(r.Loaded(), "tiny");
  r.Stop();
  EXPECT_EQ(r.Loaded(), "");
}

// The real engine killed while it loads, with three chats waiting for it and the
// embeddings engine running before: every caller gets its answer or an error, whole and
// streamed, within a bound.
TEST(RealLlamaLocal, EngineKilledWhileLoadingUnderThreeWaitingChats) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the real llama-server is not started";
  const fs::path bin = llama->bin, model = llama->model;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    testkit::Scratch data;
    auto r = std::make_shared<LocalRunner>(data.path());
    r->Server = [&]() -> base::Result<fs::path> { return bin / "llama-server"; };
    const LocalModel emb{.Name = "emb", .File = model.string(), .Source = "velmor"};
    const LocalModel chat{.Name = "chat", .File = model.string(), .Source = "velmor"};
    ASSERT_TRUE(run(*r, "/v1/embeddings", R"({"model":"emb","input":"hello"})", emb).resp);
    std::atomic<bool> killed{false};
    std::jthread killer([&](std::stop_token st) {
      while (!st.stop_requested()) {
        if (const pid_t p = localtest::chatEnginePid("chat"); p > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::kill(p, SIGKILL);
          killed = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string body = std::string(R"({"model":"chat","max_tokens":8,"stream":)") + (stream ? "true" : "false") +
                             R"(,"messages":[{"role":"user","content":"hi"}]})";
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 3; ++i)
      replies.push_back(std::async(std::launch::async, [&] { return run(*r, "/v1/chat/completions", body, chat); }));
    for (auto& f : replies) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "a caller got no answer";
      Reply rep = f.get();
      if (rep.resp) {
        EXPECT_EQ(rep.resp->status, 200) << rep.body;
        EXPECT_NE(rep.body.find(stream ? "data: " : "\"choices\""), std::string::npos) << rep.body;
      } else {
        EXPECT_FALSE(rep.resp.error().message().empty());
      }
    }
    EXPECT_TRUE(killed);
    killer.request_stop();
    r->Stop();
  }
}

}  // namespace
}  // namespace velmor
