/*
 * Turns an image reference into the short names and the folder an extension is kept under. New
 * decodes the reference, ParseImage cuts it down to org, repository and tag, and NewInstallPath
 * derives the layout from the repository. SetHostComposeFile builds on that layout, so it has to
 * follow New, and it passes a compose file name through JoinBeneath.
 */
#include "common/pkg/extensions/extension/extension.h"

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/reference/reference.h"

namespace norvak::extensions::extension {
namespace ref = engineclient::reference;

namespace {

std::string join(std::string_view a, std::string_view b) {
  return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}

// The official-images namespace goes only where it is a whole path component: "mylibrary/app"
// keeps its name, so it cannot share a folder with "myapp".
std::string dropOfficialNamespace(std::string name) {
  const std::string ns = std::string(ref::DefaultNamespace) + "/";
  // A match inside a longer component is skipped and the search goes on one character later. In
  // "norvak.io/mylibrary/app" the match at 12 follows a "y", so the name stays whole.
  for (size_t at = name.find(ns); at != std::string::npos; at = name.find(ns, at + 1)) {
    if (at == 0 || name[at - 1] == '/') return name.erase(at, ns.size());
  }
  return name;
}

}  // namespace

InstallPath NewInstallPath(const std::string& root, std::string_view repo) {
  InstallPath p;
  p.DirectoryName = base::ReplaceAll(repo, "/", "_");
  p.Path = join(root, p.DirectoryName);
  p.MetadataFile = join(p.Path, "metadata.json");
  p.ImageInspectFile = join(join(p.Path, ".extension"), "image-inspect.json");
  p.VM = join(p.Path, "vm");
  p.Host = join(p.Path, "host");
  p.UI = join(p.Path, "ui");
  return p;
}

base::Result<ParsedImage> ParseImage(std::string_view reference) {
  auto r = ref::ParseNormalizedNamed(reference);
  if (!r.ok()) return r.error();
  std::string repo = dropOfficialNamespace(r->Name());
  const std::string domain = std::string(ref::DefaultDomain) + "/";
  if (auto at = repo.find(domain); at != std::string::npos) repo.erase(at, domain.size());
  ParsedImage out;
  out.Repo = repo;
  out.Tag = r->Tag;
  std::vector<std::string> parts = base::Split(repo, "/");
  // With three parts the first is taken as the registry and the org is the middle one:
  // "ghcr.io/ns/ext" gives "ns". A single part such as "alpine" leaves the org empty.
  if (parts.size() == 3) {
    out.Org = parts[1];
  } else if (parts.size() > 1) {
    out.Org = parts[0];
  }
  return out;
}

base::Result<Extension> New(std::string_view reference, const std::string& root) {
  auto decoded = base::QueryUnescape(reference);
  if (!decoded.ok()) return decoded.error();
  auto parsed = ParseImage(*decoded);
  if (!parsed.ok()) return parsed.error();
  Extension e;
  e.Image = std::string(reference);
  e.Org = parsed->Org;
  e.Repo = parsed->Repo;
  e.Tag = parsed->Tag;
  // The tag has no part in the path, so two tags of one repository share a folder.
  e.InstallPath = NewInstallPath(root.empty() ? paths::ExtensionsRoot() : root, e.Repo);
  return e;
}

// An image takes precedence over a named compose file. With neither set, ComposeFilePath keeps its
// value and the call succeeds.
base::Error Extension::SetHostComposeFile(const metadata::VmExtension& vm) {
  if (!vm.Image.empty()) {
    ComposeFilePath = join(InstallPath.VM, "norvak-compose.yaml");
  } else if (!vm.Composefile.empty()) {
    auto p = JoinBeneath(InstallPath.VM, vm.Composefile);
    if (!p.ok()) return p.error();
    ComposeFilePath = *p;
  }
  return {};
}

std::string Extension::GetComposeProjectName() const {
  // Dots become dashes before RewriteCompose checks the name: "ghcr.io_ns_ext" gives
  // "ghcr-io_ns_ext-desktop-extension".
  return base::ReplaceAll(InstallPath.DirectoryName, ".", "-") + "-desktop-extension";
}

std::string GetRepo(const metadata::ExtensionMetadata& md) {
  auto p = ParseImage(md.Image);
  return p.ok() ? p->Repo : "";
}

std::string GetTag(const metadata::ExtensionMetadata& md) {
  auto p = ParseImage(md.Image);
  return p.ok() ? p->Tag : "";
}

base::Result<std::string> JoinBeneath(const std::string& dir, std::string_view rel) {
  // A leading "/" names the image's root, which maps to dir itself.
  std::filesystem::path base = std::filesystem::path(dir).lexically_normal();
  // An absolute right side would replace base in the join, so the leading slash has to go first.
  std::filesystem::path r = std::filesystem::path(std::string(base::TrimLeft(rel, "/")));
  std::filesystem::path joined = (base / r).lexically_normal();
  // The normalized result is what counts, so ".." inside rel is accepted while the path stays
  // beneath dir. With dir "/x/o_n/vm", "a/../../metadata.json" comes out as "../metadata.json" and
  // "/" as ".", and both are refused.
  auto within = joined.lexically_relative(base);
  if (rel.empty() || rel.find('\0') != std::string_view::npos || within.empty() || *within.begin() == ".." ||
      within == ".") {
    return base::Errorf("the path %q leaves the extension's folder", rel);
  }
  std::string out = joined.string();
  if (out.ends_with('/')) out.pop_back();
  return out;
}

base::Result<metadata::ExtensionMetadata> GetExtensionMetadata(const std::string& root,
                                                               const std::string& directoryName) {
  return metadata::LoadMetadata(join(join(root, directoryName), "metadata.json"));
}

}  // namespace norvak::extensions::extension
