// Contexts on disk: each context's metadata in meta.json and its TLS files beside it, in
// folders named by the SHA-256 of the context's name, so that every command-line program of the
// user sees the same contexts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace norvak::cli::context::store {

// A decoded metadata or endpoint payload. A context type or endpoint type is a Typed<T>; a
// payload with no registered type is a Generic.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Result<std::string> MarshalJSON() const = 0;
  virtual base::Error UnmarshalJSON(std::string_view data) = 0;
};
using ValuePtr = std::shared_ptr<Value>;  // empty: absent (null in meta.json)

template <typename T>
class Typed : public Value {
 public:
  Typed() = default;
  explicit Typed(T v) : value(std::move(v)) {}
  base::Result<std::string> MarshalJSON() const override { return base::json::Marshal(value); }
  base::Error UnmarshalJSON(std::string_view data) override { return base::json::Unmarshal(data, value); }
  T value;
};

// A payload with no registered type: a map of text keys.
class Generic : public Value {
 public:
  base::Result<std::string> MarshalJSON() const override;
  base::Error UnmarshalJSON(std::string_view data) override;
  std::map<std::string, base::json::RawMessage> value;
};

// The typed value of v, or nullptr when v holds another type (or nothing).
template <typename T>
const T* As(const ValuePtr& v) {
  auto* t = dynamic_cast<const Typed<T>*>(v.get());
  return t ? &t->value : nullptr;
}

using TypeGetter = std::function<ValuePtr()>;

class Config {
 public:
  void SetEndpoint(std::string name, TypeGetter getter) { endpointTypes_[std::move(name)] = std::move(getter); }
  base::Error ForeachEndpointType(const std::function<base::Error(const std::string&, const TypeGetter&)>& cb) const;
  const TypeGetter& ContextType() const { return contextType_; }
  // The getter of an endpoint name, or nullptr.
  const TypeGetter* EndpointType(const std::string& name) const;

 private:
  friend Config NewConfig(TypeGetter, std::vector<std::pair<std::string, TypeGetter>>);
  TypeGetter contextType_;
  std::map<std::string, TypeGetter> endpointTypes_;
};

Config NewConfig(TypeGetter contextType, std::vector<std::pair<std::string, TypeGetter>> endpoints);

struct Metadata {
  std::string Name;
  ValuePtr Metadata;
  std::map<std::string, ValuePtr> Endpoints;
};

struct EndpointTLSData {
  std::map<std::string, std::string> Files;
};
struct ContextTLSData {
  std::map<std::string, EndpointTLSData> Endpoints;
};
using EndpointFiles = std::vector<std::string>;
struct StorageInfo {
  std::string MetadataPath;
  std::string TLSPath;
};

// The default context's endpoint of a type: its record and TLS files, or none (no endpoint of
// the type in the default context).
struct DefaultEndpoint {
  ValuePtr Endpoint;
  std::optional<EndpointTLSData> TLS;
};
using DefaultEndpointResolver = std::function<base::Result<std::optional<DefaultEndpoint>>()>;

// The process-wide list of endpoint types, filled at start-up by the packages that define one
// (each once): the default context-store configuration decodes stored endpoints by it, and the
// default context asks each resolver for its endpoint.
struct NamedTypeGetter {
  std::string Name;
  TypeGetter Getter;
  DefaultEndpointResolver ResolveDefault;  // empty: the type has no default
};
void RegisterEndpointType(NamedTypeGetter t);
std::vector<NamedTypeGetter> EndpointTypes();

class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<Metadata> GetMetadata(std::string_view name) = 0;
  virtual base::Result<std::string> GetTLSData(std::string_view contextName, std::string_view endpointName,
                                               std::string_view fileName) = 0;
  virtual base::Result<std::map<std::string, EndpointFiles>> ListTLSFiles(std::string_view name) = 0;
};

class Store : public Reader {
 public:
  virtual base::Error CreateOrUpdate(const Metadata& meta) = 0;
  virtual StorageInfo GetStorageInfo(std::string_view contextName) = 0;
  virtual base::Result<std::vector<Metadata>> List() = 0;
  virtual base::Error Remove(std::string_view name) = 0;
  virtual base::Error ResetEndpointTLSMaterial(std::string_view contextName, std::string_view endpointName,
                                               const EndpointTLSData* data) = 0;
  virtual base::Error ResetTLSMaterial(std::string_view name, const ContextTLSData* data) = 0;
};

class metadataStore {
 public:
  metadataStore(std::string root, Config config) : root_(std::move(root)), config_(std::move(config)) {}
  std::string contextDir(std::string_view id) const;
  base::Error createOrUpdate(const Metadata& meta) const;
  base::Result<Metadata> get(std::string_view name) const;
  base::Error remove(std::string_view name) const;
  base::Result<std::vector<Metadata>> list() const;

 private:
  base::Result<Metadata> getByID(std::string_view id) const;
  std::string root_;
  Config config_;
};

class tlsStore {
 public:
  explicit tlsStore(std::string root) : root_(std::move(root)) {}
  std::string contextDir(std::string_view id) const;
  std::string endpointDir(std::string_view id, std::string_view endpoint) const;
  base::Error createOrUpdate(std::string_view name, std::string_view endpoint, std::string_view file,
                             std::string_view data) const;
  base::Result<std::string> getData(std::string_view name, std::string_view endpoint, std::string_view file) const;
  base::Error remove(std::string_view name) const;
  base::Error removeEndpoint(std::string_view name, std::string_view endpoint) const;
  base::Result<std::map<std::string, EndpointFiles>> listContextData(std::string_view name) const;

 private:
  std::string root_;
};

class ContextStore : public Store {
 public:
  ContextStore(std::string root, Config config);
  base::Error CreateOrUpdate(const Metadata& meta) override;
  base::Result<Metadata> GetMetadata(std::string_view name) override;
  StorageInfo GetStorageInfo(std::string_view contextName) override;
  base::Result<std::string> GetTLSData(std::string_view contextName, std::string_view endpointName,
                                       std::string_view fileName) override;
  base::Result<std::vector<Metadata>> List() override;
  base::Result<std::map<std::string, EndpointFiles>> ListTLSFiles(std::string_view name) override;
  base::Error Remove(std::string_view name) override;
  base::Error ResetEndpointTLSMaterial(std::string_view contextName, std::string_view endpointName,
                                       const EndpointTLSData* data) override;
  base::Error ResetTLSMaterial(std::string_view name, const ContextTLSData* data) override;

 private:
  std::string root_;
  metadataStore meta_;
  tlsStore tls_;
};

// Nothing is touched on disk.
std::unique_ptr<ContextStore> New(std::string root, Config config);

// The folder name of a context: the SHA-256 of its name in lower-case hexadecimal.
std::string contextdirOf(std::string_view name);

// The file text of a context's metadata (compact, no newline at the end).
base::Result<std::string> MarshalMetadata(const Metadata& meta);
// meta.json's text decoded with the configured types; path only names the file in errors.
base::Result<Metadata> ParseMetadata(std::string_view data, const std::string& path, const Config& config);

// Digit runs compare by value, a digit before any other character, others by byte.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace norvak::cli::context::store
