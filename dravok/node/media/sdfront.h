// The stable-diffusion.cpp engine: sd-server behind a front end of our own for image
// models (requests forwarded, every PNG scrubbed), and for video models a renderer that
// runs sd-cli and ffmpeg per request, one render at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "dravok/node/engine/engine.h"
#include "dravok/wire/catalog.h"
#include "net/client.h"
#include "net/server.h"

namespace media {

// One render at a time, served in the order the callers began to wait.
class renderSlot {
 public:
  // False when stop fired before the slot was free.
  bool acquire(std::stop_token stop);
  void release();

 private:
  void skipAbandoned();

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  uint64_t next_ = 0, serving_ = 0;
  std::vector<uint64_t> abandoned_;  // tickets whose holders stopped waiting
};

// The renderer of one video assignment.
class sdVideo {
 public:
  sdVideo(std::string dir, wire::Assignment a);
  using runFn = std::function<base::Status(std::stop_token, const std::vector<std::string>& args, const std::string& cwd)>;

  // Renders a clip and returns its MP4 bytes; the temporary folder is gone afterwards.
  base::Result<std::string> render(std::stop_token stop, const std::string& prompt, int64_t width, int64_t height,
                                   int64_t frames, int64_t seed, int64_t steps);

  std::string dir;
  wire::Assignment a;
  int64_t maxSide = 1024;
  double maxSecs = 4;
  runFn runCLI;
  runFn runFFmpeg;

 private:
  renderSlot sem_;
};

// The front end of an image (upstream set) or video (video set) assignment.
class sdAdapter {
 public:
  void serve(const net::Request& req, net::ResponseWriter& w);

  std::shared_ptr<sdVideo> video;
  std::string model;
  std::string upstream;
  std::string dir;
  int64_t maxSide = 1024;
  std::unique_ptr<net::Client> client;
  base::Duration keepAlive{0};  // 0: 15 s

 private:
  void imageJob(const net::Request& req, net::ResponseWriter& w);
  void generateVideo(const net::Request& req, net::ResponseWriter& w);
};

// A video assignment's engine process that is not there: never exits, Kill does nothing.
class idleProc : public node::engineProc {
 public:
  bool Exited() const override { return false; }
  void Kill() override {}
};

// sd-server (or the idle stand-in) with the front end before it.
class sdProc : public node::engineProc {
 public:
  sdProc(std::unique_ptr<node::engineProc> server, std::unique_ptr<net::Server> front, std::shared_ptr<sdAdapter> ad)
      : server_(std::move(server)), front_(std::move(front)), adapter_(std::move(ad)) {}
  bool Exited() const override { return done_.load() || server_->Exited(); }
  void Kill() override;
  std::optional<std::string> Output() const override { return server_->Output(); }
  std::string Status() const override { return server_->Status(); }
  const std::shared_ptr<sdAdapter>& adapter() const { return adapter_; }

 private:
  std::mutex mu_;
  std::unique_ptr<node::engineProc> server_;
  std::unique_ptr<net::Server> front_;
  std::shared_ptr<sdAdapter> adapter_;
  std::atomic<bool> done_{false};
};

// Starts the engine of an sd.cpp assignment: the front end on port; sd-server (image
// models) on port + 1000. a.File is the local path of the verified model file.
base::Result<std::unique_ptr<sdProc>> startSD(const std::string& dir, int port, const wire::Assignment& a);
base::Result<std::unique_ptr<sdProc>> startSDVideo(const std::string& dir, int port, const wire::Assignment& a);

}  // namespace media
