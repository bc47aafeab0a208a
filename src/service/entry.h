// The process entry point: reads the command line, fixes the work folder, creates and loads the
// configuration and state files, and hands them to the service. main() only sets up the start-up
// log and calls Main.
#pragma once

#include <string>

#include "quonkit/error.h"

namespace vexo::service {

// The value of -c, empty when -c is absent. Arguments after the options are ignored. Any other
// option, or -c without a value, is an error whose text is the complaint. Uses getopt, so not
// thread-safe.
[[nodiscard]] quonkit::Result<std::string> ParseWorkDir(int argc, char* argv[]);

// The usage text printed with a complaint about the command line.
std::string Usage(const std::string& program);

// Runs the process and returns its exit status: 2 for a malformed command line (complaint and
// usage on standard error) and for a file that cannot be copied from the defaults or loaded
// (error text on standard output without a line end, then the reason on standard error);
// otherwise whatever the service returns.
int Main(int argc, char* argv[]);

}  // namespace vexo::service
