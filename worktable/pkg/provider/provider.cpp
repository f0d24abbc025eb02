#include "worktable/pkg/provider/provider.h"

#include "base/format.h"
#include "base/strings.h"

namespace norvak::worktable::provider {

namespace {

std::string field(const std::string& kv) {
  if (kv.find_first_of(",\"") == std::string::npos) return kv;
  return "\"" + base::ReplaceAll(kv, "\"", "\"\"") + "\"";
}

}  // namespace

std::string MountOption(const engineclient::api::types::mount::Mount& m) {
  std::vector<std::string> fields = {field("type=" + m.Type), field("source=" + m.Source), field("target=" + m.Target)};
  if (m.ReadOnly) fields.push_back("readonly");
  return base::Join(fields, ",");
}

std::vector<std::string> WSLRunArgs(const std::string& agentSocket, const engineclient::api::types::mount::Mount& source,
                                    const std::vector<std::string>& labels, const std::string& image) {
  std::vector<std::string> args = {"norvak", "run", "--rm", "-d", "-v",
                                   base::Sprintf("%s:%s", agentSocket, kContainerAgentSocket), "--mount",
                                   MountOption(source)};
  for (const auto& l : labels) {
    args.push_back("--label");
    args.push_back(l);
  }
  args.insert(args.end(), {"--entrypoint", "sleep", image, "infinity"});
  return args;
}

}  // namespace norvak::worktable::provider
