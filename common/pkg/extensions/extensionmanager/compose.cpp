/*
 * Writes an extension's Compose file into its vm folder, adapts it, and reads back the state of
 * the running project. WriteVMService gets the text from the image's container or from
 * ImageComposeDocument, saves it, then has RewriteComposeFile change it in place through
 * RewriteCompose. The path comes from the extension's ComposeFilePath, which must be set
 * beforehand. ContainerStatus is separate: it asks the Compose tool for the project and turns the
 * answer into a short text for display.
 */
#include "common/pkg/extensions/extensionmanager/compose.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::extensionmanager {
namespace fs = std::filesystem;
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

// The source of one volume entry, in its short ("src:dst[:mode]") or long form.
std::string volumeSource(const YAML::Node& v) {
  // "/run/guest-services:/run/guest-services" gives "/run/guest-services"; an entry without a
  // colon gives itself.
  if (v.IsScalar()) return base::Split(v.Scalar(), ":").front();
  if (v.IsMap() && v["source"] && v["source"].IsScalar()) return v["source"].Scalar();
  return "";
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: cannot read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The flush pushes buffered bytes out while the stream can still be checked, so a failure such
  // as a full disk is reported here and not lost when the file closes.
  if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())) || !out.flush()) {
    return base::Errorf("write %s: failed", path);
  }
  std::error_code ec;
  // The mode is best effort: ec is not read, and the data is already written.
  fs::permissions(path, fs::perms(0644), ec);
  return {};
}

struct lsRecord {
  std::string Name;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(lsRecord, (), (Name, Status))

std::string titleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Any character that is not a letter starts a new word, so "running(1)" becomes "Running(1)".
    start = !std::isalpha(static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace

// The emitter quotes what needs quoting, so a name holding colons or line breaks stays one key and
// cannot add entries to the document.
std::string ImageComposeDocument(const metadata::ExtensionMetadata& md) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "services" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << base::Sprintf("%s-ext-service", md.Name) << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "image" << YAML::Value
      << base::ReplaceAll(md.Vm.Image, "${DESKTOP_PLUGIN_IMAGE}", md.Image);
  out << YAML::EndMap << YAML::EndMap << YAML::EndMap;
  return "\n" + std::string(out.c_str()) + "\n";
}

base::Result<std::string> RewriteCompose(std::string_view text, const extension::Extension& e,
                                         const metadata::ExtensionMetadata& md) {
  const std::string project = e.GetComposeProjectName();
  // The name is checked before the document is touched, since it ends up as the project name and
  // in the container name.
  if (auto err = CheckProjectName(project)) return err;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
    // The environment passed is empty, so "${X}" becomes "" and "${X:-d}" becomes "d".
    // Placeholders meant to have a value must be filled in before this call.
    if (auto err = composeloader::InterpolateNode(doc, {})) return err;
    YAML::Node services = doc.IsMap() ? doc["services"] : YAML::Node();
    if (!services || !services.IsMap() || services.size() == 0) {
      return base::Error::New("extension compose file must have at least one service");
    }
    // The names are gathered first because the loop below assigns into services, and sorted so
    // that the choice of the first one does not depend on the order in the file.
    std::vector<std::string> names;
    for (auto it = services.begin(); it != services.end(); ++it) names.push_back(it->first.as<std::string>());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      YAML::Node svc = services[name];
      // A service with an empty body is null in YAML; it becomes a map so that keys can be set on
      // it.
      if (!svc.IsMap()) svc = YAML::Node(YAML::NodeType::Map);
      YAML::Node labels = svc["labels"];
      if (labels && labels.IsSequence()) {
        YAML::Node asMap(YAML::NodeType::Map);
        for (const auto& l : labels) {
          // The split stops at the first "=", so "k=a=b" keeps the value "a=b". A label without
          // "=" gets an empty value.
          auto kv = base::SplitN(l.as<std::string>(), "=", 2);
          asMap[kv[0]] = kv.size() > 1 ? kv[1] : "";
        }
        labels = asMap;
      } else if (!labels || !labels.IsMap()) {
        labels = YAML::Node(YAML::NodeType::Map);
      }
      // These two are set after the file's own labels, so they win over entries with the same
      // keys.
      labels[std::string(metadata::DesktopExtensionLabel)] = "true";
      labels[metadata::NameLabel] = md.Name;
      svc["labels"] = labels;
      YAML::Node deploy = svc["deploy"];
      if (!deploy || !deploy.IsMap()) deploy = YAML::Node(YAML::NodeType::Map);
      // A restart policy the file already has is left as it is, even when its condition differs.
      if (!deploy["restart_policy"]) deploy["restart_policy"]["condition"] = "always";
      svc["deploy"] = deploy;
      if (!md.Vm.Exposes.Socket.empty()) {
        YAML::Node volumes = svc["volumes"];
        if (!volumes || !volumes.IsSequence()) volumes = YAML::Node(YAML::NodeType::Sequence);
        bool mounted = false;
        // The source must equal the directory exactly; a mount of some folder below it does not
        // count.
        for (const auto& v : volumes) mounted = mounted || volumeSource(v) == metadata::GuestServicesDir;
        if (!mounted) {
          YAML::Node v(YAML::NodeType::Map);
          v["type"] = "bind";
          // The source is a folder per extension while the target is the shared path. For
          // "org/my.ext", "/run/guest-services/org_my.ext" shows up in the container as
          // "/run/guest-services".
          v["source"] = std::string(metadata::GuestServicesDir) + "/" + e.InstallPath.DirectoryName;
          v["target"] = std::string(metadata::GuestServicesDir);
          v["bind"]["create_host_path"] = true;
          volumes.push_back(v);
        }
        svc["volumes"] = volumes;
      }
      // Just the first name in sorted order gets this, and only if the file gives it no container
      // name of its own.
      if (name == names.front() && !svc["container_name"]) svc["container_name"] = project + "-service";
      services[name] = svc;
    }
    doc["name"] = project;
    YAML::Emitter out;
    out << doc;
    if (!out.good()) return base::Errorf("writing the compose file: %s", out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& ex) {
    return base::Errorf("parsing the compose file: %s", ex.what());
  }
}

base::Error RewriteComposeFile(const std::string& path, const extension::Extension& e,
                               const metadata::ExtensionMetadata& md) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto rewritten = RewriteCompose(*text, e, md);
  if (!rewritten.ok()) return rewritten.error();
  return writeFile(path, *rewritten);
}

// SetHostComposeFile must have filled in ComposeFilePath, and the container must still exist,
// because the compose file is copied out of it.
base::Error WriteVMService(const base::Context& ctx, shellout::Tool& tool, Logger& logger,
                           const std::string& containerID, const extension::Extension& e,
                           const metadata::ExtensionMetadata& md) {
  logger.Send("Installing service in Desktop VM...");
  std::error_code ec;
  fs::create_directories(e.InstallPath.VM, ec);
  if (ec) return base::Errorf("creating %s: %s", e.InstallPath.VM, ec.message());
  fs::permissions(e.InstallPath.VM, fs::perms(0755), ec);
  std::string text;
  if (!md.Vm.Composefile.empty()) {
    // The copy lands where SetHostComposeFile put it, which it kept beneath the vm folder.
    fs::create_directories(fs::path(e.ComposeFilePath).parent_path(), ec);
    auto out = tool.ExecNorvakCmd(ctx, {"cp", base::Sprintf("%s:/%s", containerID, md.Vm.Composefile), e.ComposeFilePath});
    if (out.Err) return out.Err;
    auto read = readFile(e.ComposeFilePath);
    if (!read.ok()) return read.error();
    // This has to come before the rewrite, whose empty environment would replace the placeholder
    // with nothing.
    text = base::ReplaceAll(*read, "${DESKTOP_PLUGIN_IMAGE}", md.Image);
  } else {
    text = ImageComposeDocument(md);
  }
  if (auto err = writeFile(e.ComposeFilePath, text)) return err;
  logger.Send("Setting additional compose attributes");
  return RewriteComposeFile(e.ComposeFilePath, e, md);
}

base::Result<std::vector<ProjectStatus>> ParseComposeLs(std::string_view out) {
  std::vector<lsRecord> records;
  if (auto err = base::json::Unmarshal(out, records)) return base::Wrap(err, "unmarshalling status output");
  std::vector<ProjectStatus> list;
  for (auto& r : records) list.push_back({std::move(r.Name), std::move(r.Status)});
  return list;
}

// Failures do not reach the caller as errors: "?" stands for a failed command or unreadable
// output, with the cause logged. No compose file gives "-" without running the tool, and an empty
// list gives "Not started".
std::string ContainerStatus(const base::Context& ctx, shellout::Tool& tool, const std::string& name,
                            const metadata::ExtensionMetadata& md) {
  if (md.Vm.Composefile.empty()) return "-";
  // The suffix has to match the one GetComposeProjectName adds, or the filter finds no project.
  auto out = tool.ExecNorvakCmd(ctx, {"compose", "ls", "--filter", "name=" + name + "-desktop-extension", "--format=json"});
  if (out.Err) {
    log().Warnf("%v", out.Err);
    return "?";
  }
  auto list = ParseComposeLs(out.Stdout);
  if (!list.ok()) {
    log().Warnf("%v", list.error());
    return "?";
  }
  if (list->empty()) return "Not started";
  return titleCase(list->front().Status);
}

}  // namespace norvak::extensions::extensionmanager
