// How a stand-in program was started, kept for the tests that start it: one JSON line per
// start in <$NORVAK_STANDIN_RECORDS>/<program>.jsonl with the argument vector, the names of the
// environment variables (never their values) and the working folder.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"

namespace norvak::standins::launchrecord {

struct Launch {
  std::vector<std::string> Argv;
  std::vector<std::string> Env;
  std::string Cwd;
};
BOOST_DESCRIBE_STRUCT(Launch, (), (Argv, Env, Cwd))

// Appends this process's launch; nothing when NORVAK_STANDIN_RECORDS is unset.
base::Error Record(const std::string& program, int argc, char** argv);

// The launches recorded in `file`, oldest first.
std::vector<Launch> Read(const std::string& file);

}  // namespace norvak::standins::launchrecord
