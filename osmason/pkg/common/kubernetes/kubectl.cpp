/*
 * Builds the argument list of one kubectl call and finds the program to run. Args puts the
 * context, namespace and flags before the verb, and leaves out empty parts.
 */
#include "osmason/pkg/common/kubernetes/kubectl.h"

#include "base/process.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::osmason::common::kubernetes {

std::vector<std::string> KubeCtl::Args() const {
  std::vector<std::string> out;
  if (!Ctx.empty()) out.insert(out.end(), {"--context", Ctx});
  if (!Namespace.empty()) out.insert(out.end(), {"--namespace", Namespace});
  out.insert(out.end(), Flags.begin(), Flags.end());
  out.push_back(Verb);
  if (!Obj.empty()) out.push_back(Obj);
  out.insert(out.end(), ExtraArgs.begin(), ExtraArgs.end());
  return out;
}

base::Result<std::string> KubeCtlBinary(const std::string& folder) {
  for (const std::string& candidate : {folder + "/kubectl.norvak", folder + "/kubectl.exe"}) {
    base::Command cmd(candidate, {"version"});
    cmd.Stdout = base::Stdio::Null();
    cmd.Stderr = base::Stdio::Null();
    // An empty error means the tool started and exited with zero; a missing or failing one passes
    // the turn to the next name.
    if (!cmd.Run()) return candidate;
  }
  // These are only looked up, not run, so a broken tool on the search path is still returned.
  for (const char* name : {"kubectl.norvak", "kubectl.exe", "kubectl"}) {
    if (auto path = base::LookPath(name); path.ok()) return *path;
  }
  return base::Error(errordef::NewNorvakDesktopError("kubernetes", base::Error::New("kubectl binary not found")));
}

}  // namespace norvak::osmason::common::kubernetes
