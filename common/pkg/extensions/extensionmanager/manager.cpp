/*
 * Installs, updates, removes, starts and lists extensions by driving the engine's command tool,
 * the folders under one root and a store. Install, Remove and Update reserve the repository in the
 * store, publish an initiated event, do the work and publish its success or failure. An install
 * fills a staging folder, renames it into place and then exposes the socket and starts the Compose
 * project; a failure after extraction is undone through the removal steps that Remove uses. An
 * update is a removal followed by an install. New applies the options in order and then fills in
 * what they left unset.
 */
#include "common/pkg/extensions/extensionmanager/manager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "base/rand.h"
#include "base/strings.h"
#include "common/pkg/extensions/debug/debug.h"
#include "common/pkg/extensions/override/override.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::extensions::extensionmanager {
namespace fs = std::filesystem;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

// A staging folder of one install, deleted with all in it on every way out.
struct staging {
  // An empty path means that no folder was planned yet, so nothing is deleted. The error_code
  // overload keeps a failed deletion from throwing out of the destructor. After a successful move
  // the extension's files have been renamed away, and what is left here is the emptied staging
  // folder.
  ~staging() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// Ends a repository's temporary status when the operation that reserved it returns.
struct tempStatus {
  ~tempStatus() { store.RemoveTempStatus(repo); }
  LocalStore& store;
  std::string repo;
};

// Nothing here changes p_ after construction; operations running at the same time meet in the
// store, through its reservations.
class extensionManager final : public ExtensionManager {
 public:
  explicit extensionManager(Parts p) : p_(std::move(p)) {}

  base::Error Install(const base::Context& ctx, const std::string& image, Logger& logger, const std::string& digest,
                      const std::string& installFrom) override {
    auto e = extension::New(image, p_.root);
    if (!e.ok()) return e.error();
    // There is no metadata yet for an extension that is still being installed, so this entry with
    // just the image name is what List shows meanwhile.
    metadata::ExtensionMetadata placeholder;
    placeholder.Image = image;
    // The callback decides on the repository, not the image: with org/ext:1 installed, a request
    // for org/ext:2 is refused too. A refusal returns before an event is published.
    base::Error refused = p_.localStore->ReserveTempStatus(
        e->Repo,
        [&](const std::optional<LocalExtension>& found) -> base::Result<metadata::ExtensionMetadata> {
          if (found && found->Status == StatusInstalled) return base::Errorf("the extension %s is already installed", image);
          if (found) return base::Errorf("the extension %s is %s at this moment", image, found->Status);
          std::error_code ec;
          // symlink_status does not follow links, so a dangling link in the folder's place counts
          // as occupied. A path that cannot be examined does not give not_found either and is
          // refused as well.
          if (fs::symlink_status(e->InstallPath.Path, ec).type() != fs::file_type::not_found) {
            return base::Errorf("the files of the extension %s already exist in %s", image, e->InstallPath.Path);
          }
          return placeholder;
        },
        std::string(StatusInstalling));
    if (refused) return refused;
    // The guard is made after the reservation succeeded. Made earlier, a refused call would on
    // return clear the status of the operation that is still running.
    tempStatus done{*p_.localStore, e->Repo};
    publish(e->Repo, "installInitiated");
    auto md = install(ctx, *e, logger, digest, installFrom);
    if (!md.ok()) {
      publish(e->Repo, "installFailure");
      return md.error();
    }
    publish(e->Repo, "installSuccess");
    return {};
  }

  base::Result<LocalExtensions> List(const base::Context& ctx, bool withStatus) override {
    LocalExtensions all = p_.localStore->GetAll();
    if (withStatus) {
      for (auto& x : all) {
        std::string name = extension::GetRepo(x.Metadata);
        // Turns the first two slashes into underscores, for example host/org/ext into
        // host_org_ext, the form in which ContainerStatus is given the name.
        for (int n = 0; n < 2; ++n) {
          if (auto at = name.find('/'); at != std::string::npos) name[at] = '_';
        }
        x.Metadata.Vm.Status = ContainerStatus(ctx, *p_.tool, name, x.Metadata);
      }
    }
    // Each image's lower-case form once, not once per comparison.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) keys.emplace_back(base::ToLower(all[i].Metadata.Image), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    LocalExtensions sorted;
    sorted.reserve(all.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(all[i]));
    return sorted;
  }

  base::Error Remove(const base::Context& ctx, const std::string& image, Logger& logger) override {
    auto e = extension::New(image, p_.root);
    if (!e.ok()) return e.error();
    base::Error refused = reserveInstalled(e->Repo, image, base::Sprintf("the extension %q is not installed", e->Repo),
                                           StatusUninstalling);
    if (refused) return refused;
    tempStatus done{*p_.localStore, e->Repo};
    publish(e->Repo, "uninstallInitiated");
    // Read from the installed folder, so the image that gets removed is the one recorded there,
    // even if the caller named another tag.
    auto md = extension::GetExtensionMetadata(p_.root, e->InstallPath.DirectoryName);
    base::Error err = md.ok() ? removal(ctx, *e, *md, logger, false, false) : md.error();
    if (err) {
      publish(e->Repo, "uninstallFailure");
      return err;
    }
    p_.localStore->RemoveTempStatus(e->Repo);
    publish(e->Repo, "uninstallSuccess");
    if (p_.historicizer) {
      // The extension is gone by now, so a history that cannot be written is reported to the
      // logger and Remove still succeeds.
      if (auto herr = p_.historicizer->Record(*e)) {
        logger.Send(base::Sprintf("Failed to save extension uninstall history: %v", herr));
      }
    }
    return {};
  }

  base::Error Start(const base::Context& ctx, const std::string& repository, Logger& logger) override {
    auto e = extension::New(repository, p_.root);
    if (!e.ok()) return e.error();
    // The lookup uses the argument as given and the store is keyed by repository: org/ext is
    // found, org/ext:1 is not.
    auto found = p_.localStore->GetExtension(repository);
    if (!found || found->Status != StatusInstalled) return base::Errorf("extension %s is not installed", repository);
    if (auto err = e->SetHostComposeFile(found->Metadata.Vm)) return err;
    if (e->ComposeFilePath.empty()) {
      logger.Send("compose file does not exist, no extension containers to start");
      return {};
    }
    return start(ctx, *e, logger);
  }

  base::Error Update(const base::Context& ctx, const std::string& image, Logger& logger) override {
    auto e = extension::New(image, p_.root);
    if (!e.ok()) return e.error();
    base::Error refused =
        reserveInstalled(e->Repo, image, base::Sprintf("the extension %s is not installed", image), StatusUpdating);
    if (refused) return refused;
    tempStatus done{*p_.localStore, e->Repo};
    publish(e->Repo, "updateInitiated");
    if (auto err = update(ctx, *e, logger)) {
      publish(e->Repo, "updateFailure");
      return err;
    }
    publish(e->Repo, "updateSuccess");
    return {};
  }

 private:
  // Reserves an installed extension for an operation under `status`; `missing` is the answer
  // when it is not installed.
  base::Error reserveInstalled(const std::string& repo, const std::string& image, const std::string& missing,
                               std::string_view status) {
    return p_.localStore->ReserveTempStatus(
        repo,
        [&](const std::optional<LocalExtension>& found) -> base::Result<metadata::ExtensionMetadata> {
          if (!found) return base::Error::New(missing);
          if (found->Status != StatusInstalled) {
            return base::Errorf("the extension %s is %s at this moment", image, found->Status);
          }
          // The returned metadata stands in the list while the operation runs; update relies on it
          // when it looks for the old image among the listed ones.
          return found->Metadata;
        },
        std::string(status));
  }

  void publish(const std::string& repo, const std::string& type) {
    if (p_.publish) p_.publish({repo, type});
  }

  shellout::Output tool(const base::Context& ctx, const std::vector<std::string>& args) {
    return p_.tool->ExecNorvakCmd(ctx, args);
  }

  // Compares the first repository digest of the local image with the listed one. Output such as
  // org/ext@sha256:ab plus a newline is trimmed, split at the @ and gives sha256:ab. An inspection
  // that fails or text that does not split in two counts as no match, which makes install pull the
  // image or stop.
  bool digestMatches(const base::Context& ctx, const std::string& image, const std::string& digest) {
    log().Infof("checking if image digest is valid for image %q\n", image);
    auto out = tool(ctx, {"inspect", image, "--format", "{{index .RepoDigests 0}}"});
    if (out.Err) {
      log().Warnf("failed to inspect image %s: %s", image, out.Err);
      return false;
    }
    std::string text = out.Stdout;
    if (text.ends_with('\n')) text.pop_back();
    auto parts = base::Split(text, "@");
    if (parts.size() != 2) {
      log().Warnf("failed to read digest %s from the inspect command: %s", base::Join(parts, ","), text);
      return false;
    }
    if (parts[1] != digest) log().Infof("local image digest %s different from marketplace digest %s", parts[1], digest);
    return parts[1] == digest;
  }

  // Does the work for both Install and update. It changes e on the way: InstallPath points into
  // the staging folder during extraction and back to the final folder once the rename succeeded,
  // and the later steps and a rollback use whichever is current.
  base::Result<metadata::ExtensionMetadata> install(const base::Context& ctx, extension::Extension& e, Logger& logger,
                                                    const std::string& digest, const std::string& installFrom) {
    if (tool(ctx, {"image", "inspect", e.Image}).Err) {
      logger.Send(base::Sprintf("Image not available locally, pulling %s...", e.Image));
      if (auto out = tool(ctx, {"pull", e.Image}); out.Err) return out.Err;
    }
    if (!digest.empty() && !digestMatches(ctx, e.Image, digest)) {
      logger.Send(base::Sprintf("The local image digest of the extension does not match. Pulling the image %s again.",
                                e.Image));
      if (auto out = tool(ctx, {"pull", e.Image}); out.Err) {
        log().Warnf("failed to pull image %s before installing: %s", e.Image, out.Err);
        logger.SendError(base::Errorf("installation failed, could not pull image %s", e.Image));
      }
      // Host commands of the image run below: only an image the marketplace listed may go on.
      if (!digestMatches(ctx, e.Image, digest)) {
        return base::Errorf("the image %s does not match the digest %s that the marketplace lists", e.Image, digest);
      }
    }
    // The label holds a version constraint such as >= 0.2.0, which is checked against the SDK's
    // own version. An image without the label prints an empty line and is refused below.
    auto label = tool(ctx, {"image", "inspect", e.Image, "--format",
                            "{{index .Config.Labels \"" + metadata::APIVersionLabel + "\" }}"});
    if (label.Err) return label.Err;
    std::string version = label.Stdout;
    if (version.ends_with('\n')) version.pop_back();
    if (version.empty()) return base::Errorf("label %q not set in the extension's Norvakfile", metadata::APIVersionLabel);
    auto supported = metadata::VersionSupported(version, metadata::ExtensionAPIVersion);
    if (!supported.ok()) return base::Errorf("checking if extension version is supported: %w", supported.error());
    if (!*supported) {
      return base::Errorf("extension %s targets version %s, SDK version detected: %s", e.Image, version,
                          metadata::ExtensionAPIVersion);
    }
    staging tmp;
    // Staging lies under the root itself because rename works within one file system; a system
    // temporary folder might be on another.
    const std::string tmpRoot = (fs::path(p_.root) / "tmp").string();
    std::error_code ec;
    fs::create_directories(tmpRoot, ec);
    if (ec) return base::Errorf("mkdir %s: %s", tmpRoot, ec.message());
    tmp.path = (fs::path(tmpRoot) / base::Sprintf("%x-ext-install", base::RandomInt63())).string();
    // create_directory gives false for a name that already exists, so a staging folder is not
    // shared with another install.
    if (!fs::create_directory(tmp.path, ec)) return base::Errorf("mkdir %s: %s", tmp.path, ec.message());
    const extension::InstallPath final = e.InstallPath;
    e.InstallPath = extension::NewInstallPath(tmp.path, e.Repo);
    fs::create_directories(e.InstallPath.Path, ec);
    if (ec) return base::Errorf("mkdir %s: %s", e.InstallPath.Path, ec.message());
    auto md = Extract(ctx, p_, e, installFrom, logger);
    if (!md.ok()) {
      // Nothing of the image ran yet; the staging folder goes with tmp.
      removeImage(ctx, e.Image, logger);
      return md.error();
    }
    // The move comes before the socket and the containers, since start takes the Compose file's
    // path, which is set for the final folder. If the rename fails, e still names the staging
    // folder, so the rollback deletes that and leaves whatever occupies the final path.
    if (auto err = move(ctx, e, final, *md)) return rollBack(ctx, err, e, *md, logger);
    if (!md->Vm.Exposes.Socket.empty()) {
      if (auto err = ExposeSocket(*p_.forwarder, e, *md)) return rollBack(ctx, err, e, *md, logger);
    }
    if (md->HasVMService()) {
      if (auto err = start(ctx, e, logger)) return rollBack(ctx, err, e, *md, logger);
    }
    logger.Send(base::Sprintf("Extension %q installed successfully", md->Name));
    return md;
  }

  base::Error move(const base::Context& ctx, extension::Extension& e, const extension::InstallPath& final,
                   const metadata::ExtensionMetadata& md) {
    std::error_code ec;
    // Tries the rename up to five times with a wait after each failure, about five seconds in
    // total at the default delay of one second. A cancelled context ends the waiting early.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      fs::rename(e.InstallPath.Path, final.Path, ec);
      if (!ec) {
        // Set before SetHostComposeFile, so that if that call fails the rollback removes the final
        // folder and not the emptied staging one.
        e.InstallPath = final;
        return e.SetHostComposeFile(md.Vm);
      }
      std::printf("Retrying operation in 1 second\n");
      if (ctx.WaitFor(p_.moveRetryDelay)) return base::Wrap(ctx.Err(), "moving extension to " + final.Path);
    }
    return base::Errorf("failed to move extension to %s after %d retries: %v", p_.root, 5, ec.message());
  }

  // Takes down what the install has put up so far and returns the original error; a failure of the
  // removal itself is just logged, so it cannot hide the cause.
  base::Error rollBack(const base::Context& ctx, base::Error err, const extension::Extension& e,
                       const metadata::ExtensionMetadata& md, Logger& logger) {
    logger.Send(err.Message());
    if (auto rerr = removal(ctx, e, md, logger, false, false)) logger.Send(rerr.Message());
    return err;
  }

  void removeImage(const base::Context& ctx, const std::string& image, Logger& logger) {
    auto out = tool(ctx, {"image", "remove", image});
    if (out.Err) {
      logger.Send(base::Sprintf("Warning: extension image %s could not be removed: %s", image, out.Err));
    } else {
      logger.Send(base::Sprintf("Extension image %s removed", image));
    }
  }

  // Containers go first, then the socket, then the folder. An error from the first two returns
  // with the folder still there, so its metadata can be read for another attempt. The image comes
  // from md, not e. Failing to remove the image or the UI data does not fail the removal.
  base::Error removal(const base::Context& ctx, const extension::Extension& e, const metadata::ExtensionMetadata& md,
                      Logger& logger, bool keepData, bool keepImage) {
    logger.Send(base::Sprintf("Removing extension %s...", e.Image));
    logger.Send("Removing extension containers...");
    // Compose finds the project by its name, so no compose file is passed, and the command also
    // runs for an extension without VM services.
    std::vector<std::string> down = {"compose", "-p", e.GetComposeProjectName(), "down", "--remove-orphans"};
    if (!keepData) down.push_back("--volumes");
    if (auto out = tool(ctx, down); out.Err) return base::Errorf("removing extension containers: %w", out.Err);
    logger.Send("Extension containers removed");
    if (!md.Vm.Exposes.Socket.empty()) {
      if (auto err = UnexposeSocket(*p_.forwarder, e, md)) {
        return base::Errorf("stopping forwarding VM service socket %s: %w", md.Vm.Exposes.Socket, err);
      }
      logger.Send("VM service socket forwarding stopped");
    }
    override::RemoveOverride(e.Repo);
    debug::DisableDebugMode(e.Repo);
    std::error_code ec;
    fs::remove_all(e.InstallPath.Path, ec);
    if (ec) return base::Errorf("removing extension installation directory %s", e.InstallPath.Path);
    if (!md.Ui.DashboardTab.Title.empty()) logger.Send(base::Sprintf("Extension UI tab %s removed", md.Ui.DashboardTab.Title));
    if (!keepImage) removeImage(ctx, md.Image, logger);
    if (!keepData && p_.uiData) fs::remove_all(p_.uiData(e.InstallPath.DirectoryName), ec);
    logger.Send(base::Sprintf("Extension %q removed", md.Name));
    return {};
  }

  // ComposeFilePath must be set by SetHostComposeFile beforehand. Because of -d the command
  // returns once the containers are started instead of staying attached to them.
  base::Error start(const base::Context& ctx, const extension::Extension& e, Logger& logger) {
    logger.Send("Starting service in Desktop VM......");
    auto out = tool(ctx, {"compose", "-p", e.GetComposeProjectName(), "-f", e.ComposeFilePath, "up", "-d"});
    if (out.Err) {
      logger.Send(base::Sprintf("failed when running compose up for extension %s: %s", e.Image, out.Err));
      return out.Err;
    }
    logger.Send("Service in Desktop VM started");
    return {};
  }

  // Takes the old version down before the new one goes in, so for a while neither is in place.
  base::Error update(const base::Context& ctx, extension::Extension& e, Logger& logger) {
    auto stored = extension::GetExtensionMetadata(p_.root, e.InstallPath.DirectoryName);
    if (!stored.ok()) return stored.error();
    auto old = extension::New(stored->Image, p_.root);
    if (!old.ok()) return old.error();
    logger.Send(base::Sprintf("updating %q from %q to %q", e.Repo, old->Tag, e.Tag));
    // The list still holds the extension being updated, so its image is always kept.
    bool keepImage = false;
    for (const auto& x : p_.localStore->GetAll()) keepImage = keepImage || x.Metadata.Image == old->Image;
    if (auto err = removal(ctx, *old, *stored, logger, true, keepImage)) return err;
    const std::string from = stored->History.InstallFrom;
    auto installed = install(ctx, e, logger, "", from);
    if (!installed.ok()) {
      logger.Send(base::Sprintf("new version install error: %v", installed.error()));
      // Installing the same image again would repeat the attempt that just failed. On the way from
      // org/ext:1 to org/ext:2 the old image is tried instead, and the caller still gets the error
      // of the new one even when that works.
      if (e.Image == old->Image) return installed.error();
      logger.Send(base::Sprintf("re-installing previous version %s", stored->Image));
      if (auto again = install(ctx, *old, logger, "", from); !again.ok()) {
        logger.Send(base::Sprintf("could not re-install previous version %s: %v", stored->Image, again.error()));
      }
      return installed.error();
    }
    auto now = extension::GetExtensionMetadata(p_.root, e.InstallPath.DirectoryName);
    return now.ok() ? base::Error() : now.error();
  }

  Parts p_;
};

}  // namespace

Option WithHistoricizer(std::shared_ptr<UninstallHistoricizer> h) {
  return [h](Parts& p) {
    p.historicizer = h;
    return base::Error();
  };
}

Option WithLocalExtensions(const base::Context&) {
  return [](Parts& p) {
    log().Infof("initializing list of local extensions...");
    // Uses the root known at this moment, so WithRoot has to come earlier in the option list;
    // given later, it would change p.root while the store keeps the extensions of the default
    // root.
    if (p.root.empty()) p.root = paths::ExtensionsRoot();
    p.localStore = std::make_shared<LocalStore>(NewExtensionsLoader(p.root));
    log().Infof("manager has been initialized with %d extensions", p.localStore->GetAll().size());
    return base::Error();
  };
}

Option WithEventPublisher(std::shared_ptr<ipc::Events> events) {
  return WithEventSink([events](const Event& e) { events->Publish(e).IgnoreError(); /* as the Part says */ });
}

Option WithEventSink(std::function<void(const Event&)> publish) {
  return [publish](Parts& p) {
    p.publish = publish;
    return base::Error();
  };
}

Option WithRoot(std::string root) {
  return [root](Parts& p) {
    p.root = root;
    return base::Error();
  };
}

Option WithTool(std::shared_ptr<shellout::Tool> tool) {
  return [tool](Parts& p) {
    p.tool = tool;
    return base::Error();
  };
}

Option WithImageInspector(ImageInspector inspect) {
  return [inspect](Parts& p) {
    p.inspect = inspect;
    return base::Error();
  };
}

Option WithSocketForwarder(std::shared_ptr<SocketForwarder> fwd) {
  return [fwd](Parts& p) {
    p.forwarder = fwd;
    return base::Error();
  };
}

Option WithUIData(std::function<std::string(const std::string&)> uiData) {
  return [uiData](Parts& p) {
    p.uiData = uiData;
    return base::Error();
  };
}

Option WithMoveRetryDelay(base::Duration d) {
  return [d](Parts& p) {
    p.moveRetryDelay = d;
    return base::Error();
  };
}

base::Result<std::shared_ptr<ExtensionManager>> New(const std::vector<Option>& options) {
  Parts p;
  // Set before the options run so that WithUIData can replace it; the other defaults wait until
  // after them and are built just where nothing was given.
  p.uiData = [](const std::string& dir) { return paths::ElectronDataPartition(dir); };
  for (const Option& o : options) {
    if (auto err = o(p)) return err;
  }
  if (p.root.empty()) p.root = paths::ExtensionsRoot();
  // Staging folders outlive only an install that was killed before its move: nothing of it is
  // in place, so it goes.
  std::error_code ec;
  // Deletes the staging folders of the whole root, so New must not run while another manager is
  // installing under it.
  fs::remove_all(fs::path(p.root) / "tmp", ec);
  if (ec) return base::Errorf("removing the staging folders of %s: %s", p.root, ec.message());
  if (!p.tool) p.tool = shellout::NewTool();
  if (!p.forwarder) p.forwarder = NewBackendForwarder();
  if (!p.localStore) p.localStore = std::make_shared<LocalStore>(NewExtensionsLoader(p.root));
  if (!p.inspect) return base::Error::New("the extension manager needs the engine's image inspection");
  return std::shared_ptr<ExtensionManager>(std::make_shared<extensionManager>(std::move(p)));
}

}  // namespace norvak::extensions::extensionmanager
