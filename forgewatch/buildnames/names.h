// A build's display name and project identity, from its frontend attributes and the local state
// the build command line saved when it started the build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/describe.h"
#include "buildplugin/localstate/localstate.h"

namespace norvak::forgewatch::buildnames {

struct LocalState {
  std::string Target;
  std::string LocalPath;
  std::string NorvakfilePath;
  std::string GroupRef;
  std::string StatePath;
  std::string BuilderName;
  std::string NodeName;
};
BOOST_DESCRIBE_STRUCT(LocalState, (), (Target, LocalPath, NorvakfilePath, GroupRef, StatePath, BuilderName, NodeName))
NORVAK_TAGS(LocalState, {"GroupRef", R"(json:",omitempty")"})

using Attrs = std::map<std::string, std::string>;

// The record's four fields with a Git context URL's scheme mended and a remote prefix cut from
// the build-definition path.
buildplugin::localstate::State fixLocalState(buildplugin::localstate::State s);
bool isRemoteURL(const std::string& text);
std::string buildName(const Attrs& attrs, const LocalState* ls);
// 0 when the build names nothing to tell its project by.
uint64_t buildIdentity(const Attrs& attrs, const LocalState* ls);
// The local state of an imported build: its stored fields, found in the imported builder's
// one node.
LocalState importedLocalState(const buildplugin::localstate::State& s);

}  // namespace norvak::forgewatch::buildnames
