// Browses once for _soundtouch._tcp in the network namespace it is started in and prints, for
// each instance delivered, the milliseconds since the browse began: "<ms> <instance>".
// Run by bench/mdns_first_answer.py inside its lab; never on the machine's own interfaces.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "discovery/mdns/resolver.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INTERFACE BROWSE_MS\n", argv[0]);
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  auto [resolver, err] = vexo::mdns::Resolver::Create({{argv[1]}, true, false});
  if (err) {
    std::fprintf(stderr, "resolver: %s\n", err.Text().c_str());
    return 1;
  }
  auto entries = std::make_shared<vexo::mdns::Resolver::EntryChannel>(0);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(std::atoi(argv[2]));
  if (auto browseErr = resolver->Browse(deadline, "_soundtouch._tcp", "local", entries)) {
    std::fprintf(stderr, "browse: %s\n", browseErr.Text().c_str());
    return 1;
  }
  while (auto e = entries->ReceiveFor(deadline + std::chrono::seconds(1) - Clock::now())) {
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%.1f %s\n", ms, e->instance.c_str());
    std::fflush(stdout);
  }
  return 0;
}
