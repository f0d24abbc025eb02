// The run configuration every askmate operation passes around: where the assistant service is,
// how the client behaves, what the request tells the service about the machine, and the thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "askmate/mcp/mcp.h"
#include "askmate/types/types.h"

namespace norvak::askmate::common {

struct BackendConfig {
  std::string BaseURL;
  // Request tracing on standard error.
  bool Debug = false;
};

struct ClientConfig {
  std::string WorkingDir;
  bool Debug = false;
  bool ShellOut = false;
  bool FakeData = false;
  bool Chat = false;
  bool Obnoxious = false;
  std::string ThreadID;
};

struct QuillonContext {
  std::string DesktopVersion;
  std::string Version;
  std::string Origin;
  std::string Action;
  std::string Email;
  std::string UUID;
  std::string Quillon;
  bool SupportsMoreFiles = false;
  bool SupportsProjectStructure = false;
  bool AllowWritingFiles = false;
  bool DisableHyperlinks = false;
  std::string ProjectStructure;
  std::string TerminalType;
};

// Copied by value; the thread is shared, so the caller and the agent loop append to one.
struct QuillonConfig {
  common::BackendConfig BackendConfig;
  common::ClientConfig ClientConfig;
  QuillonContext Context;
  std::shared_ptr<types::Thread> Thread = std::make_shared<types::Thread>();
  std::string ThreadID;
  std::vector<mcp::Tool> LocalTools;
};

}  // namespace norvak::askmate::common
