#include <iostream>

#include "client/app/main/start.h"

int main(int argc, char** argv) {
  return velmor::Main(argc - 1, argv + 1, velmor::BuiltInDefaults(), std::cout, std::cerr);
}
