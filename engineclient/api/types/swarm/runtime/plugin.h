// The plug-in that a cluster task runs instead of a container, and the privileges granted to it.
// Inside a task spec the records travel as JSON with lower-case keys; on their own they have the
// protocol-buffer form of plugin.proto.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"

namespace google::protobuf {
class Descriptor;
}

namespace norvak::engineclient::api::types::swarm::runtime {

// The operations both wire records share.
template <typename T>
struct WireRecord {
  size_t Size() const;
  std::string Marshal() const;
  // Encodes into the first Size() bytes of buf (at least that long); returns Size().
  size_t MarshalTo(std::span<char> buf) const;
  // Encodes so that the message ends at the end of buf; returns the bytes written.
  size_t MarshalToSizedBuffer(std::span<char> buf) const;
  // Decodes into the record without clearing it: fields the input lacks keep their values and
  // lists are appended to.
  base::Error Unmarshal(std::string_view data);
  void Reset() { static_cast<T&>(*this) = T{}; }
  // The compact text format of the protocol-buffer runtime.
  std::string String() const;
};

struct PluginPrivilege : WireRecord<PluginPrivilege> {
  std::string Name;
  std::string Description;
  std::vector<std::string> Value;

  const std::string& GetName() const { return Name; }
  const std::string& GetDescription() const { return Description; }
  const std::vector<std::string>& GetValue() const { return Value; }
  // The message in plugin.proto; its index() is its path in the file.
  static const google::protobuf::Descriptor* Descriptor();
  friend bool operator==(const PluginPrivilege& a, const PluginPrivilege& b) {
    return a.Name == b.Name && a.Description == b.Description && a.Value == b.Value;
  }
};
BOOST_DESCRIBE_STRUCT(PluginPrivilege, (), (Name, Description, Value))
NORVAK_TAGS(PluginPrivilege, {"Name", R"(json:"name,omitempty")"},
            {"Description", R"(json:"description,omitempty")"}, {"Value", R"(json:"value,omitempty")"})

struct PluginSpec : WireRecord<PluginSpec> {
  std::string Name;
  std::string Remote;
  std::vector<PluginPrivilege> Privileges;
  bool Disabled = false;
  std::vector<std::string> Env;

  const std::string& GetName() const { return Name; }
  const std::string& GetRemote() const { return Remote; }
  const std::vector<PluginPrivilege>& GetPrivileges() const { return Privileges; }
  bool GetDisabled() const { return Disabled; }
  const std::vector<std::string>& GetEnv() const { return Env; }
  static const google::protobuf::Descriptor* Descriptor();
  friend bool operator==(const PluginSpec& a, const PluginSpec& b) {
    return a.Name == b.Name && a.Remote == b.Remote && a.Privileges == b.Privileges && a.Disabled == b.Disabled &&
           a.Env == b.Env;
  }
};
BOOST_DESCRIBE_STRUCT(PluginSpec, (), (Name, Remote, Privileges, Disabled, Env))
NORVAK_TAGS(PluginSpec, {"Name", R"(json:"name,omitempty")"}, {"Remote", R"(json:"remote,omitempty")"},
            {"Privileges", R"(json:"privileges,omitempty")"}, {"Disabled", R"(json:"disabled,omitempty")"},
            {"Env", R"(json:"env,omitempty")"})

}  // namespace norvak::engineclient::api::types::swarm::runtime
