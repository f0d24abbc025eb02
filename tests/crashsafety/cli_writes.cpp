// The command line's own files: the manifest store, config.json and the context store.

#include <filesystem>

#include "cli/command/defaultcontext.h"
#include "cli/config/config.h"
#include "cli/context/norvak/endpoint.h"
#include "cli/manifest/store/store.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;

// The writer, the reader and StoredFile all take the directory from here, so the path under
// observation stays the one the store is opened on.
std::string ManifestsDir() { return paths::Home(".norvak", "manifests"); }

// Parsed once into a function-local static, so the returned reference stays valid for the rest of
// the process. The parse result is dereferenced unchecked, so the literal must stay a well-formed
// reference.
const engineclient::reference::Reference& List() {
  static const auto ref = *engineclient::reference::ParseNormalizedNamed("localhost:5000/app:v1");
  return ref;
}
const engineclient::reference::Reference& Item() {
  // A sha256 digest needs 64 hex digits, hence the repeated '1'. It is a fixed key, not the hash
  // of what Stored builds, so both forms of the manifest are saved under the same name.
  static const auto ref =
      *engineclient::reference::ParseNormalizedNamed("localhost:5000/app@sha256:" + std::string(64, '1'));
  return ref;
}

// A stored image manifest whose config names `config`.
cli::manifest::types::ImageManifest Stored(char config) {
  // `config` fills all 64 digits of the config digest, so it has to be a lowercase hex digit. 'a'
  // and 'b' give bodies of equal length that differ only in that digest.
  const std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":2,"digest":"sha256:)" +
                           std::string(64, config) + R"("},"layers":[]})";
  auto m = std::make_shared<registry::manifest::ocischema::DeserializedManifest>();
  m->UnmarshalJSON(body).IgnoreError();
  cli::manifest::types::OCIDescriptor d;
  d.MediaType = "application/vnd.oci.image.manifest.v1+json";
  // Digest and size are taken from the exact bytes parsed above, so the descriptor fits the body
  // even though Item() carries another digest.
  d.Digest = registry::FromBytes(body);
  d.Size = static_cast<int64_t>(body.size());
  return cli::manifest::types::NewOCIImageManifest(Item(), d, m);
}

// Rebuilds the path from the same two keys given to Save: a directory named for the list, and in
// it a file named for the item.
std::string StoredFile() {
  return (fs::path(ManifestsDir()) / cli::manifest::store::MakeFilesafeName(List().String()) /
          cli::manifest::store::MakeFilesafeName(Item().String()))
      .string();
}

// An image manifest saved again over its earlier form: a kill leaves the one or the other.
StateWrite ManifestStoreFile() {
  return {
      .name = "manifest store file",
      .prepare = [] { cli::manifest::store::NewStore(ManifestsDir())->Save(List(), Item(), Stored('a')).IgnoreError(); },
      .begin = [] { return [] { cli::manifest::store::NewStore(ManifestsDir())->Save(List(), Item(), Stored('b')).IgnoreError(); }; },
      .read =
          []() -> base::Result<std::string> {
            auto m = cli::manifest::store::NewStore(ManifestsDir())->Get(List(), Item());
            if (!m.ok()) return m.error();
            // With an empty layers array the config digest is the only blob the body names, so it
            // tells the save with 'a' from the one with 'b'.
            return m->Blobs().front() + "\n";
          },
      .files = [] { return std::vector<std::string>{StoredFile()}; },
  };
}

std::string CliDir() { return paths::Home(".norvak"); }

// config.json saved with another current context and login: a kill leaves the old file or the new.
StateWrite ConfigFile() {
  // Loads, changes and saves the whole file. Context and password change in the same Save, so a
  // reader should find "old pw1" or "new pw2", never a mix such as "old pw2".
  auto save = [](const std::string& context, const std::string& password) {
    auto [file, err] = cli::config::Load(CliDir());
    err.IgnoreError();
    file.CurrentContext = context;
    file.AuthConfigs["reg.example"] = {.Username = "u", .Password = password, .ServerAddress = "reg.example"};
    file.Save().IgnoreError();
  };
  return {
      .name = "command-line config.json",
      .prepare = [save] { save("old", "pw1"); },
      .begin = [save] { return [save] { save("new", "pw2"); }; },
      .read =
          []() -> base::Result<std::string> {
            auto [file, err] = cli::config::Load(CliDir());
            if (err) return err;
            return file.CurrentContext + " " + file.AuthConfigs["reg.example"].Password + "\n";
          },
      .files = [] { return std::vector<std::string>{CliDir() + "/config.json"}; },
  };
}

// Each call opens a new store object over the same directory, so a read does not go through the
// object that wrote.
std::unique_ptr<cli::context::store::ContextStore> Contexts() {
  return cli::context::store::New(CliDir() + "/contexts", cli::command::DefaultContextStoreConfig());
}

// A context's meta.json rewritten with another engine address.
StateWrite ContextMeta() {
  // The context name is the same on each call and only the host differs, so the second call
  // updates the first one's context.
  auto write = [](const std::string& host) {
    Contexts()->CreateOrUpdate(
        {.Name = "desktop-linux",
         .Metadata = std::make_shared<cli::context::store::Typed<cli::command::NorvakContext>>(),
         .Endpoints = {{"norvak", std::make_shared<cli::context::store::Typed<cli::context::norvak::EndpointMeta>>(
                                      cli::context::norvak::EndpointMeta{host, false})}}}).IgnoreError();
  };
  return {
      .name = "context meta.json",
      .prepare = [write] { write("npipe:////./pipe/old"); },
      .begin = [write] { return [write] { write("npipe:////./pipe/new"); }; },
      .read =
          []() -> base::Result<std::string> {
            auto meta = Contexts()->GetMetadata("desktop-linux");
            if (!meta.ok()) return meta.error();
            // Metadata that loads but yields no endpoint is returned as an error too, not as an
            // empty host.
            auto ep = cli::context::norvak::EndpointFromContext(*meta);
            if (!ep.ok()) return ep.error();
            return ep->Host + "\n";
          },
      .files =
          [] {
            return std::vector<std::string>{CliDir() + "/contexts/meta/" +
                                            cli::context::store::contextdirOf("desktop-linux") + "/meta.json"};
          },
  };
}

// A context endpoint's TLS files replaced: each file old or new, none lost.
StateWrite ContextTLS() {
  // The suffix marks the generation: "1" gives CA1, CERT1 and KEY1, "2" gives CA2, CERT2 and KEY2.
  // The texts are plain markers, not real PEM.
  auto write = [](const std::string& v) {
    cli::context::store::EndpointTLSData data{{{"ca.pem", "CA" + v}, {"cert.pem", "CERT" + v}, {"key.pem", "KEY" + v}}};
    Contexts()->ResetEndpointTLSMaterial("remote", "norvak", &data).IgnoreError();
  };
  return {
      .name = "context TLS files",
      .prepare = [write] { write("1"); },
      .begin = [write] { return [write] { write("2"); }; },
      .read =
          []() -> base::Result<std::string> {
            std::string out;
            // Stops at the first file that cannot be read, so losing one of the three fails the
            // whole read. These names must match those in `write` and in `.files`.
            for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
              auto data = Contexts()->GetTLSData("remote", "norvak", f);
              if (!data.ok()) return data.error();
              out += *data + "\n";
            }
            return out;
          },
      .files =
          [] {
            std::string dir = CliDir() + "/contexts/tls/" + cli::context::store::contextdirOf("remote") + "/norvak/";
            return std::vector<std::string>{dir + "ca.pem", dir + "cert.pem", dir + "key.pem"};
          },
  };
}

}  // namespace

// The builders above have internal linkage, so a new one reaches callers only by being added to
// this list.
std::vector<StateWrite> CLIWrites() { return {ManifestStoreFile(), ConfigFile(), ContextMeta(), ContextTLS()}; }

}  // namespace norvak::crashsafety
