/*
 * Serves the extension endpoints: each handler takes its input from the request and passes the
 * work to the extension manager, the marketplace store or the image lookups. Installing and
 * updating first go through IsExtensionImageAllowed, which weighs the disallow list, the settings
 * and the marketplace list. Operations that report progress open a JSON stream with startStream;
 * input is checked before that, because afterwards the status is sent and a failure can only
 * travel as a stream event. The other handlers answer once, with JSON, text or an error status.
 */
#include "common/cmd/corehost/internal/extensions/handlers/handlers.h"

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/url.h"
#include "common/pkg/extensions/debug/debug.h"
#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/extensions/jsonstream/jsonstream.h"
#include "common/pkg/extensions/override/override.h"
#include "common/pkg/extensions/suggestions/suggestions.h"
#include "engineclient/reference/reference.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/filepath.h"

namespace norvak::corehost::extensions::handlers {
namespace em = ::norvak::extensions::extensionmanager;
namespace ext = ::norvak::extensions::extension;
namespace js = ::norvak::extensions::jsonstream;
namespace mp = ::norvak::extensions::marketplace;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

// The progress stream on the request's answer: the head goes out at once, each event as a chunk.
class sessionWriter final : public js::ResponseWriter {
 public:
  // Keeps a reference to the request's context, so the stream must not outlive the request.
  explicit sessionWriter(ipc::HTTPContext& c) : c_(c) {}
  // Headers are dropped, since StartStream already fixes the content type.
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int status) override { c_.StartStream(status, "application/json").IgnoreError(); /* a gone client fails every later write too */ }
  base::Error Write(std::string_view data) override { return c_.WriteChunk(data); }
  // Nothing is buffered here: Write passes each piece on as its own chunk.
  base::Error Flush() override { return {}; }

 private:
  ipc::HTTPContext& c_;
};

std::unique_ptr<js::JsonStream> startStream(ipc::Session& s) {
  return js::StartNew(std::make_shared<sessionWriter>(s.Context()));
}

// `:image` is sent escaped as a query component, so that a reference's "/" stays in one segment;
// it is decoded from the segment as sent, the second of "/extensions/<image>/...".
base::Result<std::string> decodeImage(ipc::Session& s) {
  std::string_view target = s.Context().RequestURI();
  // A target that is not a plain path has no segments to count, so the router's parameter is used.
  if (!target.starts_with("/")) return s.Param("image");
  // The query goes first, or a "/" inside it would be taken for the end of a segment.
  target = target.substr(0, target.find('?'));
  // For "/extensions/acme%2Ftool/start" this finds the slash at 11 and the next one at 23, so the
  // segment is the 11 characters from 12, "acme%2Ftool", which decodes to "acme/tool". A target
  // with no second slash gives an empty name, not an error.
  const size_t start = target.find('/', 1);
  if (start == std::string_view::npos) return std::string();
  const size_t end = target.find('/', start + 1);
  return base::QueryUnescape(target.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
}

// A missing key or a value that is not a boolean counts as off.
bool flagSet(const backend::app::FlatSettings& flat, const std::string& key) {
  auto it = flat.find(key);
  return it != flat.end() && it->second.is_boolean() && it->second.get<bool>();
}

struct OverrideRequest {
  std::string URL;
};
BOOST_DESCRIBE_STRUCT(OverrideRequest, (), (URL))
NORVAK_TAGS(OverrideRequest, {"URL", R"(json:"url")"})

struct extensionManagerVersion {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(extensionManagerVersion, (), (Version))
NORVAK_TAGS(extensionManagerVersion, {"Version", R"(json:"version")"})

struct listAvailableExtensionsResponse {
  std::vector<mp::Extension> Extensions;
  bool IsPrivate = false;
  std::string AdminContactURL;
};
BOOST_DESCRIBE_STRUCT(listAvailableExtensionsResponse, (), (Extensions, IsPrivate, AdminContactURL))
NORVAK_TAGS(listAvailableExtensionsResponse, {"Extensions", R"(json:"extensions")"},
            {"IsPrivate", R"(json:"isPrivate")"}, {"AdminContactURL", R"(json:"adminContactURL")"})

struct listUnpublishedExtensionsResponse {
  // Optional, so that an absent list stays distinct from an empty one.
  std::optional<std::vector<mp::Extension>> Extensions;
};
BOOST_DESCRIBE_STRUCT(listUnpublishedExtensionsResponse, (), (Extensions))
NORVAK_TAGS(listUnpublishedExtensionsResponse, {"Extensions", R"(json:"extensions")"})

class marketplaceLister final : public Marketplace {
 public:
  explicit marketplaceLister(std::shared_ptr<mp::Marketplace> store) : store_(std::move(store)) {}
  bool IsPrivate() override { return store_->IsPrivate(); }
  base::Result<std::vector<std::pair<std::string, std::string>>> List(const base::Context& ctx) override {
    auto list = store_->List(ctx);  // before the first update, this starts one
    if (!list.ok()) return list.error();
    // A list that was never read must be an error: as an empty list it would make
    // IsExtensionImageAllowed say that the image is not in the marketplace, when in truth nobody
    // knows.
    if (!store_->Initialized()) return base::Error::New("the marketplace list has not been read yet");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : *list) out.emplace_back(e.Repository, e.Tag);
    return out;
  }
  std::shared_ptr<::norvak::extensions::disallow::ExtensionFilter> GetFilter() override { return store_->GetFilter(); }

 private:
  std::shared_ptr<mp::Marketplace> store_;
};

// Bounds the engine's inspection in GetExtensionInfo, after which the cached or fetched labels are
// used.
constexpr base::Duration kLocalInspectLimit = std::chrono::seconds(5);

struct ShareResponse {
  std::string URL;
};
BOOST_DESCRIBE_STRUCT(ShareResponse, (), (URL))
NORVAK_TAGS(ShareResponse, {"URL", R"(json:"url,omitempty")"})

// The configuration labels of the engine's inspection of an image.
std::map<std::string, std::string> inspectLabels(std::string_view raw) {
  std::map<std::string, std::string> out;
  // With exceptions off, broken JSON yields a discarded value, which is no object, so the result
  // is simply empty. Missing levels and labels that are not strings are passed over in the same
  // way.
  base::json::Any doc = base::json::Any::parse(raw, nullptr, false);
  if (!doc.is_object()) return out;
  auto cfg = doc.find("Config");
  if (cfg == doc.end() || !cfg->is_object()) return out;
  auto labels = cfg->find("Labels");
  if (labels == cfg->end() || !labels->is_object()) return out;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

// Splits the reference into name and tag, checks that the image exists and appends both to the
// page's address. "acme/tool:1.2" gives "?extensionId=acme/tool&tag=1.2" after the page. A
// reference by digest or from another registry is refused.
base::Result<std::string> ShareURL(const base::Context& ctx, const std::string& image,
                                   ::norvak::extensions::remote::RemoteClient& remote, const std::string& page) {
  namespace ref = ::norvak::engineclient::reference;
  if (image.empty()) return base::Error::New("image cannot be empty");
  auto parsed = ref::ParseNormalizedNamed(image);
  if (!parsed.ok()) return parsed.error();
  if (image.find('@') != std::string::npos) return base::Error::New("cannot share the extension by referencing its digest");
  // The name as given, the default registry's domain left out.
  std::string name = image;
  // Only a colon after the last slash begins a tag. In "localhost:5000/tool" the colon is at 9 and
  // the slash at 14, so it belongs to the port and the name stays whole.
  if (const size_t slash = name.rfind('/'), colon = name.rfind(':');
      colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    name.resize(colon);
  }
  const std::string domain = std::string(ref::DefaultDomain) + "/";
  if (name.starts_with(domain)) name.erase(0, domain.size());
  // The shortened name is parsed again to learn its domain: one without a domain normalizes to the
  // default, another registry's domain shows up and is refused below.
  auto normal = ref::ParseNormalizedNamed(name);
  if (!normal.ok()) return normal.error();
  if (normal->Domain != ref::DefaultDomain) {
    return base::Error::New("sharing extensions that are not hosted in NorvakHub is not yet supported");
  }
  // The tag given wins, then the highest one the remote reports, then "latest"; the existence
  // check below covers whichever was chosen.
  std::string tag = parsed->Tag;
  if (tag.empty()) tag = remote.GetMostRecentSemverTag(ctx, name);
  if (tag.empty()) tag = "latest";
  if (auto err = remote.ImageExists(ctx, name + ":" + tag)) {
    return base::Errorf("image or tag %s not found on NorvakHub: %s", name + ":" + tag, err.Message());
  }
  // The page reads both values as they are.
  return page + "?extensionId=" + name + "&tag=" + tag;
}

// Answers from entries younger than ttl_, else runs load through flights_ and stores a success.
// Failures are not stored, so the next call loads again.
base::Result<::norvak::extensions::remote::Labels> LabelCache::Get(const std::string& key, const Loader& load) {
  {
    std::lock_guard lock(mu_);
    const base::Time now = base::Now();
    // Each lookup sweeps out all expired entries, not just its own key; an age of exactly ttl_
    // already counts as expired.
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.stored >= ttl_; });
    if (auto it = entries_.find(key); it != entries_.end()) return it->second.labels;
  }
  // The lock is released by now, so a slow load does not keep other callers from reading cached
  // entries. It is taken again only to store the result.
  return flights_.Do(key, [&]() -> base::Result<::norvak::extensions::remote::Labels> {
    auto labels = load();
    if (labels.ok()) {
      std::lock_guard lock(mu_);
      entries_[key] = entry{base::Now(), *labels};
    }
    return labels;
  });
}

std::shared_ptr<Marketplace> NewMarketplaceLister(std::shared_ptr<mp::Marketplace> store) {
  return std::make_shared<marketplaceLister>(std::move(store));
}

// Returns nothing when the image may be installed, otherwise the reason for the refusal. Whatever
// cannot be read, be it the disallow list, the settings or a marketplace list that is needed,
// counts as a refusal.
std::optional<std::string> IsExtensionImageAllowed(const base::Context& ctx, const std::string& image,
                                                   Marketplace& marketplace, const SettingsGetter& settings,
                                                   ::norvak::extensions::disallow::ExtensionFilter& filter) {
  // Only the reference's parts are used here, not its folders.
  auto e = ext::New(image, "/");
  if (!e.ok()) return "extension has incorrect format";
  // The list is fetched here only if it was never read, and for at most a minute, so that an
  // unreachable source cannot hold the request for good.
  if (!filter.ListRead()) {
    auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::minutes(1));
    base::ScopedCancel end(cancel);
    if (auto err = filter.UpdateDisallowedExtensions(bounded)) {
      return base::Sprintf("the list of disallowed extensions could not be read (%v), try again later", err);
    }
  }
  // Filter returns the images that remain, so an empty result means that this one was struck out.
  if (!filter.Filter({image}).empty()) return "the extension has been disallowed by Norvak and cannot be installed";
  auto flat = settings(ctx);
  if (!flat.ok()) return "could not read desktop settings";
  // Without this setting the disallow list is the only restriction, and the marketplace is not
  // asked.
  if (!flagSet(*flat, "onlyMarketplaceExtensions")) return std::nullopt;
  auto listed = marketplace.List(ctx);
  if (!listed.ok()) return "could not list extensions from the Marketplace";
  for (const auto& [repository, tag] : *listed) {
    // Repository and tag must both match: a listed "acme/tool" with tag 1.0 does not admit 1.1.
    if (repository == e->Repo && tag == e->Tag) return std::nullopt;
  }
  if (marketplace.IsPrivate()) {
    return "only extensions distributed through your Marketplace are allowed. Please contact your administrator to "
           "add this extension in your marketplace.";
  }
  return "only extensions distributed through the Norvak Marketplace are allowed. You can change this option in the "
         "Extensions settings.";
}

// Turns an installed extension's metadata into the JSON entry of the list, with folder paths,
// override, debug mode and update state filled in. An entry that cannot be parsed or encoded
// yields nothing and is left out. A null store skips the update check.
std::optional<base::json::Any> ConvertForList(const em::LocalExtension& x, mp::Marketplace* store) {
  auto e = ext::New(x.Metadata.Image);
  if (!e.ok()) {
    log().Warnf("Unable to parse extension %s: %s", x.Metadata.Image, e.error().Message());
    return std::nullopt;
  }
  auto md = x.Metadata;
  const std::string folder = e->InstallPath.Path;
  auto& tab = md.Ui.DashboardTab;
  // Root must be complete before Src is joined to it below. With Root "dist" and Src "index.html"
  // the page becomes "ui/dist/index.html" under the extension's folder.
  tab.Root = platform::Join(folder, "ui", tab.Root);
  md.Icon = platform::Join(folder, md.Icon);
  tab.Src = ::norvak::extensions::override::GetOverride(e->Repo, tab.Src);
  tab.DebugMode = ::norvak::extensions::debug::IsDebugModeEnabled(e->Repo);
  // Cleared first, so that without a store, or after a failed check, no update is shown.
  tab.UpdateInfo = {};
  if (store) {
    // Uses a background context, so this check does not end with the request; its failure is
    // logged and the entry is still listed.
    auto update = store->CheckIfUpdateAvailable(base::Context::Background(), e->Repo);
    if (update.ok()) {
      tab.UpdateInfo.HasUpdateAvailable = *update;
    } else {
      log().Warnf("Unable to check if there is an update available for extension %s: %s", e->Repo,
                  update.error().Message());
    }
  }
  // Comes after the override, so an override that is a web address stays as it is while a relative
  // page is placed under Root.
  if (!tab.Src.starts_with("http")) tab.Src = platform::Join(tab.Root, tab.Src);
  auto data = base::json::Marshal(md);
  if (!data.ok()) return std::nullopt;
  base::json::Any out = base::json::Any::parse(*data, nullptr, false);
  if (!out.is_object()) return std::nullopt;
  // The folder name and the status are not part of the metadata, so they are added to the encoded
  // object.
  out["folderName"] = e->InstallPath.DirectoryName;
  out["status"] = x.Status;
  return out;
}

// The store may be null for installing, which then passes no digest, and for ListExtensions, which
// then skips update checks. The handlers that serve the marketplace itself need it set.
Handler::Handler(std::shared_ptr<Marketplace> marketplace, std::shared_ptr<em::ExtensionManager> manager,
                 std::shared_ptr<ipc::Events> events, SettingsGetter settings, std::shared_ptr<mp::Marketplace> store,
                 Lookups lookups)
    : marketplace_(std::move(marketplace)),
      manager_(std::move(manager)),
      events_(std::move(events)),
      settings_(std::move(settings)),
      store_(std::move(store)),
      lookups_(std::move(lookups)) {}

std::optional<std::string> Handler::allowed(ipc::Session& s, const std::string& image) {
  // The pointer from GetFilter is a temporary that lives until the call returns, which keeps the
  // filter alive for the whole check.
  return IsExtensionImageAllowed(s.RequestContext(), image, *marketplace_, settings_, *marketplace_->GetFilter());
}

base::Error Handler::InstallExtension(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  if (image->empty()) return s.BadRequestf("image not specified");
  const std::string origin = s.QueryParam("context");
  auto out = startStream(s);
  // The stream is already open, so a refusal is sent as an event in it and not as an error status.
  if (auto reason = allowed(s, *image)) {
    out->SendError(base::Errorf("unable to install extension %q: %s", *image, *reason));
    return s.Abort();
  }
  // Stays empty without a store or when the marketplace has no record of the image. A failing
  // lookup, by contrast, stops the installation.
  std::string digest;
  if (store_) {
    auto record = store_->GetExtension(s.RequestContext(), *image);
    if (!record.ok()) {
      out->SendError(base::Errorf("failed to load extensions from marketplace: %v", record.error()));
      return s.Abort();
    }
    if (*record) digest = (*record)->ManifestListDigest;
  }
  if (auto err = manager_->Install(s.RequestContext(), *image, *out, digest, origin)) {
    out->SendError(base::Errorf("installation could not be completed due to: %v", err));
  }
  return s.Abort();
}

base::Error Handler::UpdateExtension(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  auto out = startStream(s);
  // Updates pass the same check as installations, so an extension disallowed since it was
  // installed cannot be updated.
  if (auto reason = allowed(s, *image)) {
    out->SendError(base::Errorf("unable to update extension %q: %s", *image, *reason));
    return s.Abort();
  }
  if (auto err = manager_->Update(s.RequestContext(), *image, *out)) out->SendError(err);
  return s.Abort();
}

// No permission check here: an extension that is no longer allowed can still be removed.
base::Error Handler::RemoveExtension(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  auto out = startStream(s);
  if (auto err = manager_->Remove(s.RequestContext(), *image, *out)) out->SendError(err);
  return s.Abort();
}

base::Error Handler::StartExtension(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  if (image->empty()) return s.BadRequestf("image not specified");
  std::string name = *image;
  // Only the first underscore stands for the slash: "acme_my_tool" becomes "acme/my_tool".
  if (auto at = name.find('_'); at != std::string::npos) name[at] = '/';
  auto out = startStream(s);
  if (auto err = manager_->Start(s.RequestContext(), name, *out)) {
    out->SendError(base::Errorf("unable to start container(s) for extension %s", name));
    // The stream has begun with 200: the failure is the log's.
    log().Warnf("starting extension %s: %v", name, err);
  }
  return s.Abort();
}

base::Error Handler::RemoveAllExtensions(ipc::Session& s) {
  // Listed before the stream opens, so that a failure here can still be answered with an error
  // status.
  auto list = manager_->List(s.RequestContext(), false);
  if (!list.ok()) return s.Error(list.error());
  auto out = startStream(s);
  for (const auto& x : *list) {
    // A failed removal is reported in the stream and the loop goes on to the next extension.
    if (auto err = manager_->Remove(s.RequestContext(), x.Metadata.Image, *out)) out->SendError(err);
  }
  return s.Abort();
}

base::Error Handler::ListExtensions(ipc::Session& s) {
  const std::string ignore = s.QueryParam("ignoreStatus");
  // Only these six spellings count as true; with any other value, or none, the status is read.
  const bool ignoreStatus = ignore == "1" || ignore == "t" || ignore == "T" || ignore == "TRUE" || ignore == "true" ||
                            ignore == "True";
  auto list = manager_->List(s.RequestContext(), !ignoreStatus);
  if (!list.ok()) return s.InternalError(list.error());
  base::json::Any out = base::json::Any::array();
  for (const auto& x : *list) {
    if (auto entry = ConvertForList(x, store_.get())) out.push_back(std::move(*entry));
  }
  return s.JsonResponse(out);
}

// Shared path of the override and debug handlers: find the installed extension, apply the change
// to its repository name, then announce it. With withBody the address from the body is stored as
// an override and change is not called, so it may be null.
base::Error Handler::changeInstalled(ipc::Session& s, const std::function<void(const std::string&)>& change,
                                     bool withBody) {
  // A name that cannot be decoded becomes an empty one, and ext::New decides on it.
  auto e = ext::New(decodeImage(s).value_or(""));
  if (!e.ok()) return s.BadRequest(e.error());
  OverrideRequest body;
  if (withBody) {
    if (auto err = s.Bind(body)) return s.BadRequest(err);
  }
  // The metadata is read only to confirm that the extension is installed; nothing else uses it.
  auto md = ext::GetExtensionMetadata(paths::ExtensionsRoot(), e->InstallPath.DirectoryName);
  if (!md.ok()) return s.NotFound(md.error());
  if (withBody) {
    ::norvak::extensions::override::AddOverride(e->Repo, body.URL);
  } else {
    change(e->Repo);
  }
  em::Event ev;
  ev.Type = "update";
  // The change is already made, so a failed announcement is only printed and the answer remains
  // OK.
  if (auto err = events_->Publish(ev)) std::fputs((err.Message() + "\n").c_str(), stdout);
  return s.OK();
}

base::Error Handler::CreateOverride(ipc::Session& s) { return changeInstalled(s, nullptr, true); }
base::Error Handler::RemoveOverride(ipc::Session& s) {
  return changeInstalled(s, ::norvak::extensions::override::RemoveOverride, false);
}
base::Error Handler::EnableDebugMode(ipc::Session& s) {
  return changeInstalled(s, ::norvak::extensions::debug::EnableDebugMode, false);
}
base::Error Handler::DisableDebugMode(ipc::Session& s) {
  return changeInstalled(s, ::norvak::extensions::debug::DisableDebugMode, false);
}

base::Error Handler::ListAvailableExtensions(ipc::Session& s) {
  auto list = store_->List(s.RequestContext());
  if (!list.ok()) return s.InternalError(list.error());
  return s.JsonResponse(listAvailableExtensionsResponse{std::move(*list), store_->IsPrivate(), store_->GetAdminContactURL()});
}

base::Error Handler::ReloadStore(ipc::Session& s) {
  if (auto err = store_->Reload(s.RequestContext())) return s.InternalError(err);
  return s.String("marketplace reloaded");
}

base::Error Handler::AddExtension(ipc::Session& s) {
  mp::Extension record;
  if (auto err = s.Bind(record)) return s.BadRequest(err);
  store_->Add(record);
  return s.String(base::Sprintf("extension \"%s\" added", record.Image));
}

base::Error Handler::DeleteExtension(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  if (!store_->Exists(s.RequestContext(), *image)) return s.NotFoundf("extension %s not found", *image);
  auto list = store_->List(s.RequestContext());
  if (!list.ok()) return s.InternalError(list.error());
  for (const auto& e : *list) {
    // The whole image string must match, tag included.
    if (e.Image != *image) continue;
    store_->Remove(e);
    return s.String(base::Sprintf("extension \"%s\" delete", e.Image));
  }
  // Reached when Exists found the image but no listed entry carries exactly this string.
  return s.NotFoundf("extension %s not found", *image);
}

base::Error Handler::ListUnpublishedExtensions(ipc::Session& s) {
  auto list = store_->ListUnpublished(s.RequestContext());
  if (!list.ok()) return s.InternalError(list.error());
  return s.JsonResponse(listUnpublishedExtensionsResponse{std::move(*list)});
}

base::Error Handler::ListMarketplaceCategories(ipc::Session& s) {
  std::map<std::string, std::string> out;
  for (const auto& [key, c] : store_->ListCategories()) {
    // Categories without extensions are left out; the rest map their key to the name to show.
    if (!c.Extensions.empty()) out[key] = c.Name;
  }
  return s.JsonResponse(out);
}

base::Error Handler::GetShareURL(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  auto url = ShareURL(s.RequestContext(), *image, *lookups_.remote, lookups_.sharePage);
  // Whatever stops ShareURL is answered as a bad request, an image that was not found included.
  if (!url.ok()) return s.BadRequest(url.error());
  return s.JsonResponse(ShareResponse{*url});
}

// Takes the labels from the engine's local copy if it can, otherwise from the label cache or the
// registry, then looks up the installed status and builds a marketplace record from them.
base::Error Handler::GetExtensionInfo(ipc::Session& s) {
  auto image = decodeImage(s);
  if (!image.ok()) return s.BadRequest(image.error());
  if (image->empty()) return s.BadRequestf("The query parameter 'image' is empty");
  const std::string failure = "could not parse image " + *image;
  auto parsed = ext::ParseImage(*image);
  if (!parsed.ok()) return s.BadRequest(base::Wrap(parsed.error(), failure));
  std::map<std::string, std::string> labels;
  // While the engine is away its pipe holds requests until it comes: the registry answers then.
  auto [bounded, cancel] = base::WithTimeout(s.RequestContext(), kLocalInspectLimit);
  base::ScopedCancel end(cancel);
  // An unset inspect is turned into an error, so that it takes the same way to the registry as an
  // engine that fails.
  auto inspected = lookups_.inspect ? lookups_.inspect(bounded, *image)
                                    : base::Result<std::string>(base::Error::New("no engine"));
  if (inspected.ok()) {
    labels = inspectLabels(*inspected);
  } else {
    // The loader uses the request's own context, because the bounded one may already have run out
    // while waiting for the engine.
    auto fetched = labels_.Get(*image, [&] { return lookups_.fetchLabels(s.RequestContext(), parsed->Repo, parsed->Tag); });
    if (!fetched.ok()) {
      return s.InternalError(base::Wrap(base::Wrap(fetched.error(), "could not fetch labels on image " + *image), failure));
    }
    labels = std::move(*fetched);
  }
  auto installed = manager_->List(s.RequestContext(), false);
  if (!installed.ok()) {
    return s.InternalError(base::Wrap(base::Wrap(installed.error(), "could not check list of installed extensions"), failure));
  }
  // Holds unless the same repository and tag are installed: with 1.0 installed, a question about
  // 1.1 still reads as uninstalled.
  std::string status(mp::StatusUninstalled);
  for (const auto& x : *installed) {
    auto other = ext::ParseImage(x.Metadata.Image);
    // An installed image that does not parse is passed over, so it cannot fail the whole answer.
    if (other.ok() && other->Repo == parsed->Repo && other->Tag == parsed->Tag) {
      status = x.Status;
      break;
    }
  }
  base::timefield::Time now;
  now.t = base::Now();
  return s.JsonResponse(mp::MarketplaceExtension(*image, parsed->Repo, parsed->Tag, labels, 0, now, status));
}

base::Error Handler::ListSuggestions(ipc::Session& s) {
  return s.JsonResponse(store_->GetSuggestionEngine()->ListApplicableSuggestions(s.RequestContext()));
}

// Carries the events that changeInstalled publishes to the clients that listen.
base::Error Handler::Events(ipc::Session& s) { return events_->Stream(s); }

base::Error Handler::GetVersion(ipc::Session& s) {
  return s.JsonResponse(extensionManagerVersion{std::string(::norvak::extensions::metadata::ExtensionAPIVersion)});
}

}  // namespace norvak::corehost::extensions::handlers
