// Runs the local services (and so the relay) on 127.0.0.1 until standard
// input closes; prints the bound port on the first line.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/services.h"
#include "net/runtime.h"

int main(int argc, char** argv) {
  using namespace harlowmere::core;
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 0;
  Runtime runtime(threads, 2);
  ServicesSlots slots;
  ServicesOptions options;
  options.runtime = &runtime;
  start_services(slots, options);
  auto handle = slots.services.get();
  if (!handle) {
    std::fprintf(stderr, "%s\n", slots.services_error.get().c_str());
    return 1;
  }
  std::printf("%u\n", handle->state().config->port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  slots.services.take();
  return 0;
}
