// medicor's command line: the global option, the command words, their options, messages and
// exit codes (0 success and help, 1 every error medicor finds and an interrupt, 2 a malformed
// or unknown option).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cmdline.h"

namespace norvak::medicor {

// The options of each level: the global ones, and those of gather and upload.
struct Options {
  std::string path, id;
  bool upload = false;
};
std::unique_ptr<base::cmdline::FlagSet> GlobalFlags(Options& o);
std::unique_ptr<base::cmdline::FlagSet> GatherFlags(Options& o);
std::unique_ptr<base::cmdline::FlagSet> UploadFlags(Options& o);

// Runs the program with its arguments (argv[0] first) and returns its exit code.
int Main(const std::vector<std::string>& argv);

}  // namespace norvak::medicor
