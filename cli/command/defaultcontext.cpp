/*
 * Computes the context "default" from options and environment and puts it in front of a real
 * context store. ResolveDefaultContext picks the host, loads the TLS files, adds the defaults
 * other endpoint types offer and returns metadata and TLS data together. ContextStoreWithDefault
 * compares each given name with "default": reads of it are mostly answered by running the
 * resolver, changes to it are refused, and other names go to the wrapped store. No result of the
 * resolver is kept, so every such read reflects the environment at that moment and can fail as the
 * resolver can.
 */
#include "cli/command/defaultcontext.h"

#include <cstdlib>

#include "base/format.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/context/tlsdata.h"
#include "cli/opts/hosts.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::command {

namespace {

namespace store = context::store;
using context::norvak::EndpointMeta;

// Wrapped as an invalid parameter so that callers can tell a refused change from a failure of the
// store.
base::Error readOnly(std::string_view what) { return engineclient::errdefs::InvalidParameter(base::Error::New(std::string(what))); }

}  // namespace

// Starts from a copy of the additional members and lays Description over them, so members this
// code doesn't know are written back. An empty Description is not written.
base::Result<std::string> NorvakContext::MarshalJSON() const {
  std::map<std::string, base::json::RawMessage> members;
  if (AdditionalFields) members = *AdditionalFields;
  if (!Description.empty()) {
    auto d = base::json::Marshal(Description);
    if (!d.ok()) return d.error();
    members["Description"] = base::json::RawMessage{*d};
  }
  return base::json::Marshal(members);
}

base::Error NorvakContext::UnmarshalJSON(std::string_view data) {
  std::map<std::string, base::json::RawMessage> members;
  // Parsing into a local map first means that malformed JSON leaves the record as it was. Past
  // this point the old content is cleared, and a Description of the wrong type returns an error
  // with the record only partly filled.
  if (auto err = base::json::Unmarshal(data, members)) return err;
  Description.clear();
  AdditionalFields.reset();
  for (auto& [k, v] : members) {
    if (k == "Description") {
      if (auto err = base::json::Unmarshal(v.bytes, Description)) return err;
      continue;
    }
    // Created on the first extra member only, so a record without any keeps nullopt, not an empty
    // map; the two would compare unequal.
    if (!AdditionalFields) AdditionalFields.emplace();
    (*AdditionalFields)[k] = v;
  }
  return {};
}

// Tells the store which types to decode into. Each getter makes a new object per call, so decoded
// contexts don't share one. The endpoint types are read at the time of the call;
// ResolveDefaultContext later skips the ones this configuration lacks.
store::Config DefaultContextStoreConfig() {
  std::vector<std::pair<std::string, store::TypeGetter>> endpoints{
      {context::norvak::NorvakEndpoint, [] { return std::make_shared<store::Typed<EndpointMeta>>(); }}};
  for (auto& t : store::EndpointTypes()) endpoints.emplace_back(t.Name, t.Getter);
  return store::NewConfig([] { return std::make_shared<store::Typed<NorvakContext>>(); }, std::move(endpoints));
}

// A host option wins over NORVAK_HOST, which is read only when no option is given. An unset
// variable is passed on as an empty string, leaving the choice of default to ParseHost.
base::Result<std::string> getServerHost(const std::vector<std::string>& hosts, bool tls) {
  if (hosts.empty()) {
    const char* env = std::getenv("NORVAK_HOST");
    return opts::ParseHost(tls, env ? env : "");
  }
  if (hosts.size() > 1) return base::Error::New("Specify only one -H");
  return opts::ParseHost(tls, hosts[0]);
}

base::Result<context::norvak::Endpoint> resolveDefaultNorvakEndpoint(const DefaultContextOptions& o) {
  auto host = getServerHost(o.Hosts, o.TLS);
  if (!host.ok()) return host.error();
  context::norvak::Endpoint ep;
  ep.Host = *host;
  // Without TLS the file options are not read and SkipTLSVerify is not carried over.
  if (o.TLS) {
    auto tls = context::TLSDataFromFiles(o.CAFile, o.CertFile, o.KeyFile);
    if (!tls.ok()) return tls.error();
    ep.SkipTLSVerify = o.SkipTLSVerify;
    ep.TLS = *tls;
  }
  return ep;
}

base::Result<DefaultContext> ResolveDefaultContext(const DefaultContextOptions& o, const store::Config& config) {
  auto endpoint = resolveDefaultNorvakEndpoint(o);
  if (!endpoint.ok()) return endpoint.error();
  DefaultContext dc;
  // The endpoint is split in two: host and verify flag go into the metadata, the TLS material into
  // dc.TLS under the same endpoint name.
  EndpointMeta ep{endpoint->Host, endpoint->SkipTLSVerify};
  if (endpoint->TLS) {
    if (auto files = context::ToStoreTLSData(endpoint->TLS)) dc.TLS.Endpoints[context::norvak::NorvakEndpoint] = *files;
  }
  dc.Meta.Endpoints[context::norvak::NorvakEndpoint] = std::make_shared<store::Typed<EndpointMeta>>(ep);
  // Every other endpoint type of the configuration that can find a default of its own.
  for (const auto& t : store::EndpointTypes()) {
    // Types that offer no default, or that the configuration doesn't know, are passed over.
    if (!t.ResolveDefault || !config.EndpointType(t.Name)) continue;
    auto def = t.ResolveDefault();
    if (!def.ok()) return def.error();
    // A successful but empty result means the type has no default here; an error, in contrast,
    // fails the whole context.
    if (!*def) continue;
    dc.Meta.Endpoints[t.Name] = (*def)->Endpoint;
    if ((*def)->TLS) dc.TLS.Endpoints[t.Name] = *(*def)->TLS;
  }
  dc.Meta.Name = DefaultContextName;
  dc.Meta.Metadata = std::make_shared<store::Typed<NorvakContext>>();
  return dc;
}

base::Error ContextStoreWithDefault::CreateOrUpdate(const store::Metadata& meta) {
  if (meta.Name == DefaultContextName) return readOnly("default context cannot be created nor updated");
  return store_->CreateOrUpdate(meta);
}

base::Result<store::Metadata> ContextStoreWithDefault::GetMetadata(std::string_view name) {
  if (name == DefaultContextName) {
    auto dc = resolver_();
    if (!dc.ok()) return dc.error();
    return dc->Meta;
  }
  return store_->GetMetadata(name);
}

// Nothing is on disk for the default context, so fixed text stands in for both paths, and the
// resolver isn't run.
store::StorageInfo ContextStoreWithDefault::GetStorageInfo(std::string_view contextName) {
  if (contextName == DefaultContextName) return {"<IN MEMORY>", "<IN MEMORY>"};
  return store_->GetStorageInfo(contextName);
}

base::Result<std::string> ContextStoreWithDefault::GetTLSData(std::string_view contextName,
                                                              std::string_view endpointName,
                                                              std::string_view fileName) {
  if (contextName != DefaultContextName) return store_->GetTLSData(contextName, endpointName, fileName);
  auto dc = resolver_();
  if (!dc.ok()) return dc.error();
  // An unknown endpoint and an unknown file end in the same NotFound error, while a resolver
  // failure was returned unchanged above.
  if (auto ep = dc->TLS.Endpoints.find(std::string(endpointName)); ep != dc->TLS.Endpoints.end()) {
    if (auto f = ep->second.Files.find(std::string(fileName)); f != ep->second.Files.end()) return f->second;
  }
  return engineclient::errdefs::NotFound(
      base::Errorf("TLS data for %s/%s/%s does not exist", DefaultContextName, endpointName, fileName));
}

// The default context is appended after the stored ones. If it can't be resolved, for instance
// with two -H options, the whole listing fails.
base::Result<std::vector<store::Metadata>> ContextStoreWithDefault::List() {
  auto contexts = store_->List();
  if (!contexts.ok()) return contexts.error();
  auto dc = resolver_();
  if (!dc.ok()) return dc.error();
  contexts->push_back(dc->Meta);
  return contexts;
}

base::Result<std::map<std::string, store::EndpointFiles>> ContextStoreWithDefault::ListTLSFiles(std::string_view name) {
  if (name != DefaultContextName) return store_->ListTLSFiles(name);
  auto dc = resolver_();
  if (!dc.ok()) return dc.error();
  std::map<std::string, store::EndpointFiles> out;
  for (auto& [ep, data] : dc->TLS.Endpoints) {
    // Indexing creates the entry, so an endpoint without files is still listed, with an empty
    // list.
    auto& files = out[ep];
    for (auto& [f, bytes] : data.Files) files.push_back(f);
  }
  return out;
}

base::Error ContextStoreWithDefault::Remove(std::string_view name) {
  if (name == DefaultContextName) return readOnly("default context cannot be removed");
  return store_->Remove(name);
}

base::Error ContextStoreWithDefault::ResetEndpointTLSMaterial(std::string_view contextName,
                                                              std::string_view endpointName,
                                                              const store::EndpointTLSData* data) {
  // Checked before data is looked at, so the refusal is the same for a null pointer.
  if (contextName == DefaultContextName) return readOnly("default context cannot be edited");
  return store_->ResetEndpointTLSMaterial(contextName, endpointName, data);
}

base::Error ContextStoreWithDefault::ResetTLSMaterial(std::string_view name, const store::ContextTLSData* data) {
  if (name == DefaultContextName) return readOnly("default context cannot be edited");
  return store_->ResetTLSMaterial(name, data);
}

}  // namespace norvak::cli::command
