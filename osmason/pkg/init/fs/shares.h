// Host folders that appear one by one below the host mount instead of through one gRPC-FUSE
// mount: as the hypervisor's virtiofs devices (directly, or under the fakeowner layers that
// give the files the VM user's ownership) or through the older hostfold transport, whose
// daemon mounts them itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::init::fs {

struct MountOptions;

inline constexpr std::string_view kVirtiofsRoot = "/run/host_virtiofs";
inline constexpr std::string_view kMarkRoot = "/run/host_mark";
inline constexpr std::string_view kHostfoldProgram = "/usr/bin/foldrelay";

// One mount of a shared directory; every one is made nosuid and nodev.
struct ShareMount {
  std::string source, target, fstype, data;
  bool operator==(const ShareMount&) const = default;
};

// A folder a shared directory needs before its mounts, and what it is for ("mount",
// "initial mount", "mark mount"), as failures name it.
struct ShareFolder {
  std::string path, what;
  bool operator==(const ShareFolder&) const = default;
};

// What one shared directory takes, in order: its folders, then its mounts.
struct SharePlan {
  std::string directory, tag;
  std::vector<ShareFolder> folders;
  std::vector<ShareMount> mounts;
};

struct VirtiofsChoice {
  // Plain virtiofs mounts; otherwise the fakeowner layers.
  bool useLibkrun = false;
  // The kernel's write-back cache on the plain mounts.
  bool writeback = false;
};

// The plan for the reduced list of shared directories, the device tags numbered in its order.
// Refused when a directory would put a folder or a mount outside its root.
base::Result<std::vector<SharePlan>> PlanVirtiofs(const std::vector<std::string>& directories, VirtiofsChoice choice,
                                                  const MountOptions& opts);

// Mounts every shared directory from its virtiofs device.
base::Error MountVirtiofs(const base::Context& ctx, const MountOptions& opts);

// Starts the hostfold transport daemon and waits until every shared directory is mounted.
base::Error MountHostfold(const base::Context& ctx, const MountOptions& opts);

}  // namespace norvak::osmason::init::fs
