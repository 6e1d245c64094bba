/*
 * Starts the client with its built-in defaults, dropping the program name from the arguments.
 */
#include <iostream>

#include "client/app/main/start.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  platform::RaiseOpenFileLimit();
  return velmor::Main(argc - 1, argv + 1, velmor::BuiltInDefaults(), std::cout, std::cerr);
}
