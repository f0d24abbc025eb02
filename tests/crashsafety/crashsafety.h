// The kill -9 table's vocabulary: one state write, the states it leaves, and the helpers the
// entries share. The entries live in one file per part of the product that writes them, so that
// each compiles only that part's records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::crashsafety {

using State = std::vector<std::string>;

// One state write: files written together by one operation.
struct StateWrite {
  std::string name;
  // Lays the previous state down (in a child, through the product's own code).
  std::function<void()> prepare;
  // In the child that writes: everything before the write; returns the write.
  std::function<std::function<void()>()> begin;
  // The product's reader at the next start: what it read, one line per item it reads.
  std::function<base::Result<std::string>()> read;
  // The files, each checked on its own (default: the listed files' bytes, or "<absent>").
  std::function<std::vector<std::string>()> files;
  std::function<State()> state;
  // Whether a state seen after a kill is acceptable (default: each file old or new).
  std::function<bool(const State& before, const State& seen, const State& after)> acceptable;
};

std::optional<std::string> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, std::string_view data);
// Each listed file's bytes, or "<absent>".
State FilesState(const std::vector<std::string>& files);
// Each item old or new (items written by separate steps may differ in age).
bool EachOldOrNew(const State& before, const State& seen, const State& after);
State Lines(const std::string& text);

// The entries.
std::vector<StateWrite> SettingsWrites();       // settings, configuration and the host's own files
std::vector<StateWrite> CloudSettingsWrites();  // the cloud settings cache
std::vector<StateWrite> SyncWrites();           // the sync engine's caches and archives
std::vector<StateWrite> CacheWrites();          // usage events and reports waiting to be sent
std::vector<StateWrite> DiskWrites();           // virtual disks
std::vector<StateWrite> VMWrites();             // the VM's files and the host's records of it
std::vector<StateWrite> DataWrites();           // the VM's data root: ISO cache, disk statistics
std::vector<StateWrite> GuestlinkWrites();      // guestlink's files in a user's distribution
std::vector<StateWrite> CLIWrites();            // the command line's files: the manifest store
std::vector<StateWrite> VolumeWrites();         // the volume-backup export log and schedules
std::vector<StateWrite> RegistryAccessWrites();  // the registry access refresh schedule
std::vector<StateWrite> SignInWrites();          // the credential store and the token family time
std::vector<StateWrite> UpdateWrites();          // the remote flags cache and a partial installer
std::vector<StateWrite> ModuleWrites();          // a module update's record and plug-in swap
std::vector<StateWrite> JFSWrites();             // the VM's secrets store
std::vector<StateWrite> BundleWrites();          // the diagnostics bundle
std::vector<StateWrite> ExtensionWrites();       // the extensions' uninstall history
std::vector<StateWrite> ModelWrites();           // the local model store
std::vector<StateWrite> AskmateWrites();         // askmate's approved quillon-mcp.yml contents
std::vector<StateWrite> KubernetesWrites();      // the cluster's certificates, kubeconfig and CNI files
std::vector<StateWrite> KuboxWrites();           // the user's kubeconfig as container-node clusters write it
std::vector<StateWrite> BuildEngineWrites();     // the index of a local OCI layout that a build exports to
std::vector<StateWrite> BuildPluginWrites();     // the builder store's files and the build node identity
std::vector<StateWrite> ForgewatchWrites();      // the imported builds' index and blobs, the last-access stamp
std::vector<StateWrite> AddonwardWrites();       // a private marketplace installed machine-wide
std::vector<StateWrite> WorktableWrites();       // the development environments' list
std::vector<StateWrite> LogWrites();             // the backend's request log

}  // namespace norvak::crashsafety
