// Where builds run on a builder node came from on this machine, kept under "refs" in the
// millctl configuration folder by the build command line. This side only reads the records and
// removes them when their builder or node goes away.
#pragma once

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/result.h"
#include "buildplugin/util/confutil/confutil.h"

namespace norvak::buildplugin::localstate {

inline constexpr std::string_view kRefsDir = "refs";
inline constexpr std::string_view kGroupDir = "__group__";

struct State {
  std::string Target;
  std::string LocalPath;
  std::string NorvakfilePath;
  std::string GroupRef;
};
BOOST_DESCRIBE_STRUCT(State, (), (Target, LocalPath, NorvakfilePath, GroupRef))
NORVAK_TAGS(State, {"GroupRef", R"(json:",omitempty")"})

struct StateGroup {
  std::vector<std::string> Targets;
  // Each member as "<builder>/<node>/<ref>".
  std::vector<std::string> Refs;
};
BOOST_DESCRIBE_STRUCT(StateGroup, (), (Targets, Refs))
NORVAK_TAGS(StateGroup, {"Targets", R"(json:",omitempty")"})

class LocalState {
 public:
  base::Result<State> ReadRef(const std::string& builderName, const std::string& nodeName,
                              const std::string& id) const;
  base::Result<StateGroup> ReadGroup(const std::string& id) const;
  base::Error RemoveBuilder(const std::string& builderName) const;
  // The node's records, and each group record whose every member was built on this node.
  base::Error RemoveBuilderNode(const std::string& builderName, const std::string& nodeName) const;
  std::string GroupDir() const;

 private:
  friend base::Result<LocalState> New(const util::confutil::Config& cfg);
  explicit LocalState(util::confutil::Config cfg) : cfg_(std::move(cfg)) {}
  base::Error removeGroup(const std::string& id) const;
  std::string refsDir() const;

  util::confutil::Config cfg_;
};

base::Result<LocalState> New(const util::confutil::Config& cfg);

}  // namespace norvak::buildplugin::localstate
