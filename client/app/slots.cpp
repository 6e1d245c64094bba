#include "client/app/slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

NoSharing::NoSharing(std::filesystem::path dir) : dir_(std::move(dir)) { st_.since = base::Time::Now(); }

ShareStatus NoSharing::Status() { return st_; }

std::string NoSharing::LogTail(size_t n) { return TailBytes(dir_ / "node.log", n); }

std::string TailBytes(const std::filesystem::path& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  off_t size = st.st_size;
  // For a file of 10 bytes and n = 4 reading starts at 6; a shorter file is read from 0.
  off_t start = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
  std::string out(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (r < 0) {
      ::close(fd);
      return "";
    }
    // The file became shorter after fstat; the resize below drops the unread rest.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  // A start inside the file may fall in mid-line, so the text up to the first line feed goes.
  if (start > 0) {
    size_t nl = out.find('\n');
    if (nl != std::string::npos) out.erase(0, nl + 1);
  }
  return out;
}

std::string NoLocalInference::Probe() {
  return "gpus: []\nengine: \"\"\ngpu use by other programs: 0% (known: false, per program: false, busiest: \"\")\n";
}

}  // namespace velmor
