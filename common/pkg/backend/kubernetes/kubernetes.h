// The Kubernetes cluster as the backend API reports it.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::kubernetes {

// `Mode` is "kubeadm" or "kubox"; `StartedAt` is in Unix milliseconds.
struct StateDetail {
  std::string Mode{};
  // Written even when 0, like the mode and the version.
  int64_t NodeCount{};
  std::string ProgressMessage{};
  // 90000 means 90 seconds after the epoch. Zero is dropped from the JSON, so it reads the same as
  // no start time.
  int64_t StartedAt{};
  std::string Version{};
  bool operator==(const kubernetes::StateDetail&) const = default;
};
BOOST_DESCRIBE_STRUCT(StateDetail, (), (Mode, NodeCount, ProgressMessage, StartedAt, Version))
NORVAK_TAGS(StateDetail, {"Mode", R"(json:"mode")"}, {"NodeCount", R"(json:"nodeCount")"}, {"ProgressMessage", R"(json:"progressMessage,omitempty")"}, {"StartedAt", R"(json:"startedAt,omitempty")"}, {"Version", R"(json:"version")"})

struct State {
  // Not omitempty, so the detail is written even when nothing in it is set: a default-made state
  // becomes {"content":{"mode":"","nodeCount":0,"version":""}}.
  StateDetail Content{};
  std::string Error{};
  std::string Id{};
  std::string Source{};
  std::string Status{};
  // Unlike StartedAt, this number has no unit stated here, so the two should not be compared
  // without checking the sender.
  int64_t Timestamp{};
  bool operator==(const kubernetes::State&) const = default;
};
BOOST_DESCRIBE_STRUCT(State, (), (Content, Error, Id, Source, Status, Timestamp))
NORVAK_TAGS(State, {"Content", R"(json:"content")"}, {"Error", R"(json:"error,omitempty")"}, {"Id", R"(json:"id,omitempty")"}, {"Source", R"(json:"source,omitempty")"}, {"Status", R"(json:"status,omitempty")"}, {"Timestamp", R"(json:"timestamp,omitempty")"})

struct RunKubernetesDashboardResponse {
  // Both members are dropped when empty, so an answer of {} is valid and a reader has to check the
  // URL before opening it.
  std::string DashboardUrl{};
  std::string Status{};
  bool operator==(const kubernetes::RunKubernetesDashboardResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(RunKubernetesDashboardResponse, (), (DashboardUrl, Status))
NORVAK_TAGS(RunKubernetesDashboardResponse, {"DashboardUrl", R"(json:"dashboardUrl,omitempty")"}, {"Status", R"(json:"status,omitempty")"})

}  // namespace norvak::backend::kubernetes

// StateDetail is listed besides State, which embeds it, so that either can be read or written by
// itself.
NORVAK_JSON_EXTERN(norvak::backend::kubernetes::StateDetail);
NORVAK_JSON_EXTERN(norvak::backend::kubernetes::State);
NORVAK_JSON_EXTERN(norvak::backend::kubernetes::RunKubernetesDashboardResponse);
