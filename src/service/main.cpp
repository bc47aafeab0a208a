// vexo-adapter: joins SoundTouch speakers to the hub's MQTT bus. Usage: vexo-adapter [-c DIR].

#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "service/entry.h"

int main(int argc, char* argv[]) {
  // Until the configuration sets up the log, lines go to standard error as text at info level.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
  return vexo::service::Main(argc, argv);
}
