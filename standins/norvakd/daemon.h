// The engine daemon of this machine: the daemon's command line and its daemon.json mapped
// onto podman's compatible API service, which is then exec'd in place (so that a socket
// handed over by activation still names this very process).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::standins::norvakd {

// Where the daemon keeps its named volumes when no data root is given.
inline constexpr std::string_view kVolumesDir = "/var/lib/norvak/volumes";
// Where it keeps its network definitions when no data root is given: like its volumes, on the
// VM's data disk, so that a network outlives the VM.
inline constexpr std::string_view kNetworksDir = "/var/lib/norvak/networks";

struct Plan {
  // podman's argument vector (program name first).
  std::vector<std::string> argv;
  // The same up to the service subcommand: the program and its storage flags, which the
  // daemon's own commands on its containers run with.
  std::vector<std::string> global;
  // The containers.conf text the service is to read (CONTAINERS_CONF).
  std::string containers_conf;
  // The folder of network definitions it names, made before the service starts.
  std::string networks_dir;
  // The containers with the restart policy "unless-stopped" that the last stop stopped,
  // brought back at the next start; beside the network definitions, on the data disk.
  std::string unless_stopped_file;
  std::string pidfile;
  // daemon.json's "insecure-registries": registries the service reaches over plain HTTP.
  std::vector<std::string> insecure_registries;
  // Daemon options that podman has no counterpart for, noted on standard error.
  std::vector<std::string> ignored;
};

// args: the daemon's arguments without the program name; daemon_json: the content of the
// file named by --config-file (empty when none was given).
base::Result<Plan> MakePlan(const std::vector<std::string>& args, std::string_view daemon_json,
                            const std::string& podman = "podman");

// The registries configuration the service reads (CONTAINERS_REGISTRIES_CONF): the system's
// own text with an entry per insecure registry after it.
std::string RegistriesConf(std::string_view system, const std::vector<std::string>& insecure);

// Removes a folder the engine service ran in: the storage it leaves mounted under it goes
// first (deepest first), then the folder. The error names what could not be removed.
base::Error RemoveEngineFolder(const std::string& dir);

// Reads the --config-file argument's value out of args (empty when absent).
std::string ConfigFile(const std::vector<std::string>& args);

// A network definition of the engine's former network backend (a CNI configuration list, as
// the engine wrote it) in the form of its present one; created: the definition's time, as
// RFC 3339 text. Fails for a network the present backend cannot serve (a driver or address
// management it does not have), which is then left as it was.
base::Result<std::string> NetworkFromCNI(std::string_view conflist, std::string_view created);

// Moves the CNI definitions in dir to the present backend: each "<name>.conflist" gets its
// "<name>.json" (an existing one is kept) and is renamed "<name>.conflist.migrated", so that a
// network removed later does not come back. Returns one line per network left unmigrated.
std::vector<std::string> MigrateCNINetworks(const std::string& dir);

}  // namespace norvak::standins::norvakd
