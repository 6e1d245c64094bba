// Archive unpacking (`velmor::Unpack`): any bytes, read as a zip or a tar.gz, either
// unpack or fail; nothing lands outside the destination folder, links stay inside
// their folder, and no file keeps setuid, setgid, sticky or group or world write bits.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/app/fetch.h"
#include "fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Work() {
  static const fs::path dir = fs::temp_directory_path() / ("fuzz_client_unpack_" + std::to_string(::getpid()));
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool zip = in.Byte() & 1;
  const fs::path work = Work();
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work / "out");
  const fs::path archive = work / (zip ? "a.zip" : "a.tar.gz");
  {
    std::ofstream f(archive, std::ios::binary);
    auto rest = in.RestText();
    f.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  }
  const fs::path dest = work / "out" / "dest";
  (void)velmor::Unpack(archive, dest);

  // Only the archive and the destination exist in the work folder.
  for (const auto& e : fs::directory_iterator(work)) {
    FUZZ_CHECK(e.path() == archive || e.path() == work / "out");
  }
  for (const auto& e : fs::directory_iterator(work / "out")) FUZZ_CHECK(e.path() == dest);
  if (fs::exists(dest)) {
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
      if (S_ISLNK(st.st_mode)) {
        std::string target = fs::read_symlink(it->path()).string();
        FUZZ_CHECK(!target.empty() && target != "." && target != "..");
        FUZZ_CHECK(target.find_first_of("/\\:") == std::string::npos);
      } else if (S_ISREG(st.st_mode)) {
        FUZZ_CHECK((st.st_mode & 07022) == 0);
        FUZZ_CHECK((st.st_mode & 0600) == 0600);
      } else {
        FUZZ_CHECK(S_ISDIR(st.st_mode));
      }
    }
  }
  fs::remove_all(work, ec);
  return 0;
}
