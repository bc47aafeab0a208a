// The push channel's idle cost: opens a push connection to each speaker given on the command
// line (or none with --no-push), waits until all are connected, then stays idle and reports the
// process's resident memory, its peak, the CPU it used over the idle period and the most the
// push service held in buffers. Run by bench/push_idle.py against simulated speakers in a
// network namespace, and by bench/push_flood.py against hostile peers on loopback.
//   push_idle [--no-push] [--seconds S] [--ping-ms P] [--port PORT] IP...
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include "push/push_service.h"

namespace {

long StatusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::atol(line + n + 1);
    }
  }
  std::fclose(f);
  return value;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool push = true;
  int seconds = 60;
  int pingMs = 30000;
  int port = vexo::push::kPushPort;
  std::vector<std::string> ips;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-push") {
      push = false;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--ping-ms" && i + 1 < argc) {
      pingMs = std::atoi(argv[++i]);
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      ips.push_back(arg);
    }
  }
  spdlog::set_level(spdlog::level::warn);

  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  int texts = 0;
  std::optional<vexo::push::PushService> service;
  std::vector<vexo::push::PushConnection> conns;
  if (push) {
    vexo::push::PushOptions options;
    options.pingInterval = std::chrono::milliseconds(pingMs);
    options.deadAfter = std::chrono::milliseconds(pingMs * 2 + 5000);
    service.emplace(options);
    for (const std::string& ip : ips) {
      auto [conn, err] = service->Open({ip, ip, port}, [&](vexo::push::PushEvent e) {
        std::lock_guard lock(mu);
        connected += e.kind == vexo::push::PushEvent::Kind::kConnected ? 1 : 0;
        connected -= e.kind == vexo::push::PushEvent::Kind::kDisconnected ? 1 : 0;
        texts += e.kind == vexo::push::PushEvent::Kind::kText ? 1 : 0;
        cv.notify_all();
      });
      if (err) {
        std::fprintf(stderr, "push_idle: %s\n", err.Text().c_str());
        return 1;
      }
      conns.push_back(std::move(conn));
    }
    std::unique_lock lock(mu);
    const int want = static_cast<int>(ips.size());
    // Every connection up and greeted with its banner.
    if (!cv.wait_for(lock, std::chrono::seconds(30),
                     [&] { return connected == want && texts >= want; })) {
      std::fprintf(stderr, "push_idle: only %d of %d connected\n", connected, want);
      return 1;
    }
  }

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int stillConnected = 0;
  {
    std::lock_guard lock(mu);
    stillConnected = connected;
  }
  const std::size_t heldPeak = service ? service->Buffers().peak : 0;
  std::printf(
      "push=%d connections=%d still_connected=%d rss_kb=%ld hwm_kb=%ld cpu_ms=%.2f wall_s=%.1f "
      "cpu_ms_per_min=%.2f held_peak_kb=%zu\n",
      push ? 1 : 0, static_cast<int>(ips.size()), stillConnected, StatusKb("VmRSS"),
      StatusKb("VmHWM"), cpu * 1000, wall, cpu * 1000 * 60 / wall, heldPeak / 1024);
  return 0;
}
