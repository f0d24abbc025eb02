// Kubeconfig files: the files a user's kubectl reads (the KUBECONFIG list, else ~/.kube/config),
// merged into one record, and written back entry by entry into the file each came from, under
// kubectl's lock files. Anything of the files this record does not know is kept as it was.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace YAML {
class Node;
}

namespace norvak::kubernetes::kubernetesconfig {

// One named cluster, user or context: its inner map as read (or as set), and where it came from.
struct Entry {
  std::string Origin;  // the file; empty for a new entry
  std::shared_ptr<YAML::Node> Body;
  std::string loaded;  // the body's text as read, to tell a change apart
};

struct Config {
  std::map<std::string, Entry> Clusters;
  std::map<std::string, Entry> Users;
  std::map<std::string, Entry> Contexts;
  std::string CurrentContext;
  std::string loadedCurrentContext;
  // kind ("clusters", "users", "contexts") to name to file, as read: what a write-back removes
  // is what was read and is gone now, never what another writer added since.
  std::map<std::string, std::map<std::string, std::string>> loadedNames;
};

// Where kubeconfig files are looked for.
struct PathOptions {
  std::vector<std::string> envFiles;  // from KUBECONFIG, in order
  std::string globalFile;             // ~/.kube/config

  // The files read, in precedence order.
  std::vector<std::string> Precedence() const;
  // The file new entries go to.
  std::string DefaultFilename() const;
};
PathOptions DefaultPathOptions();
// The same with the user's folder given (the default file is "<home>/.kube/config").
PathOptions PathOptionsForHome(const std::string& home);

// One file's text; origin names it in the entries.
base::Result<Config> Parse(const std::string& text, const std::string& origin);
// The files merged: the first file naming an entry or a current context wins. Missing files are
// empty; a file that does not parse fails the load.
base::Result<Config> LoadStartingConfig(const PathOptions& options);

// Writes config's changes back. Every file of the precedence is locked first ("<file>.lock",
// made exclusively); a lock already present fails with an error for which IsLocked holds. Each
// file changed is written whole through a temporary file and a rename, through a link to its
// target, keeping its mode (0600 for a new file).
base::Error ModifyConfig(const PathOptions& options, const Config& config);
bool IsLocked(const base::Error& err);

// The whole record as one file's text (for a file of its own and for the fuzz target).
base::Result<std::string> Serialize(const Config& config);

// Entries of the record.
void SetCluster(Config& c, const std::string& name, const std::string& server, const std::string& caPEM);
void SetUser(Config& c, const std::string& name, const std::string& certPEM, const std::string& keyPEM);
void SetContext(Config& c, const std::string& name, const std::string& cluster, const std::string& user);

// What a client needs to reach the cluster of one context.
struct RESTConfig {
  std::string Host;
  std::string CAData;
  std::string CertData;
  std::string KeyData;
};
base::Result<RESTConfig> ClientConfig(const Config& c, const std::string& context);

}  // namespace norvak::kubernetes::kubernetesconfig
