// The ComfyUI front end: an in-process HTTP server on the engine port that answers
// OpenAI-style image and video requests by filling the assignment's workflow, running
// it as a ComfyUI job and returning what the job produced. After the last job it asks
// ComfyUI to free its GPU memory (unless the node keeps models loaded).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/node/engine/engine.h"
#include "dravok/wire/catalog.h"
#include "net/client.h"
#include "net/server.h"

namespace media {

// ComfyUI's reply to a submission.
struct comfySubmitted {
  std::string PromptID;
  base::json::Raw NodeErrors;
  BASE_JSON_FIELDS(Field("prompt_id", &comfySubmitted::PromptID), Field("node_errors", &comfySubmitted::NodeErrors));
};

// One file a job produced.
struct comfyFile {
  std::string Filename, Subfolder, Type;
  BASE_JSON_FIELDS(Field("filename", &comfyFile::Filename), Field("subfolder", &comfyFile::Subfolder),
                   Field("type", &comfyFile::Type));
};
struct comfyOutput {
  std::vector<comfyFile> Images, Videos, Gifs;
  BASE_JSON_FIELDS(Field("images", &comfyOutput::Images), Field("videos", &comfyOutput::Videos),
                   Field("gifs", &comfyOutput::Gifs));
};
struct comfyStatus {
  std::string StatusStr;
  bool Completed = false;
  base::json::Raw Messages;
  BASE_JSON_FIELDS(Field("status_str", &comfyStatus::StatusStr), Field("completed", &comfyStatus::Completed),
                   Field("messages", &comfyStatus::Messages));
};
struct comfyHistoryEntry {
  comfyStatus Status;
  std::map<std::string, comfyOutput> Outputs;
  BASE_JSON_FIELDS(Field("status", &comfyHistoryEntry::Status), Field("outputs", &comfyHistoryEntry::Outputs));
};
using comfyHistory = std::map<std::string, comfyHistoryEntry>;

// ComfyUI's queue: only the counts matter.
struct comfyQueue {
  std::vector<base::json::Raw> Running, Pending;
  BASE_JSON_FIELDS(Field("queue_running", &comfyQueue::Running), Field("queue_pending", &comfyQueue::Pending));
};

class comfyAdapter : public std::enable_shared_from_this<comfyAdapter> {
 public:
  comfyAdapter(std::string base, std::string model, std::string workflow, std::optional<wire::VideoDefaults> video,
               bool keep_models);
  ~comfyAdapter();

  // The front end's handler.
  void serve(const net::Request& req, net::ResponseWriter& w);

  // Submits the filled workflow, polls its history until it ends and downloads its files.
  // A job whose caller leaves (stop) is withdrawn from ComfyUI's queue once.
  base::Result<std::vector<std::string>> run(std::stop_token stop, const std::string& filled);
  base::Result<std::string> fetch(std::stop_token stop, const std::string& url);

  void scheduleFree();
  void cancelFree();
  void freeIfIdle();

  // Tests shorten these; 0 means the defaults (300 ms, 5 minutes, 15 s).
  base::Duration poll{0};
  base::Duration freeAfter{0};
  base::Duration keepAlive{0};
  std::atomic<int64_t> active{0};

 private:
  void imageJob(const net::Request& req, net::ResponseWriter& w);
  void videoJob(const net::Request& req, net::ResponseWriter& w);

  std::string base_;
  std::string model_;
  std::string workflow_;
  std::optional<wire::VideoDefaults> video_;
  bool keepModels_;
  net::Client client_;
  std::mutex mu_;
  std::optional<base::Timer> freeTimer_;
};

// The process handle of an in-process front end: Kill closes its server at once.
class inprocProc : public node::engineProc {
 public:
  inprocProc(std::unique_ptr<net::Server> srv, std::shared_ptr<void> keep) : srv_(std::move(srv)), keep_(std::move(keep)) {}
  bool Exited() const override { return done_.load(); }
  void Kill() override;

 private:
  std::mutex mu_;
  std::unique_ptr<net::Server> srv_;
  std::shared_ptr<void> keep_;
  std::atomic<bool> done_{false};
};

// Starts the front end of a ComfyUI assignment on 127.0.0.1:port. Nothing is sent to
// ComfyUI yet; its health shows in the front end's /health. adapter, when given, receives
// the adapter (tests shorten its periods).
base::Result<std::unique_ptr<inprocProc>> startComfy(const std::string& base, int port, bool keep_models,
                                                     const wire::Assignment& a,
                                                     std::shared_ptr<comfyAdapter>* adapter = nullptr);

// The front ends' server settings: 10 s for a request's header, 1 MiB bodies.
net::ServerOptions frontEndOptions();

// Reads a reply, keeping at most cap bytes of its body.
struct cappedReply {
  int status = 0;
  std::string body;
};
base::Result<cappedReply> fetchCapped(net::Client& client, const net::ClientRequest& req, size_t cap);
// "404 Not Found".
std::string statusLine(int status);
// Writes a plain-text error: the message and a line feed.
void plainError(net::ResponseWriter& w, int status, std::string_view message);
// Writes v as JSON with a line feed.
void jsonReply(net::ResponseWriter& w, int status, const std::string& json);

}  // namespace media
