// Cluster services: their spec, mode, update policy, endpoint and state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/time.h"
#include "engineclient/api/types/swarm/common.h"
#include "engineclient/api/types/swarm/network.h"
#include "engineclient/api/types/swarm/task.h"

namespace norvak::engineclient::api::types::swarm {

// Models a service as a full record and as the spec that defines it, along with the replies to
// create and update calls. Service holds ServiceSpec twice, as the current spec and an optional
// previous one, and the spec in turn holds the TaskSpec and the ServiceMode. The descriptions give
// the codec its member lists, and the tags decide which empty values are dropped. ServiceSpec and
// Service have their codecs declared extern at the end and instantiated in service_codec.cpp.
struct ReplicatedService {
  // Optional so that an unset count and an explicit 0 stay distinct; a plain integer with
  // omitempty would drop the 0 and merge the two.
  std::optional<uint64_t> Replicas;
  friend bool operator==(const ReplicatedService&, const ReplicatedService&) = default;
};
BOOST_DESCRIBE_STRUCT(ReplicatedService, (), (Replicas))
NORVAK_TAGS(ReplicatedService, {"Replicas", R"(json:",omitempty")"})

struct GlobalService {
  // Has no fields because its presence inside ServiceMode is the whole message.
  friend bool operator==(const GlobalService&, const GlobalService&) = default;
};
BOOST_DESCRIBE_STRUCT(GlobalService, (), ())

struct ReplicatedJob {
  std::optional<uint64_t> MaxConcurrent;
  std::optional<uint64_t> TotalCompletions;
  friend bool operator==(const ReplicatedJob&, const ReplicatedJob&) = default;
};
BOOST_DESCRIBE_STRUCT(ReplicatedJob, (), (MaxConcurrent, TotalCompletions))
NORVAK_TAGS(ReplicatedJob, {"MaxConcurrent", R"(json:",omitempty")"}, {"TotalCompletions", R"(json:",omitempty")"})

struct GlobalJob {
  friend bool operator==(const GlobalJob&, const GlobalJob&) = default;
};
BOOST_DESCRIBE_STRUCT(GlobalJob, (), ())

struct ServiceMode {
  // The mode is expressed by which optional is set, and the type itself does not enforce a single
  // choice, so the code that fills it must. Setting just Global encodes as {"Global":{}}: an
  // engaged optional is written even if its value is empty, and the other three keys vanish.
  std::optional<ReplicatedService> Replicated;
  std::optional<GlobalService> Global;
  std::optional<swarm::ReplicatedJob> ReplicatedJob;
  std::optional<swarm::GlobalJob> GlobalJob;
  friend bool operator==(const ServiceMode&, const ServiceMode&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceMode, (), (Replicated, Global, ReplicatedJob, GlobalJob))
NORVAK_TAGS(ServiceMode, {"Replicated", R"(json:",omitempty")"}, {"Global", R"(json:",omitempty")"},
            {"ReplicatedJob", R"(json:",omitempty")"}, {"GlobalJob", R"(json:",omitempty")"})

struct UpdateConfig {
  // Parallelism, MaxFailureRatio and Order carry no omitempty tag, so a default object encodes as
  // {"Parallelism":0,"MaxFailureRatio":0,"Order":""} while the zero Delay and Monitor disappear.
  // The test fills this struct by position, so moving a member would shift its values.
  uint64_t Parallelism = 0;
  base::Duration Delay{0};
  std::string FailureAction;
  base::Duration Monitor{0};
  float MaxFailureRatio = 0;
  std::string Order;
  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateConfig, (), (Parallelism, Delay, FailureAction, Monitor, MaxFailureRatio, Order))
NORVAK_TAGS(UpdateConfig, {"Delay", R"(json:",omitempty")"}, {"FailureAction", R"(json:",omitempty")"},
            {"Monitor", R"(json:",omitempty")"})

struct EndpointSpec {
  std::string Mode;
  std::vector<PortConfig> Ports;
  friend bool operator==(const EndpointSpec&, const EndpointSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(EndpointSpec, (), (Mode, Ports))
NORVAK_TAGS(EndpointSpec, {"Mode", R"(json:",omitempty")"}, {"Ports", R"(json:",omitempty")"})

struct ServiceSpec : Annotations {
  TaskSpec TaskTemplate;
  ServiceMode Mode;
  // Left unset, either policy drops its key. An engaged but default UpdateConfig would instead
  // send an explicit Parallelism of 0.
  std::optional<swarm::UpdateConfig> UpdateConfig;
  std::optional<swarm::UpdateConfig> RollbackConfig;
  std::vector<NetworkAttachmentConfig> Networks;
  std::optional<swarm::EndpointSpec> EndpointSpec;
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceSpec, (Annotations),
                      (TaskTemplate, Mode, UpdateConfig, RollbackConfig, Networks, EndpointSpec))
NORVAK_TAGS(ServiceSpec, {"UpdateConfig", R"(json:",omitempty")"}, {"RollbackConfig", R"(json:",omitempty")"},
            {"Networks", R"(json:",omitempty")"}, {"EndpointSpec", R"(json:",omitempty")"})

struct EndpointVirtualIP {
  std::string NetworkID;
  std::string Addr;
  friend bool operator==(const EndpointVirtualIP&, const EndpointVirtualIP&) = default;
};
BOOST_DESCRIBE_STRUCT(EndpointVirtualIP, (), (NetworkID, Addr))
NORVAK_TAGS(EndpointVirtualIP, {"NetworkID", R"(json:",omitempty")"}, {"Addr", R"(json:",omitempty")"})

struct Endpoint {
  EndpointSpec Spec;
  std::vector<PortConfig> Ports;
  std::vector<EndpointVirtualIP> VirtualIPs;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
BOOST_DESCRIBE_STRUCT(Endpoint, (), (Spec, Ports, VirtualIPs))
NORVAK_TAGS(Endpoint, {"Ports", R"(json:",omitempty")"}, {"VirtualIPs", R"(json:",omitempty")"})

struct UpdateStatus {
  std::string State;
  // Optional, since a plain zero Time would encode as the date 0001-01-01T00:00:00Z rather than as
  // no time at all.
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  std::string Message;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateStatus, (), (State, StartedAt, CompletedAt, Message))
NORVAK_TAGS(UpdateStatus, {"State", R"(json:",omitempty")"}, {"StartedAt", R"(json:",omitempty")"},
            {"CompletedAt", R"(json:",omitempty")"}, {"Message", R"(json:",omitempty")"})

struct ServiceStatus {
  // Untagged, so counts of 0 are still written.
  uint64_t RunningTasks = 0;
  uint64_t DesiredTasks = 0;
  uint64_t CompletedTasks = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStatus, (), (RunningTasks, DesiredTasks, CompletedTasks))

struct JobStatus {
  Version JobIteration;
  Time LastExecution;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(JobStatus, (), (JobIteration, LastExecution))

struct Service : ObjectID, Meta {
  ServiceSpec Spec;
  // Held by value, so copying a Service copies both specs.
  std::optional<ServiceSpec> PreviousSpec;
  swarm::Endpoint Endpoint;
  std::optional<swarm::UpdateStatus> UpdateStatus;
  std::optional<swarm::ServiceStatus> ServiceStatus;
  std::optional<swarm::JobStatus> JobStatus;
  friend bool operator==(const Service&, const Service&) = default;
};
// A new member has to be added to this list as well as to the struct. Otherwise operator== would
// compare it while the codec skipped it, and a record with that member set would not survive a
// round trip.
BOOST_DESCRIBE_STRUCT(Service, (ObjectID, Meta),
                      (Spec, PreviousSpec, Endpoint, UpdateStatus, ServiceStatus, JobStatus))
NORVAK_TAGS(Service, {"PreviousSpec", R"(json:",omitempty")"}, {"UpdateStatus", R"(json:",omitempty")"},
            {"ServiceStatus", R"(json:",omitempty")"}, {"JobStatus", R"(json:",omitempty")"})

struct ServiceCreateResponse {
  std::string ID;
  // Tagged without omitempty, so a default response encodes as {"Warnings":null}, whereas an empty
  // ID loses its key.
  NullableStrings Warnings;
  friend bool operator==(const ServiceCreateResponse&, const ServiceCreateResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceCreateResponse, (), (ID, Warnings))
NORVAK_TAGS(ServiceCreateResponse, {"ID", R"(json:"ID,omitempty")"}, {"Warnings", R"(json:"Warnings")"})

struct ServiceUpdateResponse {
  NullableStrings Warnings;
  friend bool operator==(const ServiceUpdateResponse&, const ServiceUpdateResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceUpdateResponse, (), (Warnings))
NORVAK_TAGS(ServiceUpdateResponse, {"Warnings", R"(json:"Warnings")"})

}  // namespace norvak::engineclient::api::types::swarm

// These lines stand at global scope with full names, and each has an NORVAK_JSON_INSTANTIATE
// partner in service_codec.cpp; change the two lists together.
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::swarm::ServiceSpec);
NORVAK_JSON_EXTERN(norvak::engineclient::api::types::swarm::Service);
