// vexo-adapter: joins SoundTouch speakers to the hub's MQTT bus. Usage: vexo-adapter [-c DIR].

#include <memory>

#include <malloc.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "service/entry.h"

int main(int argc, char* argv[]) {
  // A hub has little memory. With one malloc arena, and blocks of 32 KiB and more mapped on
  // their own and returned when freed, a burst of large bus messages does not leave the
  // process resident at the burst's peak (glibc's defaults keep up to 8 arenas per core).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  // Until the configuration sets up the log, lines go to standard error as text at info level.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
  return vexo::service::Main(argc, argv);
}
