// Test support: a command-line object over a configuration folder of its own, with the contexts a
// test names.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command/cli.h"
#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "cli/context/norvak/endpoint.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::testing {

class CliFolder {
 public:
  // Contexts as name and engine host; current names the current one ("default" for the built-in).
  CliFolder(const std::vector<std::pair<std::string, std::string>>& contexts, const std::string& current,
            const std::string& configJSON = "") {
    for (const char* name : {"NORVAK_HOST", "NORVAK_CONTEXT", "MILLCTL_CONFIG", "NORVAK_CONFIG"}) env_.Unset(name);
    // The built-in context's engine is a pipe: reaching it makes the pipe folder, which must be
    // the test's own, not the machine's.
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    cli::config::SetDir(dir_.path());
    {
      auto setup = NewCli();
      for (const auto& [name, host] : contexts) {
        EXPECT_FALSE(setup->ContextStore()->CreateOrUpdate(
            {.Name = name,
             .Metadata = std::make_shared<cli::context::store::Typed<cli::command::NorvakContext>>(),
             .Endpoints = {{"norvak", std::make_shared<cli::context::store::Typed<cli::context::norvak::EndpointMeta>>(
                                          cli::context::norvak::EndpointMeta{host, false})}}}));
      }
    }
    std::string config = configJSON.empty() ? "{}" : configJSON;
    if (current != "default") config.insert(1, "\"currentContext\":\"" + current + "\"" + (config.size() > 2 ? "," : ""));
    std::ofstream(dir_.Join("config.json")) << config;
    cli_ = NewCli();
  }

  cli::command::NorvakCli& cli() { return *cli_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  static std::unique_ptr<cli::command::NorvakCli> NewCli() {
    auto c = cli::command::NewNorvakCli();
    EXPECT_TRUE(c.ok());
    EXPECT_FALSE((*c)->Initialize({}));
    return std::move(*c);
  }

  platform::testing::ScopedEnv env_;
  platform::testing::TempDir dir_;
  std::unique_ptr<cli::command::NorvakCli> cli_;
};

}  // namespace norvak::buildplugin::testing
