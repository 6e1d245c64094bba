// Opens the client's Ollama port (router, guard, root text) on a free loopback port with
// the client's data folder and a platform gateway, prints "http://127.0.0.1:PORT" on a
// line of its own and serves until SIGINT or SIGTERM. Nothing is detected: the port
// opens whatever else runs on this computer.
//
//   velmor-ollama-port -data DIR -gateway URL [-listen 127.0.0.1:0]
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/app/store.h"
#include "client/local/ollama_port.h"
#include "client/local/presets.h"
#include "client/local/routing.h"
#include "client/local/runner.h"
#include "net/client.h"
#include "platform/signals.h"

namespace {

class Gateway : public velmor::PlatformTarget {
 public:
  Gateway(velmor::Store& store, std::string base) : store_(store), base_(std::move(base)) {}
  std::string Base() const override { return base_; }
  std::string Key() const override { return store_.Key(); }
  std::shared_ptr<net::Transport> Transport() const override { return client_; }

 private:
  velmor::Store& store_;
  std::string base_;
  std::shared_ptr<net::Client> client_ = std::make_shared<net::Client>();
};

}  // namespace

int main(int argc, char** argv) {
  std::string data, gateway, listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-data") data = argv[i + 1];
    else if (flag == "-gateway") gateway = argv[i + 1];
    else if (flag == "-listen") listen = argv[i + 1];
  }
  if (data.empty() || gateway.empty()) {
    std::cerr << "usage: velmor-ollama-port -data DIR -gateway URL [-listen ADDR]\n";
    return 2;
  }
  std::stop_token signals = platform::StopOnSignals();
  auto store = velmor::OpenStore(data, gateway);
  if (!store) {
    std::cerr << "velmor-ollama-port: " << store.error().message() << "\n";
    return 1;
  }
  auto runner = std::make_shared<velmor::LocalRunner>(data);
  auto presets = std::make_shared<velmor::PresetStore>(std::filesystem::path(data) / "presets.json");
  velmor::ModelRouter router(**store, std::make_shared<Gateway>(**store, gateway), runner, presets);
  velmor::OllamaPort port(**store, router, "0.0.0-test");
  port.ollamaListen = listen;
  port.ollamaDetect = [](std::stop_token) { return velmor::OllamaState{}; };
  (void)(*store)->Update([](velmor::Config& c) { c.ollama_port = true; });
  if (std::string msg = port.syncOllamaPort({}); !msg.empty() || !port.open()) {
    std::cerr << "velmor-ollama-port: cannot open the port: " << msg << "\n";
    return 1;
  }
  std::cout << "http://" << port.Addr() << std::endl;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::stop_callback wake(signals, [&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  l.unlock();
  port.close();
  runner->Stop();
  return 0;
}
