// The Kubernetes command-line tool as the VM's diagnostics run it: where it is, and the
// arguments of one call.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::osmason::common::kubernetes {

struct KubeCtl {
  std::string Ctx;
  std::string Verb;
  std::string Obj;
  std::string Namespace;
  std::vector<std::string> Flags;
  std::vector<std::string> ExtraArgs;
  bool GroupByObj = false;

  std::vector<std::string> Args() const;
};

// The first tool that answers "version" among the product's own, else the first on the
// search path. `folder`: where the product's programs are.
base::Result<std::string> KubeCtlBinary(const std::string& folder = "/usr/local/bin");

}  // namespace norvak::osmason::common::kubernetes
