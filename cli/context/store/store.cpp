#include "cli/context/store/store.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

namespace norvak::cli::context::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view metadataDir = "meta";
constexpr std::string_view metaFile = "meta.json";
constexpr std::string_view tlsDir = "tls";

// The raw parts of meta.json, before the payloads are decoded with their types.
struct untypedContextMetadata {
  std::string Name;
  base::json::RawMessage Metadata;
  std::map<std::string, base::json::RawMessage> Endpoints;
};
BOOST_DESCRIBE_STRUCT(untypedContextMetadata, (), (Name, Metadata, Endpoints))

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::PathErrno("read", path, EIO);
  return data;
}

// The entries of a folder in name order.
base::Result<std::vector<fs::directory_entry>> readDir(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return base::PathErrno("open", dir, ec.value());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

base::Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::PathErrno("unlinkat", path, ec.value());
  return {};
}

ValuePtr decodeValue(const base::json::RawMessage& raw, const TypeGetter* getter, base::Error& err) {
  if (raw.bytes.empty() || raw.bytes == "null") return nullptr;
  ValuePtr v = getter && *getter ? (*getter)() : std::make_shared<Generic>();
  err = v->UnmarshalJSON(raw.bytes);
  return v;
}

bool isFolder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Every folder below dir, at any depth, that holds a meta.json that is not a folder.
base::Result<std::vector<std::string>> listRecursivelyMetadataDirs(const std::string& dir) {
  auto entries = readDir(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> result;
  for (auto& e : *entries) {
    if (!isFolder(e)) continue;
    std::string name = e.path().filename().string();
    std::error_code ec;
    auto st = fs::status(e.path() / metaFile, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) result.push_back(name);
    auto sub = listRecursivelyMetadataDirs(e.path().string());
    if (!sub.ok()) return sub.error();
    for (auto& s : *sub) result.push_back(name + "/" + s);
  }
  return result;
}

bool isNotExist(const base::Error& err) { return base::IsNotExist(err); }

}  // namespace

base::Result<std::string> Generic::MarshalJSON() const { return base::json::Marshal(value); }
base::Error Generic::UnmarshalJSON(std::string_view data) { return base::json::Unmarshal(data, value); }

base::Error Config::ForeachEndpointType(
    const std::function<base::Error(const std::string&, const TypeGetter&)>& cb) const {
  for (auto& [name, getter] : endpointTypes_) {
    if (auto err = cb(name, getter)) return err;
  }
  return {};
}

const TypeGetter* Config::EndpointType(const std::string& name) const {
  auto it = endpointTypes_.find(name);
  return it == endpointTypes_.end() ? nullptr : &it->second;
}

namespace {

struct endpointTypes {
  std::mutex mu;
  std::vector<NamedTypeGetter> list;
};
endpointTypes& registered() {
  static base::NoDestructor<endpointTypes> types;
  return *types;
}

}  // namespace

void RegisterEndpointType(NamedTypeGetter t) {
  auto& r = registered();
  std::lock_guard g(r.mu);
  for (auto& e : r.list) {
    if (e.Name == t.Name) {
      e = std::move(t);
      return;
    }
  }
  r.list.push_back(std::move(t));
}

std::vector<NamedTypeGetter> EndpointTypes() {
  auto& r = registered();
  std::lock_guard g(r.mu);
  return r.list;
}

Config NewConfig(TypeGetter contextType, std::vector<std::pair<std::string, TypeGetter>> endpoints) {
  Config c;
  c.contextType_ = std::move(contextType);
  for (auto& [name, getter] : endpoints) c.SetEndpoint(name, std::move(getter));
  return c;
}

std::string contextdirOf(std::string_view name) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), sum);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

base::Result<std::string> MarshalMetadata(const Metadata& meta) {
  std::string out = "{";
  base::json::Writer w(out);
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    w.String(k);
    out.push_back(':');
  };
  auto value = [&](const ValuePtr& v) -> base::Error {
    if (!v) {
      out += "null";
      return {};
    }
    auto text = v->MarshalJSON();
    if (!text.ok()) return text.error();
    return base::json::Compact(out, *text);
  };
  if (!meta.Name.empty()) {
    key("Name");
    w.String(meta.Name);
  }
  if (meta.Metadata) {
    key("Metadata");
    if (auto err = value(meta.Metadata)) return err;
  }
  if (!meta.Endpoints.empty()) {
    key("Endpoints");
    out.push_back('{');
    bool firstEndpoint = true;
    for (auto& [name, v] : meta.Endpoints) {
      if (!firstEndpoint) out.push_back(',');
      firstEndpoint = false;
      w.String(name);
      out.push_back(':');
      if (auto err = value(v)) return err;
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

base::Result<Metadata> ParseMetadata(std::string_view data, const std::string& path, const Config& config) {
  auto fail = [&](const base::Error& cause) { return base::Errorf("parsing %s: %v", path, cause); };
  untypedContextMetadata untyped;
  if (auto err = base::json::Unmarshal(data, untyped)) return fail(err);
  Metadata r;
  r.Name = untyped.Name;
  base::Error err;
  r.Metadata = decodeValue(untyped.Metadata, &config.ContextType(), err);
  if (err) return fail(err);
  for (auto& [name, raw] : untyped.Endpoints) {
    r.Endpoints[name] = decodeValue(raw, config.EndpointType(name), err);
    if (err) return fail(err);
  }
  return r;
}

bool NaturalLess(std::string_view a, std::string_view b) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char ca = a[i], cb = b[j];
    bool da = isDigit(ca), db = isDigit(cb);
    if (da && db) {
      size_t ia = i, jb = j;
      while (ia < a.size() && a[ia] == '0') ++ia;
      while (jb < b.size() && b[jb] == '0') ++jb;
      size_t ea = ia, eb = jb;
      while (ea < a.size() && isDigit(a[ea])) ++ea;
      while (eb < b.size() && isDigit(b[eb])) ++eb;
      std::string_view na = a.substr(ia, ea - ia), nb = b.substr(jb, eb - jb);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      size_t zerosA = ia - i, zerosB = jb - j;
      if (zerosA != zerosB) return zerosA < zerosB;
      i = ea;
      j = eb;
      continue;
    }
    if (da != db) return da;
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// ---- metadata ----

std::string metadataStore::contextDir(std::string_view id) const { return platform::Join(root_, id); }

base::Error metadataStore::createOrUpdate(const Metadata& meta) const {
  std::string dir = contextDir(contextdirOf(meta.Name));
  if (auto err = platform::MkdirAll(dir, 0755)) return err;
  auto bytes = MarshalMetadata(meta);
  if (!bytes.ok()) return bytes.error();
  return platform::atomicwriter::WriteFile(platform::Join(dir, metaFile), *bytes, 0644);
}

base::Result<Metadata> metadataStore::getByID(std::string_view id) const {
  std::string fileName = platform::Join(contextDir(id), metaFile);
  auto bytes = readFile(fileName);
  if (!bytes.ok()) {
    if (isNotExist(bytes.error())) {
      return engineclient::errdefs::NotFound(base::Wrap(bytes.error(), "context not found"));
    }
    return bytes.error();
  }
  return ParseMetadata(*bytes, fileName, config_);
}

base::Result<Metadata> metadataStore::get(std::string_view name) const {
  auto m = getByID(contextdirOf(name));
  if (!m.ok()) return base::Wrap(m.error(), base::Sprintf("context %q", name));
  return m;
}

base::Error metadataStore::remove(std::string_view name) const {
  if (auto err = removeAll(contextDir(contextdirOf(name)))) return base::Wrap(err, "failed to remove metadata");
  return {};
}

base::Result<std::vector<Metadata>> metadataStore::list() const {
  auto ids = listRecursivelyMetadataDirs(root_);
  if (!ids.ok()) {
    if (isNotExist(ids.error())) return std::vector<Metadata>{};
    return ids.error();
  }
  std::vector<Metadata> res;
  for (auto& id : *ids) {
    auto m = getByID(id);
    if (!m.ok()) {
      if (engineclient::errdefs::IsNotFound(m.error())) continue;  // vanished meanwhile
      return base::Wrap(m.error(), "failed to read metadata");
    }
    res.push_back(std::move(*m));
  }
  std::sort(res.begin(), res.end(), [](const Metadata& a, const Metadata& b) { return NaturalLess(a.Name, b.Name); });
  return res;
}

// ---- TLS ----

std::string tlsStore::contextDir(std::string_view id) const { return platform::Join(root_, id); }
std::string tlsStore::endpointDir(std::string_view id, std::string_view endpoint) const {
  return platform::Join(root_, id, endpoint);
}

base::Error tlsStore::createOrUpdate(std::string_view name, std::string_view endpoint, std::string_view file,
                                     std::string_view data) const {
  if (auto err = platform::MkdirAll(platform::Dir(root_), 0755)) return err;
  std::string dir = endpointDir(contextdirOf(name), endpoint);
  if (auto err = platform::MkdirAll(dir, 0700)) return err;
  return platform::atomicwriter::WriteFile(platform::Join(dir, file), data, 0600);
}

base::Result<std::string> tlsStore::getData(std::string_view name, std::string_view endpoint,
                                            std::string_view file) const {
  auto data = readFile(platform::Join(endpointDir(contextdirOf(name), endpoint), file));
  if (!data.ok()) {
    if (isNotExist(data.error())) {
      return engineclient::errdefs::NotFound(
          base::Errorf("TLS data for %s/%s/%s does not exist", name, endpoint, file));
    }
    return base::Wrap(data.error(), base::Sprintf("failed to read TLS data for endpoint %s", endpoint));
  }
  return data;
}

base::Error tlsStore::remove(std::string_view name) const {
  if (auto err = removeAll(contextDir(contextdirOf(name)))) return base::Wrap(err, "failed to remove TLS data");
  return {};
}

base::Error tlsStore::removeEndpoint(std::string_view name, std::string_view endpoint) const {
  if (auto err = removeAll(endpointDir(contextdirOf(name), endpoint))) {
    return base::Wrap(err, base::Sprintf("failed to remove TLS data for endpoint %s", endpoint));
  }
  return {};
}

base::Result<std::map<std::string, EndpointFiles>> tlsStore::listContextData(std::string_view name) const {
  std::string contextDirPath = contextDir(contextdirOf(name));
  std::map<std::string, EndpointFiles> r;
  auto epFSs = readDir(contextDirPath);
  if (!epFSs.ok()) {
    if (isNotExist(epFSs.error())) return r;
    return base::Wrap(epFSs.error(), base::Sprintf("failed to list TLS files for context %s", name));
  }
  for (auto& epFS : *epFSs) {
    if (!isFolder(epFS)) continue;
    std::string ep = epFS.path().filename().string();
    auto fss = readDir(epFS.path().string());
    if (!fss.ok()) {
      if (isNotExist(fss.error())) continue;
      return base::Wrap(fss.error(), base::Sprintf("failed to list TLS files for endpoint %s", ep));
    }
    EndpointFiles files;
    for (auto& f : *fss) {
      if (!isFolder(f)) files.push_back(f.path().filename().string());
    }
    r[ep] = std::move(files);
  }
  return r;
}

// ---- the store ----

ContextStore::ContextStore(std::string root, Config config)
    : root_(root),
      meta_(platform::Join(root, metadataDir), std::move(config)),
      tls_(platform::Join(root, tlsDir)) {}

std::unique_ptr<ContextStore> New(std::string root, Config config) {
  return std::make_unique<ContextStore>(std::move(root), std::move(config));
}

base::Error ContextStore::CreateOrUpdate(const Metadata& meta) { return meta_.createOrUpdate(meta); }
base::Result<Metadata> ContextStore::GetMetadata(std::string_view name) { return meta_.get(name); }
base::Result<std::vector<Metadata>> ContextStore::List() { return meta_.list(); }

StorageInfo ContextStore::GetStorageInfo(std::string_view contextName) {
  std::string id = contextdirOf(contextName);
  return StorageInfo{meta_.contextDir(id), tls_.contextDir(id)};
}

base::Result<std::string> ContextStore::GetTLSData(std::string_view contextName, std::string_view endpointName,
                                                   std::string_view fileName) {
  return tls_.getData(contextName, endpointName, fileName);
}

base::Result<std::map<std::string, EndpointFiles>> ContextStore::ListTLSFiles(std::string_view name) {
  return tls_.listContextData(name);
}

base::Error ContextStore::Remove(std::string_view name) {
  base::Error err = meta_.remove(name);
  if (!err) err = tls_.remove(name);
  if (err) return base::Wrap(err, base::Sprintf("failed to remove context %s", name));
  return {};
}

// The new files replace the old ones one by one before the stale ones go, so that a process
// killed half-way leaves each file old or new, never an endpoint without its key or certificate.
base::Error ContextStore::ResetTLSMaterial(std::string_view name, const ContextTLSData* data) {
  if (!data) return tls_.remove(name);
  for (auto& [ep, files] : data->Endpoints) {
    if (auto err = ResetEndpointTLSMaterial(name, ep, &files)) return err;
  }
  auto current = tls_.listContextData(name);
  if (!current.ok()) return base::Wrap(current.error(), "failed to remove TLS data");
  for (auto& [ep, files] : *current) {
    if (data->Endpoints.contains(ep)) continue;
    if (auto err = tls_.removeEndpoint(name, ep)) return base::Wrap(err, "failed to remove TLS data");
  }
  return {};
}

base::Error ContextStore::ResetEndpointTLSMaterial(std::string_view contextName, std::string_view endpointName,
                                                   const EndpointTLSData* data) {
  if (!data) return tls_.removeEndpoint(contextName, endpointName);
  for (auto& [fileName, bytes] : data->Files) {
    if (auto err = tls_.createOrUpdate(contextName, endpointName, fileName, bytes)) return err;
  }
  auto current = tls_.listContextData(contextName);
  if (!current.ok()) return base::Wrap(current.error(), base::Sprintf("failed to remove TLS data for endpoint %s", endpointName));
  auto files = current->find(std::string(endpointName));
  if (files == current->end()) return {};
  for (auto& f : files->second) {
    if (data->Files.contains(f)) continue;
    std::string path = platform::Join(tls_.endpointDir(contextdirOf(contextName), endpointName), f);
    if (auto err = removeAll(path)) {
      return base::Wrap(err, base::Sprintf("failed to remove TLS data for endpoint %s", endpointName));
    }
  }
  return {};
}

}  // namespace norvak::cli::context::store
