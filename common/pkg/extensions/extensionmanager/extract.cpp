/*
 * Unpacks an extension image into its install folder. Extract creates a temporary container and
 * copies the metadata out of it, completes that with the image's labels and the install details,
 * and saves it. It then writes the VM service, if there is one, and last the host binaries, icon
 * and UI. The container is the source of these copies, so it stays until Extract returns. The
 * first failing step ends the work and its error goes to the caller.
 */
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::extensions::extensionmanager {
namespace fs = std::filesystem;
namespace {

// Together with inspectRecord this mirrors the path Config.Labels in the inspection JSON; the
// member names are the keys, so renaming one changes what is read.
struct inspectConfig {
  std::map<std::string, std::string> Labels;
};
BOOST_DESCRIBE_STRUCT(inspectConfig, (), (Labels))
struct inspectRecord {
  inspectConfig Config;
};
BOOST_DESCRIBE_STRUCT(inspectRecord, (), (Config))

std::string label(const inspectRecord& r, const std::string& key) {
  auto it = r.Config.Labels.find(key);
  // A missing label is no error, so an image without a title ends up with an empty Name.
  return it == r.Config.Labels.end() ? "" : it->second;
}

base::Error mkdir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir %s: %s", dir, ec.message());
  // Creating a folder applies the process's umask, so the mode is set again here. A failure to set
  // it is ignored.
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

// A text PowerShell reads literally: single quotes, each inner one doubled.
std::string psQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

// For the log message only; the command itself gets its arguments as a list.
std::string quoteArgs(const std::vector<std::string>& args) {
  std::vector<std::string> q;
  for (const auto& a : args) q.push_back(base::Sprintf("%q", a));
  return base::Join(q, " ");
}

base::Error installWindowsBinaries(const base::Context& ctx, shellout::Tool& tool, Logger& logger,
                                   const std::string& id, const extension::Extension& e,
                                   const metadata::MultiHostBinary& bin) {
  for (const metadata::Binary& b : bin.Windows) {
    // The path and the command are independent, and an entry may have either. The file is copied
    // first so that it is in the host folder when the command runs.
    if (!b.Path.empty()) {
      auto out = tool.ExecNorvakCmd(ctx, {"cp", base::Sprintf("%s:%s", id, b.Path), e.InstallPath.Host});
      if (out.Err) return out.Err;
    }
    if (b.Install.Command.empty()) continue;
    std::vector<std::string> args = {"-Command", "Start-Process", "PowerShell", "-Wait"};
    // RunAs is the Start-Process verb that asks Windows for elevated rights.
    if (b.Install.RequiresAdmin) args.insert(args.end(), {"-Verb", "RunAs"});
    args.push_back("-ArgumentList");
    args.push_back("Set-Location -LiteralPath " + psQuote(e.InstallPath.Host) + "; " + b.Install.Command);
    auto out = tool.ExecWithContextInDir(ctx, "", "powershell", args, {});
    if (out.Err) return out.Err;
    logger.Send(base::Sprintf("Desktop extension installed via command powershell %s", quoteArgs(args)));
  }
  return {};
}

base::Error copyHostFiles(const base::Context& ctx, shellout::Tool& tool, Logger& logger, const std::string& id,
                          const extension::Extension& e, const metadata::ExtensionMetadata& md) {
  if (auto err = mkdir(e.InstallPath.Host)) return err;
  for (const auto& bin : md.Host.Binaries) {
    if (auto err = installWindowsBinaries(ctx, tool, logger, id, e, bin)) return err;
  }
  if (!md.Icon.empty()) {
    // Only the last component of the icon's path is used, so "/assets/icon.svg" lands as
    // "icon.svg" directly in the extension's folder. A path ending in "/" has an empty last
    // component, which JoinBeneath refuses.
    auto dest = extension::JoinBeneath(e.InstallPath.Path, fs::path(md.Icon).filename().string());
    if (!dest.ok()) return dest.error();
    auto out = tool.ExecNorvakCmd(ctx, {"cp", base::Sprintf("%s:/%s", id, md.Icon), *dest});
    if (out.Err) return out.Err;
  }
  const std::string& title = md.Ui.DashboardTab.Title;
  // The title decides whether there is a UI at all: without one, nothing is copied even if a root
  // is given.
  if (!title.empty()) {
    logger.Send(base::Sprintf("Installing Desktop extension UI for tab %q...", title));
    if (auto err = mkdir(e.InstallPath.UI)) return err;
    auto out = tool.ExecNorvakCmd(ctx, {"cp", base::Sprintf("%s:/%s", id, md.Ui.DashboardTab.Root), e.InstallPath.UI});
    if (out.Err) return out.Err;
    logger.Send(base::Sprintf("Extension UI tab %q added.", title));
  }
  return {};
}

}  // namespace

base::Result<metadata::ExtensionMetadata> Extract(const base::Context& ctx, const Parts& parts,
                                                  extension::Extension& e, const std::string& installFrom,
                                                  Logger& logger) {
  shellout::Tool& tool = *parts.tool;
  logger.Send(base::Sprintf("Extracting metadata and files for the extension %q", e.Image));
  // The container exists just to copy files from. It is never started here, so the command given
  // to it does not run.
  auto created = tool.ExecNorvakCmd(ctx, {"create", e.Image, "no CMD"});
  if (created.Err) return created.Err;
  // The output is trimmed because the id becomes part of arguments such as "id:/metadata.json",
  // where a line break would spoil the name.
  const std::string id(base::TrimSpace(created.Stdout));
  if (auto warn = base::TrimSpace(created.Stderr); !warn.empty()) logger.Send(std::string(warn));
  // The destructor removes the container on each return below, whether it succeeds or fails. It
  // holds references, so id, ctx, tool and logger must outlive it, which declaring it after id
  // ensures. A failed removal is just logged and does not change the result.
  struct removeAtEnd {
    ~removeAtEnd() {
      auto out = tool.ExecNorvakCmd(ctx, {"rm", "-f", id});
      if (out.Err) logger.Send(base::Sprintf("Could not remove temp container %q : %v", id, out.Err));
    }
    shellout::Tool& tool;
    const base::Context& ctx;
    const std::string& id;
    Logger& logger;
  } remove{tool, ctx, id, logger};

  // The image's file goes straight to its final place and is read from there; the completed
  // metadata overwrites it further down.
  auto cp = tool.ExecNorvakCmd(ctx, {"cp", id + ":/metadata.json", e.InstallPath.MetadataFile});
  if (cp.Err) return cp.Err;
  auto md = metadata::LoadMetadata(e.InstallPath.MetadataFile);
  if (!md.ok()) return md.error();
  // What the image names is checked before anything of it is used.
  if (!md->Vm.Exposes.Socket.empty()) {
    if (auto err = metadata::CheckSocketName(md->Vm.Exposes.Socket)) return err;
  }
  // The reference being installed replaces whatever image the file names. The compose placeholder
  // is filled from this field later.
  md->Image = e.Image;
  auto raw = parts.inspect(ctx, e.Image);
  if (!raw.ok()) return raw.error();
  inspectRecord record;
  if (auto err = base::json::Unmarshal(*raw, record)) return base::Wrap(err, "reading the image's inspection");
  std::string indented;
  // The raw text is indented, not the parsed record, so the saved file keeps the fields the record
  // does not hold.
  if (auto err = base::json::Indent(indented, *raw, "", "  ")) return err;
  if (auto err = jsonutil::WriteBytes(e.InstallPath.ImageInspectFile, indented + "\n", 0644)) return err;
  // The name must be set before WriteVMService, which uses it for the generated service and the
  // name label.
  md->Name = label(record, "org.opencontainers.image.title");
  md->Provider = label(record, "org.opencontainers.image.vendor");
  md->History.InstallTime = base::Now();
  md->History.InstallFrom = installFrom;
  auto text = metadata::MarshalMetadata(*md);
  if (!text.ok()) return text.error();
  // An error from the steps below leaves this file in place.
  if (auto err = jsonutil::WriteBytes(e.InstallPath.MetadataFile, *text, 0644)) return err;
  if (md->HasVMService()) {
    // This sets ComposeFilePath, which WriteVMService writes to, so the two calls cannot be
    // swapped. As e is a reference, the caller sees the path too.
    if (auto err = e.SetHostComposeFile(md->Vm)) return err;
    if (auto err = WriteVMService(ctx, tool, logger, id, e, *md)) return err;
  }
  if (auto err = copyHostFiles(ctx, tool, logger, id, e, *md)) return err;
  return *md;
}

}  // namespace norvak::extensions::extensionmanager
