/*
 * Locates the millctl folder, keeps small files in it, and prepares an engine configuration for
 * travelling to a builder node. NewConfig picks the folder, and Config's methods join names onto
 * it. LoadConfigFiles is the longer path: LoadConfigTree parses the file and has the engine's own
 * decoder check it, the certificates and keys it names are read into a map, the tree is edited in
 * place to point at their new paths, and ConfigTree::String writes it out last. A missing file is
 * an empty result for LoadConfigTree but an error for LoadConfigFiles.
 */
#include "buildplugin/util/confutil/confutil.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <toml++/toml.h>

#include "base/file.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"
#include "buildengine/cmd/craftmilld/config/config.h"
#include "cli/config/config.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::buildplugin::util::confutil {

struct ConfigTree::Impl {
  toml::table doc;
};

namespace {

constexpr std::string_view kEngineConfigDir = "/etc/craftmill";

// Guards every folder's node identity file, so two callers of one process never both make it.
std::mutex& nodeIdentifierMu() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}

// Every run of characters that may not appear in a certificate folder's name.
const base::Regexp& reInvalidCertsDir() {
  static base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile("[^a-zA-Z0-9.-]+"));
  return *re;
}

// A whole run of refused characters becomes one underscore: "myregistry:5000" gives
// "myregistry_5000", and "[::1]:5000" gives "_1_5000", as "[::" and "]:" shrink to one each.
std::string registryFolder(std::string_view name) { return reInvalidCertsDir().ReplaceAllLiteralString(name, "_"); }

std::string lastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

ConfigOption WithDir(std::string dir) {
  return [dir = std::move(dir)](configOptions& o) { o.dir = dir; };
}

Config NewConfig(cli::config::Provider* cli, const std::vector<ConfigOption>& opts) {
  configOptions o;
  // Options run in order, so the last one to set the folder wins; an empty folder counts as not
  // set, and so does an empty environment variable below.
  for (const auto& opt : opts) opt(o);
  if (!o.dir.empty()) return Config(o.dir);
  if (auto env = platform::Getenv("MILLCTL_CONFIG"); !env.empty()) return Config(env);
  std::string folder;
  if (cli != nullptr) folder = platform::Dir(cli->ConfigFile().Filename);
  return Config(platform::Join(folder, "millctl"));
}

std::pair<std::string, bool> Config::CraftmillConfigFile() const {
  const std::string path = platform::Join(dir_, "craftmilld.default.toml");
  struct stat st {};
  // Existence is the whole test: the file is not opened, so an empty one counts, and any stat
  // failure reads as absent.
  if (::stat(path.c_str(), &st) != 0) return {"", false};
  return {path, true};
}

base::Error Config::MkdirAll(std::string_view name, mode_t mode) const {
  const std::string path = platform::Join(dir_, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  // Only a missing path is worth creating; another failure, such as a parent that is a plain file,
  // is reported as it is.
  if (errno != ENOENT) return base::PathErrno("stat", path, errno);
  std::string sofar;
  // Grows the path one part at a time: "x/a/b" tries "x", then "x/a", then "x/a/b". An absolute
  // path splits with an empty first part, which adds the leading slash and is then skipped.
  for (const auto& part : base::Split(path, "/")) {
    if (!sofar.empty() || path.starts_with('/')) sofar += "/";
    sofar += part;
    // EEXIST covers the parents already there as well as a folder that another process makes
    // meanwhile. The mode applies only to folders made here, less the process's umask.
    if (part.empty() || ::mkdir(sofar.c_str(), mode) == 0 || errno == EEXIST) continue;
    return base::PathErrno("mkdir", sofar, errno);
  }
  return {};
}

base::Error Config::AtomicWriteFile(std::string_view name, std::string_view data, mode_t mode) const {
  return platform::atomicwriter::WriteFile(platform::Join(dir_, name), data, mode);
}

std::string Config::TryNodeIdentifier() const {
  std::lock_guard held(nodeIdentifierMu());
  const std::string path = platform::Join(dir_, ".buildNodeID");
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and is not replaced by a new
  // identity.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return "";
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return "";
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    // Each byte gives two digits, high half first: 0x3f becomes "3f". Eight bytes make a
    // 16-character identity.
    for (unsigned char b : raw) {
      id.push_back(hex[b >> 4]);
      id.push_back(hex[b & 15]);
    }
    if (AtomicWriteFile(".buildNodeID", id, 0600)) return "";
  }
  // A new identity is read back from disk like an old one, so the file is the single source. Its
  // content is returned unchanged, including a line break added by hand.
  auto data = base::ReadFile(path);
  return data.ok() ? *data : "";
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::string data(kMaxFileSize, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case; only the
  // bad flag means a read error. gcount then tells how much to keep.
  if (in.bad()) return base::PathErrno("read", path, EIO);
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// One element of another kind discards the whole list, so ["a", 1] gives none, while an empty list
// gives an empty vector.
std::optional<std::vector<std::string>> ConfigTree::StringList(std::string_view key) const {
  const toml::array* list = impl_->doc[key].as_array();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list) {
    const auto* text = v.as_string();
    if (!text) return std::nullopt;
    out.push_back(text->get());
  }
  return out;
}

namespace {

// The first key, at any depth, holding a character that the TOML writer fails to quote.
std::optional<std::string> unwritableKey(const toml::node& node) {
  if (auto* table = node.as_table()) {
    for (auto& [key, value] : *table) {
      // A key is checked before the value under it, so the outermost offender on a branch is the
      // one reported.
      if (key.str().find_first_of("'\t\n") != std::string_view::npos) return std::string(key.str());
      if (auto inner = unwritableKey(value)) return inner;
    }
  } else if (auto* array = node.as_array()) {
    for (auto& element : *array) {
      if (auto inner = unwritableKey(element)) return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

// Writes the document, then parses the result as a check. Exceptions of the TOML library end here
// and come back as errors.
base::Result<std::string> ConfigTree::String() const {
  std::string text;
  try {
    std::ostringstream out;
    out << toml::toml_formatter(impl_->doc);
    text = out.str();
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  // The writer leaves a key holding a single quote, a tab or a line break bare, and the engine
  // could not read such a file: refuse it rather than hand the engine a configuration that no
  // longer says what the user wrote.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The tree is searched only after the check has failed, to name the key at fault; with none
    // found, the parser's own description is used.
    if (auto key = unwritableKey(impl_->doc)) {
      return base::Error::New(base::Sprintf("craftmill configuration key %q cannot be written back", *key));
    }
    return base::Error::New(base::Sprintf("craftmill configuration cannot be written back: %s", e.description()));
  }
  return text;
}

base::Result<std::optional<ConfigTree>> LoadConfigTree(const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read.ok()) {
    // Absence is an ordinary answer here, so callers must look at has_value() as well as ok().
    if (base::IsNotExist(read.error())) return std::optional<ConfigTree>();
    return base::Wrap(read.error(), base::Sprintf("failed to load config from %s", path));
  }
  const std::string& text = *read;
  auto impl = std::make_shared<ConfigTree::Impl>();
  try {
    impl->doc = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return base::Wrap(base::Error::New(std::string(e.description())), "failed to parse craftmill config");
  }
  // Decoded only to learn that the engine will accept it; the record itself is not kept.
  if (auto decoded = buildengine::cmd::craftmilld::config::Load(text); !decoded.ok()) {
    // Takes the cause from inside the decoder's error so that the prefix below replaces the outer
    // wrapping; an error that wraps nothing is used itself.
    base::Error cause = decoded.error().Unwrap();
    return base::Wrap(cause ? cause : decoded.error(), "failed to parse craftmill config");
  }
  return std::optional<ConfigTree>(ConfigTree(std::move(impl)));
}

base::Result<std::map<std::string, std::string>> LoadConfigFiles(const std::string& path) {
  struct stat st {};
  // Looked at first because LoadConfigTree reports a missing file as success without a tree, while
  // a path given here has to exist.
  if (::stat(path.c_str(), &st) != 0) {
    base::Error err = base::PathErrno("stat", path, errno);
    if (errno == ENOENT) return base::Wrap(err, base::Sprintf("craftmill configuration file not found: %s", path));
    return base::Wrap(err, base::Sprintf("invalid craftmill configuration file: %s", path));
  }
  auto tree = LoadConfigTree(path);
  if (!tree.ok()) return tree.error();
  if (!tree->has_value()) {
    // Gone between the two looks: the same answer as a file that was never there.
    return base::Wrap(base::NewPathError("open", path, base::Errno(ENOENT)),
                      base::Sprintf("craftmill configuration file not found: %s", path));
  }
  std::map<std::string, std::string> files;
  // This refers to the tree's own document, so the edits below are what String() later writes.
  toml::table& doc = (*tree)->impl().doc;
  if (auto* registries = doc["registry"].as_table()) {
    for (auto& [name, value] : *registries) {
      auto* reg = value.as_table();
      if (reg == nullptr) continue;
      const std::string folder = "certs/" + registryFolder(name.str());
      // Reads a file on this machine and records it under the registry's folder, returning the
      // path the engine will see. For registry "myregistry:5000", "/home/u/ca.pem" is stored as
      // "certs/myregistry_5000/ca.pem" and returned as
      // "/etc/craftmill/certs/myregistry_5000/ca.pem". The content is limited to kMaxFileSize by
      // readFile.
      auto embed = [&](std::string_view from, const char* what) -> base::Result<std::string> {
        const std::string embedded = folder + "/" + lastElement(from);
        auto data = readFile(std::string(from));
        if (!data.ok()) return base::Wrap(data.error(), base::Sprintf("failed to read %s file: %s", what, from));
        files[embedded] = std::move(*data);
        return std::string(kEngineConfigDir) + "/" + embedded;
      };
      if (auto* cas = (*reg)["ca"].as_array(); cas != nullptr && !cas->empty()) {
        toml::array rewritten;
        for (auto& entry : *cas) {
          auto p = entry.value<std::string>();
          if (!p) continue;  // the engine's decoder refused other kinds already
          auto to = embed(*p, "CA");
          if (!to.ok()) return to.error();
          rewritten.push_back(*to);
        }
        // Replaces the array that cas points to, so this has to wait until the loop is done and
        // cas must not be used afterwards.
        reg->insert_or_assign("ca", std::move(rewritten));
      }
      if (auto* pairs = (*reg)["keypair"].as_array()) {
        for (auto& pair : *pairs) {
          auto* kp = pair.as_table();
          if (kp == nullptr) continue;
          // The first text is the member looked up in the table, the second the word used in the
          // error message.
          for (auto [member, what] : {std::pair{"key", "key"}, std::pair{"cert", "cert"}}) {
            auto p = (*kp)[member].value<std::string>();
            // An absent or empty member names no file and stays as written.
            if (!p || p->empty()) continue;
            auto to = embed(*p, what);
            if (!to.ok()) return to.error();
            kp->insert_or_assign(member, *to);
          }
        }
      }
    }
  }
  auto text = (*tree)->String();
  if (!text.ok()) return text.error();
  // Embedded files all have keys starting with "certs/", so this entry cannot overwrite one of
  // them.
  files["craftmilld.toml"] = std::move(*text);
  return files;
}

}  // namespace norvak::buildplugin::util::confutil
