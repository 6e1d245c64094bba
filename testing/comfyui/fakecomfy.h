// A stand-in for ComfyUI's HTTP API as the node's front end uses it: /system_stats,
// /models, /prompt, /history/{id}, /view, /queue (GET, and POST {"delete": [...]}) and
// /free. Jobs end after a scripted number of history polls with a scripted outcome; every
// call is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/server.h"

namespace fakecomfy {

struct File {
  std::string filename, subfolder, type, data;
};

struct Script {
  int submit_status = 200;
  std::string prompt_id = "job-1";  // empty: a 200 reply without an id
  int polls = 1;                    // history polls before the job has an entry that ended
  std::string outcome = "success";  // "success", "error", or "never" (never ends)
  std::map<std::string, std::vector<File>> outputs;  // output node id -> images
  int queue_status = 200;
  int queue_running = 0, queue_pending = 0;
  bool stats_ok = true;
};

struct Call {
  std::string method, path, query, body;
};

class Server {
 public:
  Server();
  ~Server();
  // "http://127.0.0.1:port"
  const std::string& base() const { return base_; }
  void set(Script s);
  std::vector<Call> calls() const;
  // Calls of that method and path.
  size_t count(const std::string& method, const std::string& path) const;

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<Call> calls_;
  std::map<std::string, int> polls_;
  std::unique_ptr<net::Server> srv_;
  std::string base_;
};

}  // namespace fakecomfy
