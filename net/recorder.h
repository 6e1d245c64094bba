// For tests of handlers without a server: keeps the response in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/writer.h"

namespace net {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  Headers& trailers() override { return trailers_; }
  void Abort() override { aborted = true; }
  // Parking is not supported by the recorder: returns nullptr.
  std::shared_ptr<Deferred> Park() override { return nullptr; }

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return header_; }
  std::string body;
  bool flushed = false;
  bool aborted = false;

 private:
  Headers header_, trailers_;
  int status_ = 0;
};

}  // namespace net
