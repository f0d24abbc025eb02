/*
 * Reads one or more kubeconfig files into a single Config, changes entries in it and writes the
 * differences back to the files they came from. Loading keeps, next to an entry's YAML body, the
 * file it came from and its text at that time. ModifyConfig compares these with the present state,
 * collects edits per file and applies them to documents it reads again under lock files, so
 * unrelated content in those files survives. Serialize instead writes the whole Config as one
 * document, and ClientConfig follows a context to its server address and credentials.
 */
#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/paths/paths.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"

namespace norvak::kubernetes::kubernetesconfig {
namespace {

namespace fs = std::filesystem;

// One of the lists of a kubeconfig. The pointer to member lets one loop serve all of them: for the
// first row, c.*k.entries is c.Clusters.
struct Kind {
  const char* list;   // "clusters"
  const char* inner;  // "cluster"
  std::map<std::string, Entry> Config::*entries;
};
// The order here is the order in which Serialize writes the lists. ModifyConfig's edits keep
// references to these rows, so they need to outlive the loops that use them.
const Kind kKinds[] = {{"clusters", "cluster", &Config::Clusters},
                       {"users", "user", &Config::Users},
                       {"contexts", "context", &Config::Contexts}};

// Used both for the text kept at load time and for the one compared with it in ModifyConfig. Both
// must come from the same emitter, or unchanged entries would look changed.
std::string text(const YAML::Node& n) {
  YAML::Emitter out;
  out << n;
  return out.c_str();
}

// Empty for an item that is no map or has no plain name. mergeInto skips such items.
std::string nameOf(const YAML::Node& item) {
  if (!item.IsMap() || !item["name"] || !item["name"].IsScalar()) return "";
  return item["name"].Scalar();
}

base::Error yamlError(const std::string& origin, const std::exception& e) {
  return base::Errorf("reading %s: %s", origin, e.what());
}

base::Result<YAML::Node> loadDocument(const std::string& body, const std::string& origin) {
  try {
    YAML::Node doc = YAML::Load(body);
    // An empty file parses as null and is treated as a document without entries.
    if (doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!doc.IsMap()) return base::Errorf("reading %s: not a kubeconfig document", origin);
    for (const Kind& k : kKinds) {
      // A list that is present but null, as in a bare "clusters:", is accepted and later read as
      // empty.
      if (doc[k.list] && !doc[k.list].IsSequence() && !doc[k.list].IsNull()) {
        return base::Errorf("reading %s: %s is not a list", origin, k.list);
      }
    }
    return doc;
  } catch (const YAML::Exception& e) {
    return yamlError(origin, e);
  }
}

// Reads one file's entries into c, keeping those c has already.
base::Error mergeInto(Config& c, const YAML::Node& doc, const std::string& origin) {
  try {
    for (const Kind& k : kKinds) {
      const YAML::Node list = doc[k.list];
      if (!list || !list.IsSequence()) continue;
      for (const YAML::Node& item : list) {
        const std::string name = nameOf(item);
        // The first entry of a name wins, across files as well as within one, so the callers must
        // merge files in order of precedence.
        if (name.empty() || (c.*k.entries).count(name)) continue;
        // Copies of a YAML::Node share their data. The clone cuts the entry loose, so changing it
        // does not change the document.
        YAML::Node body = item[k.inner] ? YAML::Clone(item[k.inner]) : YAML::Node(YAML::NodeType::Map);
        // The text is the baseline by which ModifyConfig tells whether the entry was changed after
        // loading.
        Entry e{origin, std::make_shared<YAML::Node>(body), text(body)};
        (c.*k.entries).emplace(name, std::move(e));
        // Kept apart from the entries themselves, so that one erased from the map later is still
        // known to have come from this file.
        c.loadedNames[k.list][name] = origin;
      }
    }
    // The first file with a non-empty value wins. The second copy stays as loaded and shows
    // ModifyConfig whether the context was switched.
    if (c.CurrentContext.empty() && doc["current-context"] && doc["current-context"].IsScalar()) {
      c.CurrentContext = doc["current-context"].Scalar();
      c.loadedCurrentContext = c.CurrentContext;
    }
  } catch (const YAML::Exception& e) {
    return yamlError(origin, e);
  }
  return {};
}

// A missing file reads as empty.
base::Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto body = base::ReadFile(path);
  if (body.ok()) return std::optional<std::string>(std::move(*body));
  // Only absence becomes an empty optional; other failures, such as a lack of permission, are
  // returned. The caller can thus tell a missing file from an empty one.
  if (base::IsNotExist(body.error())) return std::optional<std::string>();
  return body.error();
}

// Replaces the body of the first item with this name, the one mergeInto would load, and leaves its
// place and its other members alone. Without a match, a new item goes to the end.
void putEntry(YAML::Node& doc, const Kind& k, const std::string& name, const YAML::Node& body) {
  if (!doc[k.list] || !doc[k.list].IsSequence()) doc[k.list] = YAML::Node(YAML::NodeType::Sequence);
  // list and item are handles on the document's own data, so assigning through them changes doc.
  YAML::Node list = doc[k.list];
  for (YAML::Node item : list) {
    if (nameOf(item) == name) {
      item[k.inner] = YAML::Clone(body);
      return;
    }
  }
  YAML::Node item(YAML::NodeType::Map);
  item["name"] = name;
  item[k.inner] = YAML::Clone(body);
  list.push_back(item);
}

// Drops every item of the name, duplicates included; otherwise the next one would come to light at
// the next load.
void removeEntry(YAML::Node& doc, const Kind& k, const std::string& name) {
  if (!doc[k.list] || !doc[k.list].IsSequence()) return;
  YAML::Node kept(YAML::NodeType::Sequence);
  for (const YAML::Node& item : doc[k.list]) {
    if (nameOf(item) != name) kept.push_back(item);
  }
  doc[k.list] = kept;
}

// The locks of every file, taken in sorted order and removed when this ends.
class Locks {
 public:
  // held lists just the locks this object created. When Take fails halfway, those are removed and
  // the lock that another process holds stays.
  ~Locks() {
    for (const auto& l : held) ::unlink(l.c_str());
  }
  base::Error Take(std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    // A path named twice would otherwise run into the lock just made for it.
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (const auto& f : files) {
      std::error_code ec;
      // The folder may not exist before the first kubeconfig is written. A failure here is not
      // checked because opening the lock then fails and reports it.
      fs::create_directories(fs::path(f).parent_path(), ec);
      const std::string lock = f + ".lock";
      // O_EXCL makes creation fail with EEXIST when the lock file is there; nothing waits. The
      // file's existence is the lock, so the descriptor can be closed at once.
      int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return base::PathErrno("open", lock, errno);
      ::close(fd);
      held.push_back(lock);
    }
    return {};
  }

 private:
  std::vector<std::string> held;
};

// The file's own mode for a file in place (through a link), 0600 for a new one: a kubeconfig
// carries a client key.
mode_t modeFor(const std::string& path) {
  struct stat st {};
  // stat follows links, and the mask drops the file type: 0100644 becomes 0644.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0600;
}

// Maps and lists in block style, whatever style they were read in: a list read as "[]" (as an
// emptied one is written) would otherwise keep every entry added to it on one line.
// Empty ones stay "{}" and "[]", which block style cannot write.
void blockStyle(YAML::Node n) {
  if ((!n.IsMap() && !n.IsSequence()) || n.size() == 0) return;
  n.SetStyle(YAML::EmitterStyle::Block);
  // Iterating a map gives key and value pairs, a list plain items. The node is passed by value but
  // shares its data, so the style reaches the whole tree.
  for (auto it = n.begin(); it != n.end(); ++it) blockStyle(n.IsMap() ? it->second : *it);
}

// A file's text as kubectl writes one: block style throughout.
std::string fileText(const YAML::Node& doc) {
  // blockStyle changes nodes in place; the clone keeps the caller's document as it was.
  YAML::Node out = YAML::Clone(doc);
  blockStyle(out);
  return text(out) + "\n";
}

base::Error writeDocument(const std::string& path, const YAML::Node& doc) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("creating the folder of %s: %s", path, ec.message());
  return platform::atomicwriter::WriteFile(path, fileText(doc), modeFor(path));
}

// A missing key, a value that is not a scalar and text that is not base64 all give the empty
// string, so callers cannot tell them apart.
std::string decoded(const YAML::Node& body, const char* key) {
  if (!body[key] || !body[key].IsScalar()) return "";
  auto d = base::Base64Decode(body[key].Scalar());
  return d.ok() ? *d : "";
}

}  // namespace

// The files from the environment replace the global file; they are not added to it.
std::vector<std::string> PathOptions::Precedence() const {
  if (!envFiles.empty()) return envFiles;
  return {globalFile};
}

// Where new entries go: the first listed file that exists, else the last one listed. For a:b:c
// with just b present that is b; with none present it is c.
std::string PathOptions::DefaultFilename() const {
  if (envFiles.empty()) return globalFile;
  for (const auto& f : envFiles) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) return f;
  }
  return envFiles.back();
}

PathOptions DefaultPathOptions() { return PathOptionsForHome(paths::Home()); }

PathOptions PathOptionsForHome(const std::string& home) {
  PathOptions o;
  o.globalFile = home + "/.kube/config";
  // Empty parts and repeats are dropped and the first position is kept: "a::b:a" gives a, b. If
  // nothing remains, Precedence falls back to the global file.
  for (const auto& f : base::Split(platform::Getenv("KUBECONFIG"), ":")) {
    if (!f.empty() && std::find(o.envFiles.begin(), o.envFiles.end(), f) == o.envFiles.end()) o.envFiles.push_back(f);
  }
  return o;
}

// The origin is more than a label for errors: it becomes each entry's Origin, which ModifyConfig
// uses as the path to write to.
base::Result<Config> Parse(const std::string& body, const std::string& origin) {
  auto doc = loadDocument(body, origin);
  if (!doc.ok()) return doc.error();
  Config c;
  if (auto err = mergeInto(c, *doc, origin)) return err;
  return c;
}

// A missing file is skipped, but one that cannot be read or parsed fails the whole load instead of
// giving a partial Config.
base::Result<Config> LoadStartingConfig(const PathOptions& options) {
  Config c;
  for (const auto& file : options.Precedence()) {
    auto body = readIfPresent(file);
    if (!body.ok()) return body.error();
    if (!*body) continue;
    auto doc = loadDocument(**body, file);
    if (!doc.ok()) return doc.error();
    if (auto err = mergeInto(c, *doc, file)) return err;
  }
  return c;
}

// Fits the error of Locks::Take, whose exclusive open gives EEXIST when a lock file is already
// there.
bool IsLocked(const base::Error& err) { return base::ErrnoOf(err) == EEXIST; }

// The locks come first and last until the return, so the reading, editing and writing below happen
// under them. Edits touch single entries, so what another program added to a file since the load
// is kept.
base::Error ModifyConfig(const PathOptions& options, const Config& config) {
  Locks locks;
  if (auto err = locks.Take(options.Precedence())) return err;
  // Edits per file, applied to each file as it is now.
  std::map<std::string, std::vector<std::function<void(YAML::Node&)>>> edits;
  for (const Kind& k : kKinds) {
    for (const auto& [name, e] : config.*k.entries) {
      const std::string now = text(*e.Body);
      // An entry that came from a file and still has the same text needs no edit. One without an
      // Origin is new and goes to the default file.
      if (!e.Origin.empty() && now == e.loaded) continue;
      const std::string file = e.Origin.empty() ? options.DefaultFilename() : e.Origin;
      // Name and body are copied into the edit because it runs after this loop has ended.
      edits[file].push_back([&k, name, body = YAML::Clone(*e.Body)](YAML::Node& doc) { putEntry(doc, k, name, body); });
    }
    auto loaded = config.loadedNames.find(k.list);
    if (loaded == config.loadedNames.end()) continue;
    for (const auto& [name, origin] : loaded->second) {
      auto still = (config.*k.entries).find(name);
      if (still != (config.*k.entries).end() && still->second.Origin == origin) continue;
      edits[origin].push_back([&k, name](YAML::Node& doc) { removeEntry(doc, k, name); });
    }
  }
  std::map<std::string, YAML::Node> docs;
  // Reads each file once and hands out the same document afterwards, so the current-context search
  // and the edits work on one copy. Pointers into a std::map stay valid when more documents are
  // added.
  auto docOf = [&](const std::string& file) -> base::Result<YAML::Node*> {
    auto it = docs.find(file);
    if (it != docs.end()) return &it->second;
    auto body = readIfPresent(file);
    if (!body.ok()) return body.error();
    YAML::Node doc(YAML::NodeType::Map);
    if (*body) {
      auto parsed = loadDocument(**body, file);
      if (!parsed.ok()) return parsed.error();
      doc = *parsed;
    }
    // A missing or empty file starts as an empty map and gets the header members here; values
    // already there are left alone.
    if (!doc["apiVersion"]) doc["apiVersion"] = "v1";
    if (!doc["kind"]) doc["kind"] = "Config";
    return &docs.emplace(file, doc).first->second;
  };
  try {
    // An unchanged context leads to no edit. For files a and b where just b sets a current
    // context, the new value goes to b even if a is the default.
    if (config.CurrentContext != config.loadedCurrentContext) {
      // Into the file that sets a current context now, else the default file.
      std::string target = options.DefaultFilename();
      for (const auto& file : options.Precedence()) {
        auto doc = docOf(file);
        if (!doc.ok()) return doc.error();
        if ((**doc)["current-context"] && !(**doc)["current-context"].Scalar().empty()) {
          target = file;
          break;
        }
      }
      edits[target].push_back([cur = config.CurrentContext](YAML::Node& doc) { doc["current-context"] = cur; });
    }
    // Files without edits are not written. The others are written one by one in path order, so an
    // error at the second leaves the first already changed.
    for (auto& [file, fileEdits] : edits) {
      auto doc = docOf(file);
      if (!doc.ok()) return doc.error();
      for (auto& edit : fileEdits) edit(**doc);
      if (auto err = writeDocument(file, **doc)) return err;
    }
  } catch (const YAML::Exception& e) {
    return base::Errorf("writing kubeconfig: %s", e.what());
  }
  return {};
}

// Origins play no part here. Entries come out in name order, a kind without entries gets no list,
// and current-context is written even when empty.
base::Result<std::string> Serialize(const Config& config) {
  try {
    YAML::Node doc(YAML::NodeType::Map);
    doc["apiVersion"] = "v1";
    doc["kind"] = "Config";
    for (const Kind& k : kKinds) {
      for (const auto& [name, e] : config.*k.entries) putEntry(doc, k, name, *e.Body);
    }
    doc["current-context"] = config.CurrentContext;
    return fileText(doc);
  } catch (const YAML::Exception& e) {
    return base::Errorf("writing kubeconfig: %s", e.what());
  }
}

namespace {
// Gives the entry a new, empty body, so members set earlier are gone, but keeps the Origin of an
// existing entry so that it returns to its file. The old node is replaced rather than cleared
// because copies of a Config share it by pointer.
Entry& entryFor(std::map<std::string, Entry>& m, const std::string& name) {
  Entry& e = m[name];
  e.Body = std::make_shared<YAML::Node>(YAML::NodeType::Map);
  return e;
}
}  // namespace

// Takes the certificate as PEM text and stores it base64 encoded, which ClientConfig undoes.
void SetCluster(Config& c, const std::string& name, const std::string& server, const std::string& caPEM) {
  Entry& e = entryFor(c.Clusters, name);
  (*e.Body)["server"] = server;
  (*e.Body)["certificate-authority-data"] = base::Base64Encode(caPEM);
}

// As in SetCluster, any other member of an existing user, such as a token, does not survive the
// call.
void SetUser(Config& c, const std::string& name, const std::string& certPEM, const std::string& keyPEM) {
  Entry& e = entryFor(c.Users, name);
  (*e.Body)["client-certificate-data"] = base::Base64Encode(certPEM);
  (*e.Body)["client-key-data"] = base::Base64Encode(keyPEM);
}

// The two names are not checked here; a cluster that does not exist comes to light in
// ClientConfig.
void SetContext(Config& c, const std::string& name, const std::string& cluster, const std::string& user) {
  Entry& e = entryFor(c.Contexts, name);
  (*e.Body)["cluster"] = cluster;
  (*e.Body)["user"] = user;
}

// Looks up the context it is given and does not consult CurrentContext. A missing context or
// cluster is an error, while a missing user just leaves the certificate and key empty.
base::Result<RESTConfig> ClientConfig(const Config& c, const std::string& context) {
  auto ctx = c.Contexts.find(context);
  if (ctx == c.Contexts.end()) return base::Errorf("context %q not found", context);
  try {
    const YAML::Node& body = *ctx->second.Body;
    // The key is tested first, and the fallback given to as covers a value that is not text. Both
    // cases give an empty name, which the lookup below then handles.
    const std::string clusterName = body["cluster"] ? body["cluster"].as<std::string>("") : "";
    const std::string userName = body["user"] ? body["user"].as<std::string>("") : "";
    auto cluster = c.Clusters.find(clusterName);
    if (cluster == c.Clusters.end()) return base::Errorf("cluster %q not found", clusterName);
    RESTConfig r;
    const YAML::Node& cl = *cluster->second.Body;
    r.Host = cl["server"] ? cl["server"].as<std::string>("") : "";
    r.CAData = decoded(cl, "certificate-authority-data");
    if (auto user = c.Users.find(userName); user != c.Users.end()) {
      r.CertData = decoded(*user->second.Body, "client-certificate-data");
      r.KeyData = decoded(*user->second.Body, "client-key-data");
    }
    return r;
  } catch (const YAML::Exception& e) {
    return base::Errorf("reading context %q: %s", context, e.what());
  }
}

}  // namespace norvak::kubernetes::kubernetesconfig
