// An extension reference parsed from its image, and the folder layout every part of the
// extension code derives from it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "common/pkg/extensions/metadata/metadata.h"

namespace norvak::extensions::extension {

struct InstallPath {
  std::string Path;
  std::string DirectoryName;
  std::string MetadataFile;
  std::string ImageInspectFile;
  std::string VM;
  std::string Host;
  std::string UI;
};

InstallPath NewInstallPath(const std::string& root, std::string_view repo);

struct Extension {
  std::string Image;
  std::string Org;
  std::string Repo;
  std::string Tag;
  extension::InstallPath InstallPath;
  std::string ComposeFilePath;

  // The compose file on the host for the vm record; fails when a named compose file would
  // leave the extension's vm folder.
  base::Error SetHostComposeFile(const metadata::VmExtension& vm);
  std::string GetComposeProjectName() const;
};

struct ParsedImage {
  std::string Org;
  std::string Repo;
  std::string Tag;
};

base::Result<ParsedImage> ParseImage(std::string_view reference);
// The reference decoded as a URL query component, parsed, laid out under root (the user's
// extensions folder when empty).
base::Result<Extension> New(std::string_view reference, const std::string& root = "");

// The repository and tag of the metadata's image; empty when it does not parse.
std::string GetRepo(const metadata::ExtensionMetadata& md);
std::string GetTag(const metadata::ExtensionMetadata& md);

// dir joined with rel, refused when the result would not lie beneath dir. Paths an image names
// are joined this way, so none can place a file outside the extension's folder.
base::Result<std::string> JoinBeneath(const std::string& dir, std::string_view rel);

// The metadata of an installed extension folder of the extensions root.
base::Result<metadata::ExtensionMetadata> GetExtensionMetadata(const std::string& root,
                                                               const std::string& directoryName);

}  // namespace norvak::extensions::extension
