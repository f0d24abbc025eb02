#include "buildengine/client/cacheopts.h"

#include "base/format.h"
#include "base/json.h"
#include "buildengine/client/solve.h"

namespace norvak::buildengine::client {

namespace {

namespace v1 = tavro::craftmill::v1;

// An import as a frontend reads it from "cache-imports".
struct importJSON {
  std::string Type;
  std::map<std::string, std::string> Attrs;
};
BOOST_DESCRIBE_STRUCT(importJSON, (), (Type, Attrs))
NORVAK_TAGS(importJSON, {"Type", R"(json:"Type,omitempty")"}, {"Attrs", R"(json:"Attrs,omitempty")"})

void add(google::protobuf::RepeatedPtrField<v1::CacheOptionsEntry>* to, const CacheOptionsEntry& e) {
  auto* x = to->Add();
  x->set_type(e.Type);
  x->mutable_attrs()->insert(e.Attrs.begin(), e.Attrs.end());
}

std::string attr(const CacheOptionsEntry& e, const char* key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? "" : it->second;
}

// A local cache lives in an image layout that the engine reaches through a content store on the
// session, which this client does not serve yet: refused here, where dropping it would lose
// the cache silently.
base::Error noContentStore(const char* kind, const std::string& dir) {
  return base::Errorf("local cache %s at %s cannot be used: the session serves no content store", kind, dir);
}

}  // namespace

base::Result<cacheOptions> parseCacheOptions(const base::Context&, bool isGateway, const SolveOpt& opt) {
  cacheOptions out;
  for (const auto& e : opt.CacheExports) {
    if (e.Type == "local") {
      const std::string dest = attr(e, "dest");
      if (dest.empty()) return base::Error::New("local cache exporter requires dest");
      return noContentStore("exporter", dest);
    }
    if (e.Type == "registry" && attr(e, "ref").empty()) return base::Error::New("registry cache exporter requires ref");
    add(out.options.mutable_exports(), e);
  }
  std::vector<importJSON> imports;
  for (const auto& e : opt.CacheImports) {
    if (e.Type == "local") {
      const std::string src = attr(e, "src");
      if (src.empty()) return base::Error::New("local cache importer requires src");
      return noContentStore("importer", src);
    }
    if (e.Type == "registry" && attr(e, "ref").empty()) return base::Error::New("registry cache importer requires ref");
    add(out.options.mutable_imports(), e);
    imports.push_back({e.Type, e.Attrs});
  }
  if (isGateway && !imports.empty()) {
    auto j = base::json::Marshal(imports);
    if (!j.ok()) return j.error();
    out.frontendAttrs["cache-imports"] = *j;
  }
  return out;
}

}  // namespace norvak::buildengine::client
