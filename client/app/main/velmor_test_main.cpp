// velmor for system tests: the built-in values come from the JSON file named by
// VELMOR_TEST_DEFAULTS (members absent there keep the build's values).
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "base/json.h"
#include "client/app/main/start.h"

int main(int argc, char** argv) {
  velmor::Defaults d = velmor::BuiltInDefaults();
  if (const char* path = std::getenv("VELMOR_TEST_DEFAULTS"); path && *path) {
    auto text = base::ReadFile(path);
    if (!text) {
      std::cerr << "velmor-test: " << text.error().message() << "\n";
      return 1;
    }
    if (auto st = base::json::DecodeInto(*text, d); !st) {
      std::cerr << "velmor-test: " << path << ": " << st.error().message() << "\n";
      return 1;
    }
  }
  return velmor::Main(argc - 1, argv + 1, d, std::cout, std::cerr);
}
