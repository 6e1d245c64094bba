/*
 * Keeps the first non-zero status given; a write or flush that comes before one fixes it at 200.
 */
#include "net/recorder.h"

namespace net {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  if (status_ == 0) status_ = 200;
  flushed = true;
  return true;
}

}  // namespace net
