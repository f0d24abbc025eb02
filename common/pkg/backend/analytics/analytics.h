// Usage reports of the command-line tools and the engine API proxy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/json_extern.h"

namespace norvak::backend::analytics {

// The string member shares the struct's name, which C++ permits only while the struct declares no
// constructor. Inside the struct the plain name then means the string, so the comparison spells
// the type as analytics::Event.
struct Event {
  std::map<std::string, base::json::Any> Body{};
  std::string Event{};
  bool operator==(const analytics::Event&) const = default;
};
// Boost.Describe sees just the members listed here, so a new field needs an entry in this list and
// a tag below as well as its declaration.
BOOST_DESCRIBE_STRUCT(Event, (), (Body, Event))
NORVAK_TAGS(Event, {"Body", R"(json:"body,omitempty")"}, {"Event", R"(json:"event")"})

struct Usage {
  std::string Command{};
  std::string Context{};
  // The braces start it at 0 instead of an indeterminate value. With omitempty in its tag, a zero
  // count and an unset one are not told apart.
  int64_t Count{};
  // The defaulted comparison is exact for doubles: 0.1 + 0.2 does not equal 0.3, and a NaN makes a
  // record unequal even to itself.
  double DurationSecs{};
  int64_t InvocationsFromTerminal{};
  std::string Source{};
  std::string Status{};
  bool operator==(const analytics::Usage&) const = default;
};
BOOST_DESCRIBE_STRUCT(Usage, (), (Command, Context, Count, DurationSecs, InvocationsFromTerminal, Source, Status))
NORVAK_TAGS(Usage, {"Command", R"(json:"command")"}, {"Context", R"(json:"context,omitempty")"}, {"Count", R"(json:"count,omitempty")"}, {"DurationSecs", R"(json:"durationSecs,omitempty")"}, {"InvocationsFromTerminal", R"(json:"invocationsFromTerminal,omitempty")"}, {"Source", R"(json:"source,omitempty")"}, {"Status", R"(json:"status,omitempty")"})

struct NorvakCliUsage {
  int64_t Count{};
  // The one member of this record tagged without omitempty, so an empty flag keeps its key in the
  // JSON.
  std::string Flag{};
  std::string Status{};
  bool Verbose{};
  bool operator==(const analytics::NorvakCliUsage&) const = default;
};
BOOST_DESCRIBE_STRUCT(NorvakCliUsage, (), (Count, Flag, Status, Verbose))
NORVAK_TAGS(NorvakCliUsage, {"Count", R"(json:"count,omitempty")"}, {"Flag", R"(json:"flag")"}, {"Status", R"(json:"status,omitempty")"}, {"Verbose", R"(json:"verbose,omitempty")"})

struct Mount {
  bool ReadOnly{};
  std::string Target{};
  std::string Type{};
  bool operator==(const analytics::Mount&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mount, (), (ReadOnly, Target, Type))
NORVAK_TAGS(Mount, {"ReadOnly", R"(json:"readOnly,omitempty")"}, {"Target", R"(json:"target,omitempty")"}, {"Type", R"(json:"type,omitempty")"})

// The settings of one container creation as the engine API proxy saw them.
struct ImageUsage {
  std::string Agent{};
  bool AttachStderr{};
  bool AttachStdin{};
  bool AttachStdout{};
  bool AutoRemove{};
  // Order counts when this and the other vectors are compared: the same two binds swapped make the
  // records unequal.
  std::vector<std::string> Binds{};
  std::vector<std::string> CapAdd{};
  std::vector<std::string> CapDrop{};
  std::vector<std::string> Cmd{};
  std::string ContainerID{};
  std::vector<std::string> Env{};
  std::vector<std::string> ExposedPorts{};
  std::string Image{};
  std::string IpcMode{};
  // A std::map sorts by key, so the order in which labels were added does not affect the
  // comparison.
  std::map<std::string, std::string> Labels{};
  // A number of its own, not computed from Labels here: a total of 5 beside 2 stored labels is a
  // possible record. Its key is labels_total, unlike the camel case volumesTotal.
  int64_t LabelsTotal{};
  // Mount has to be defined above this struct, since the defaulted comparison also compares these
  // elements one by one.
  std::vector<Mount> Mounts{};
  bool OpenStdin{};
  std::string PidMode{};
  std::vector<std::string> PortBindings{};
  bool Privileged{};
  bool PublishAllPorts{};
  bool ReadonlyRootfs{};
  std::string RestartPolicyName{};
  std::string Runtime{};
  std::vector<std::string> SecurityOpt{};
  bool StdinOnce{};
  std::vector<std::string> Sysctls{};
  bool Tty{};
  std::string UserNsMode{};
  std::string UtsMode{};
  int64_t VolumesTotal{};
  std::string WorkingDir{};
  bool operator==(const analytics::ImageUsage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImageUsage, (), (Agent, AttachStderr, AttachStdin, AttachStdout, AutoRemove, Binds, CapAdd, CapDrop, Cmd, ContainerID, Env, ExposedPorts, Image, IpcMode, Labels, LabelsTotal, Mounts, OpenStdin, PidMode, PortBindings, Privileged, PublishAllPorts, ReadonlyRootfs, RestartPolicyName, Runtime, SecurityOpt, StdinOnce, Sysctls, Tty, UserNsMode, UtsMode, VolumesTotal, WorkingDir))
NORVAK_TAGS(ImageUsage, {"Agent", R"(json:"agent,omitempty")"}, {"AttachStderr", R"(json:"attachStderr,omitempty")"}, {"AttachStdin", R"(json:"attachStdin,omitempty")"}, {"AttachStdout", R"(json:"attachStdout,omitempty")"}, {"AutoRemove", R"(json:"autoRemove,omitempty")"}, {"Binds", R"(json:"binds,omitempty")"}, {"CapAdd", R"(json:"capAdd,omitempty")"}, {"CapDrop", R"(json:"capDrop,omitempty")"}, {"Cmd", R"(json:"cmd,omitempty")"}, {"ContainerID", R"(json:"containerID,omitempty")"}, {"Env", R"(json:"env,omitempty")"}, {"ExposedPorts", R"(json:"exposedPorts,omitempty")"}, {"Image", R"(json:"image,omitempty")"}, {"IpcMode", R"(json:"ipcMode,omitempty")"}, {"Labels", R"(json:"labels,omitempty")"}, {"LabelsTotal", R"(json:"labels_total,omitempty")"}, {"Mounts", R"(json:"mounts,omitempty")"}, {"OpenStdin", R"(json:"openStdin,omitempty")"}, {"PidMode", R"(json:"pidMode,omitempty")"}, {"PortBindings", R"(json:"portBindings,omitempty")"}, {"Privileged", R"(json:"privileged,omitempty")"}, {"PublishAllPorts", R"(json:"publishAllPorts,omitempty")"}, {"ReadonlyRootfs", R"(json:"readonlyRootfs,omitempty")"}, {"RestartPolicyName", R"(json:"restartPolicyName,omitempty")"}, {"Runtime", R"(json:"runtime,omitempty")"}, {"SecurityOpt", R"(json:"securityOpt,omitempty")"}, {"StdinOnce", R"(json:"stdinOnce,omitempty")"}, {"Sysctls", R"(json:"sysctls,omitempty")"}, {"Tty", R"(json:"tty,omitempty")"}, {"UserNsMode", R"(json:"userNsMode,omitempty")"}, {"UtsMode", R"(json:"utsMode,omitempty")"}, {"VolumesTotal", R"(json:"volumesTotal,omitempty")"}, {"WorkingDir", R"(json:"workingDir,omitempty")"})

}  // namespace norvak::backend::analytics

// Each record declared here has its NORVAK_JSON_INSTANTIATE partner in codecs.cpp, so a new record
// needs a line in both. The lines stand outside the namespace and therefore use full names.
NORVAK_JSON_EXTERN(norvak::backend::analytics::Event);
NORVAK_JSON_EXTERN(norvak::backend::analytics::Usage);
NORVAK_JSON_EXTERN(norvak::backend::analytics::NorvakCliUsage);
NORVAK_JSON_EXTERN(norvak::backend::analytics::Mount);
NORVAK_JSON_EXTERN(norvak::backend::analytics::ImageUsage);
