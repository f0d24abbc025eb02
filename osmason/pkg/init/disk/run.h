// The disk tools, run with an argument list under the caller's context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::disk {

// The package's component logger, "disk".
const logger::ComponentLogger& Log();

struct Ran {
  std::string output;  // standard output, with standard error when combined
  int code = -1;       // exit status; -1 when killed or never started
  bool started = false;
  base::Error err;     // empty on exit status 0
};

// input, when not empty, is the tool's standard input.
Ran RunTool(const base::Context& ctx, const std::string& path, std::vector<std::string> args,
            const std::string& input = "", bool combined = true);

}  // namespace norvak::osmason::init::disk
