#include "client/app/main/start.h"

#include <ostream>
#include <string_view>

#include "client/app/store.h"
#include "platform/system.h"

namespace velmor {

base::Result<std::filesystem::path> DataFolder(const Defaults& defaults) {
  auto base = BASE_TRY(platform::ConfigDir());
  return base / defaults.folder_name;
}

int Main(int argc, char** argv, const Defaults& defaults, std::ostream& out, std::ostream& err) {
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      out << defaults.version << "\n";
      return 0;
    }
    err << "velmor: unknown argument " << a << "\n";
    return 2;
  }
  auto dir = DataFolder(defaults);
  if (!dir) {
    err << "velmor: " << dir.error().message() << "\n";
    return 1;
  }
  auto store = OpenStore(*dir, defaults.gateway, defaults);
  if (!store) {
    err << "velmor: " << store.error().message() << "\n";
    return 1;
  }
  err << "velmor: settings in " << dir->string() << " are readable; the local server is not in this build yet\n";
  return 1;
}

}  // namespace velmor
