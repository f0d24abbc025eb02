// Cluster nodes and the resources they offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "engineclient/api/types/swarm/common.h"
#include "engineclient/api/types/swarm/swarm.h"

namespace norvak::engineclient::api::types::swarm {

struct NodeSpec : Annotations {
  std::string Role;
  std::string Availability;
  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeSpec, (Annotations), (Role, Availability))
NORVAK_TAGS(NodeSpec, {"Role", R"(json:",omitempty")"}, {"Availability", R"(json:",omitempty")"})

struct NamedGenericResource {
  std::string Kind;
  std::string Value;
  friend bool operator==(const NamedGenericResource&, const NamedGenericResource&) = default;
};
BOOST_DESCRIBE_STRUCT(NamedGenericResource, (), (Kind, Value))
NORVAK_TAGS(NamedGenericResource, {"Kind", R"(json:",omitempty")"}, {"Value", R"(json:",omitempty")"})

struct DiscreteGenericResource {
  std::string Kind;
  int64_t Value = 0;
  friend bool operator==(const DiscreteGenericResource&, const DiscreteGenericResource&) = default;
};
BOOST_DESCRIBE_STRUCT(DiscreteGenericResource, (), (Kind, Value))
NORVAK_TAGS(DiscreteGenericResource, {"Kind", R"(json:",omitempty")"}, {"Value", R"(json:",omitempty")"})

struct GenericResource {
  std::optional<NamedGenericResource> NamedResourceSpec;
  std::optional<DiscreteGenericResource> DiscreteResourceSpec;
  friend bool operator==(const GenericResource&, const GenericResource&) = default;
};
BOOST_DESCRIBE_STRUCT(GenericResource, (), (NamedResourceSpec, DiscreteResourceSpec))
NORVAK_TAGS(GenericResource, {"NamedResourceSpec", R"(json:",omitempty")"},
            {"DiscreteResourceSpec", R"(json:",omitempty")"})

struct Resources {
  int64_t NanoCPUs = 0;
  int64_t MemoryBytes = 0;
  std::vector<GenericResource> GenericResources;
  friend bool operator==(const Resources&, const Resources&) = default;
};
BOOST_DESCRIBE_STRUCT(Resources, (), (NanoCPUs, MemoryBytes, GenericResources))
NORVAK_TAGS(Resources, {"NanoCPUs", R"(json:",omitempty")"}, {"MemoryBytes", R"(json:",omitempty")"},
            {"GenericResources", R"(json:",omitempty")"})

struct PluginDescription {
  std::string Type;
  std::string Name;
  friend bool operator==(const PluginDescription&, const PluginDescription&) = default;
};
BOOST_DESCRIBE_STRUCT(PluginDescription, (), (Type, Name))
NORVAK_TAGS(PluginDescription, {"Type", R"(json:",omitempty")"}, {"Name", R"(json:",omitempty")"})

struct EngineDescription {
  std::string EngineVersion;
  StringMap Labels;
  std::vector<PluginDescription> Plugins;
  friend bool operator==(const EngineDescription&, const EngineDescription&) = default;
};
BOOST_DESCRIBE_STRUCT(EngineDescription, (), (EngineVersion, Labels, Plugins))
NORVAK_TAGS(EngineDescription, {"EngineVersion", R"(json:",omitempty")"}, {"Labels", R"(json:",omitempty")"},
            {"Plugins", R"(json:",omitempty")"})

struct Topology {
  StringMap Segments;
  friend bool operator==(const Topology&, const Topology&) = default;
};
BOOST_DESCRIBE_STRUCT(Topology, (), (Segments))
NORVAK_TAGS(Topology, {"Segments", R"(json:",omitempty")"})

struct NodeCSIInfo {
  std::string PluginName;
  std::string NodeID;
  int64_t MaxVolumesPerNode = 0;
  std::optional<Topology> AccessibleTopology;
  friend bool operator==(const NodeCSIInfo&, const NodeCSIInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeCSIInfo, (), (PluginName, NodeID, MaxVolumesPerNode, AccessibleTopology))
NORVAK_TAGS(NodeCSIInfo, {"PluginName", R"(json:",omitempty")"}, {"NodeID", R"(json:",omitempty")"},
            {"MaxVolumesPerNode", R"(json:",omitempty")"}, {"AccessibleTopology", R"(json:",omitempty")"})

struct NodeDescription {
  std::string Hostname;
  swarm::Platform Platform;
  swarm::Resources Resources;
  EngineDescription Engine;
  swarm::TLSInfo TLSInfo;
  std::vector<NodeCSIInfo> CSIInfo;
  friend bool operator==(const NodeDescription&, const NodeDescription&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeDescription, (), (Hostname, Platform, Resources, Engine, TLSInfo, CSIInfo))
NORVAK_TAGS(NodeDescription, {"Hostname", R"(json:",omitempty")"}, {"CSIInfo", R"(json:",omitempty")"})

struct NodeStatus {
  std::string State;
  std::string Message;
  std::string Addr;
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeStatus, (), (State, Message, Addr))
NORVAK_TAGS(NodeStatus, {"State", R"(json:",omitempty")"}, {"Message", R"(json:",omitempty")"},
            {"Addr", R"(json:",omitempty")"})

struct ManagerStatus {
  bool Leader = false;
  std::string Reachability;
  std::string Addr;
  friend bool operator==(const ManagerStatus&, const ManagerStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(ManagerStatus, (), (Leader, Reachability, Addr))
NORVAK_TAGS(ManagerStatus, {"Leader", R"(json:",omitempty")"}, {"Reachability", R"(json:",omitempty")"},
            {"Addr", R"(json:",omitempty")"})

struct Node : ObjectID, Meta {
  NodeSpec Spec;
  NodeDescription Description;
  NodeStatus Status;
  std::optional<swarm::ManagerStatus> ManagerStatus;
  friend bool operator==(const Node&, const Node&) = default;
};
BOOST_DESCRIBE_STRUCT(Node, (ObjectID, Meta), (Spec, Description, Status, ManagerStatus))
NORVAK_TAGS(Node, {"ManagerStatus", R"(json:",omitempty")"})

}  // namespace norvak::engineclient::api::types::swarm

NORVAK_JSON_EXTERN(norvak::engineclient::api::types::swarm::Node);
