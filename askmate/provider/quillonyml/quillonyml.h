// The MCP servers a project declares as Compose services in its quillon-mcp.yml, each run by
// the command line's Compose "run" and spoken to over its standard streams. A file starts
// nothing until the user has approved its content once: a cloned repository's file would
// otherwise start (and pull) whatever it names as soon as a question is asked in its folder.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "askmate/provider/provider.h"
#include "base/result.h"

namespace norvak::askmate::provider::quillonyml {

inline constexpr std::string_view kFileName = "quillon-mcp.yml";

// Asks the user whether the servers of the file at path may start; false (or no function)
// starts none.
using ApproveFunc = std::function<bool(const std::string& path)>;

// The contents the user approved, as SHA-256 digests, one a line, in a file of their own
// beside the question history.
class Approvals {
 public:
  // The file beside the question history's (config::HistoryFile).
  static std::string DefaultPath();
  // A missing file is no approval yet.
  static base::Result<Approvals> Load(std::string path);
  bool Has(const std::string& digest) const { return digests_.count(digest) != 0; }
  // Adds the digest and writes the file whole (0600).
  base::Error Add(const std::string& digest);

 private:
  std::string path_;
  std::set<std::string> digests_;
};

// One declared server: its Compose service name, and whether its container goes on exit
// (only the key x-mcp-autoremove holding the boolean false keeps it).
struct mcpService {
  std::string name;
  bool autoremove = true;
};
// The services of a quillon-mcp.yml's text in the file's order; path names the file in errors.
base::Result<std::vector<mcpService>> ParseServices(const std::string& text, const std::string& path);

// "sha256:<hex>" of the bytes.
std::string Digest(std::string_view bytes);

ProviderPtr New(std::string rootDir, bool debug, ApproveFunc approve, std::string approvalsPath = Approvals::DefaultPath());

}  // namespace norvak::askmate::provider::quillonyml
