/*
 * Turns the cache entries of a solve into request options, in one pass over the exports and then
 * one over the imports. Both passes fill a single result: the protobuf entries, and for local
 * folders a content store under a "local:" key. An entry that lacks a required attribute ends the
 * parse with an error, whereas a local import whose store or index cannot be read is logged and
 * left out. Imports that survive are gathered a second time, so that a frontend build can receive
 * them as JSON.
 */
#include "buildengine/client/cacheopts.h"

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "buildengine/client/ociindex/ociindex.h"
#include "buildengine/client/solve.h"
#include "buildengine/util/engineutil/engineutil.h"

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

v1::CacheOptionsEntry* add(google::protobuf::RepeatedPtrField<v1::CacheOptionsEntry>* to, const CacheOptionsEntry& e) {
  auto* x = to->Add();
  x->set_type(e.Type);
  x->mutable_attrs()->insert(e.Attrs.begin(), e.Attrs.end());
  return x;
}

// An absent key and an empty value read the same here, so a required attribute that is present but
// blank is refused like a missing one.
std::string attr(const CacheOptionsEntry& e, const char* key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? "" : it->second;
}

// The tag of a local cache entry: "latest" only when the key is absent.
std::string tagOf(const CacheOptionsEntry& e) {
  auto it = e.Attrs.find("tag");
  return it == e.Attrs.end() ? "latest" : it->second;
}

base::Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir %s: %s", dir, ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  return {};
}

}  // namespace

base::Result<cacheOptions> parseCacheOptions(const base::Context& ctx, bool isGateway, const SolveOpt& opt) {
  cacheOptions out;
  for (const auto& e : opt.CacheExports) {
    if (e.Type == "local") {
      const std::string dest = attr(e, "dest");
      if (dest.empty()) return base::Error::New("local cache exporter requires dest");
      if (auto err = makeDirs(dest)) return err;
      auto cs = session::content::NewLocalStore(dest);
      if (!cs.ok()) return cs.error();
      out.contentStores["local:" + dest] = *cs;
      // Keyed by folder: of two exports to one dest, the later one's tag stays.
      out.storesToUpdate[dest] = tagOf(e);
    }
    if (e.Type == "registry" && attr(e, "ref").empty()) return base::Error::New("registry cache exporter requires ref");
    add(out.options.mutable_exports(), e);
  }
  std::vector<importJSON> imports;
  for (const auto& given : opt.CacheImports) {
    // A copy, because a digest found in the index is written into the entry and the caller's
    // options are const.
    CacheOptionsEntry e = given;
    if (e.Type == "local") {
      const std::string src = attr(e, "src");
      if (src.empty()) return base::Error::New("local cache importer requires src");
      auto skip = [&](const base::Error& err) {
        util::engineutil::G(ctx).Warn("local cache import at " + src + " not found due to err: " + err.Message());
      };
      auto cs = session::content::NewLocalStore(src);
      if (!cs.ok()) {
        skip(cs.error());
        continue;
      }
      // An explicit digest bypasses the index, and the tag with it.
      if (attr(e, "digest").empty()) {
        auto desc = ociindex::NewStoreIndex(src).Get(tagOf(e));
        if (!desc.ok()) {
          skip(desc.error());
          continue;
        }
        // An index that was read but lacks the tag gives an empty result without an error. The
        // digest then stays blank and the check below refuses the import.
        if (*desc) e.Attrs["digest"] = (*desc)->Digest;
      }
      if (attr(e, "digest").empty()) {
        return base::Error::New(
            "local cache importer requires either explicit digest, \"latest\" tag or custom tag on index.json");
      }
      // Registered only after the checks, so a skipped import leaves no store behind.
      out.contentStores["local:" + src] = *cs;
    }
    if (e.Type == "registry" && attr(e, "ref").empty()) return base::Error::New("registry cache importer requires ref");
    add(out.options.mutable_imports(), e);
    // Takes the copy with its digest filled in, so the frontend sees the attributes the request
    // carries.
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
