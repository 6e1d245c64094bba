// dravok: one console program for every server role and operator tool; the first
// argument names the command.
#include <string>
#include <vector>

#include "dravok/cli/commands.h"
#include "dravok/wire/tables.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  wire::InitTables();
  platform::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::Dispatch(args);
}
