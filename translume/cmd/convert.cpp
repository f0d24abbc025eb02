/*
 * Turns Compose files into one resolved YAML model and passes it to pkg::Convert together with the
 * output folder. convertCmd builds the command: its flags fill one shared convertOptions, PreRunE
 * adds a default transformation if none was given, and RunE hands the values to runConvert.
 * runConvert checks and empties the output folder, then loadComposeProject loads the files,
 * inspects or pulls the service images, and writes image names, ports and secret or config
 * contents into the project's tree. These edits are made in place, so they must be finished before
 * the project is marshalled to text and parsed again for the conversion.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/env.h"
#include "translume/cmd/cmd.h"
#include "translume/pkg/transformations.h"

namespace norvak::translume::cmd {
namespace cmdline = base::cmdline;
namespace fs = std::filesystem;
namespace {

struct convertOptions {
  std::vector<std::string> ComposeFiles;
  std::string Output = "out";
  std::vector<std::string> Transformations;
  std::string Templates;
};

// A flag value that adds each occurrence whole: commas are not split.
class repeated : public cmdline::Value {
 public:
  // Keeps a plain pointer, so the vector must outlive the flag. convertCmd ensures this by holding
  // the options in a shared_ptr that its callbacks capture.
  explicit repeated(std::vector<std::string>* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    p_->emplace_back(text);
    return {};
  }
  std::string String() const override { return "[" + base::Join(*p_, ",") + "]"; }
  std::string Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* p_;
};

// The image's exposed ports and the service's own and published targets, each once.
void completeExpose(YAML::Node svc, const engineclient::api::types::image::InspectResponse& image) {
  // The vector keeps the order of first appearance while the set drops repeats. With expose [80],
  // an image port 80 and a service port "8080:443", the result is 80, 443.
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  };
  if (YAML::Node e = svc["expose"]; e.IsSequence()) {
    for (const auto& x : e) {
      if (x.IsScalar()) add(x.Scalar());
    }
  }
  if (image.Config) {
    for (const auto& port : image.Config->ExposedPorts) add(port.PortPart());
  }
  if (YAML::Node ports = svc["ports"]; ports.IsSequence()) {
    for (const auto& p : ports) {
      // In the long form only the target counts; a map without a scalar target adds nothing.
      if (p.IsMap() && p["target"] && p["target"].IsScalar()) {
        add(p["target"].Scalar());
      } else if (p.IsScalar()) {
        // Short form [[ip:]published:]target[/proto]: the target is the last part.
        std::string text = p.Scalar();
        text = text.substr(0, text.find('/'));
        add(text.substr(text.rfind(':') == std::string::npos ? 0 : text.rfind(':') + 1));
      }
    }
  }
  // With no ports at all the key is removed, so the model never carries an empty expose list.
  if (out.empty()) {
    svc.remove("expose");
    return;
  }
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& p : out) list.push_back(p);
  svc["expose"] = list;
}

bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so /work/output is not within /work/out although the text
  // starts alike. The outer path is used up only when the inner one equals it or lies below it, so
  // a folder counts as within itself.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The output folder is emptied before each run: never one that holds the user's work.
base::Error checkClearable(const std::string& output, const std::vector<std::string>& composeFiles) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and accepts a missing
  // tail, so an output folder that has not been created yet can still be compared.
  const fs::path out = fs::weakly_canonical(fs::absolute(output, ec), ec);
  const fs::path cwd = fs::weakly_canonical(fs::current_path(ec), ec);
  std::vector<std::string> files = composeFiles;
  // Compose files can be named by the environment as well as by flags, and both kinds have to be
  // kept out of the cleared folder.
  if (std::string env = platform::Getenv("COMPOSE_FILE"); !env.empty()) {
    std::string sep = platform::Getenv("COMPOSE_PATH_SEPARATOR");
    for (const std::string& f : base::Split(env, sep.empty() ? ";" : sep)) files.push_back(f);
  }
  // From /work/app, an output of ".." becomes /work, which holds the current folder and is
  // refused; "out" becomes /work/app/out and passes this test.
  bool holdsWork = within(cwd, out);
  for (const std::string& f : files) {
    // "-" means standard input and has no place on disk to compare.
    if (f != "-" && within(fs::weakly_canonical(fs::absolute(f, ec), ec), out)) holdsWork = true;
  }
  if (holdsWork) {
    return base::Errorf("cannot create output folder: %w",
                        base::Errorf("%s holds the current folder or a Compose file, and would be cleared", output));
  }
  return {};
}

}  // namespace

// Puts the content of one secret or config into the object itself: a YAML::Node is a handle, so
// the caller's tree changes although the argument is passed by value. An environment source is
// used before a file source; an external object, one with neither source, or a value that is not a
// map stays as it was.
base::Error loadFileObject(YAML::Node object) {
  if (!object.IsMap()) return {};
  // external: true, or the older form external: {name: ...}.
  if (YAML::Node ext = object["external"]; ext && (ext.IsMap() || (ext.IsScalar() && ext.Scalar() == "true"))) {
    return {};
  }
  if (std::string env = composeloader::ScalarOf(object, "environment"); !env.empty()) {
    object["content"] = platform::Getenv(env);
    return {};
  }
  if (std::string file = composeloader::ScalarOf(object, "file"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::PathErrno("open", file, errno);
    std::stringstream ss;
    // An empty file inserts no characters, which sets failbit on ss only. That state is not
    // checked, so the content becomes an empty string.
    ss << in.rdbuf();
    if (in.bad()) return base::PathErrno("read", file, EIO);
    object["content"] = ss.str();
  }
  return {};
}

base::Result<composeloader::Project> loadComposeProject(const base::Context& ctx, cli::command::Cli& cli,
                                                        const std::vector<std::string>& composeFiles) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return base::Errorf("can't determine current directory: %w", base::Error::New(ec.message()));
  std::vector<std::string> profiles;
  // Stands last in the option list because it reads o.Environment, which the environment options
  // before it fill. A value of "dev, test" gives the profiles "dev" and "test", trimmed of spaces.
  auto profilesOption = [&profiles](composeloader::ProjectOptions& o) -> base::Error {
    if (auto it = o.Environment.find("COMPOSE_PROFILES"); it != o.Environment.end() && !it->second.empty()) {
      for (const std::string& p : base::Split(it->second, ",")) profiles.emplace_back(base::TrimSpace(p));
    }
    o.Profiles = profiles;
    return {};
  };
  auto options = composeloader::NewProjectOptions(
      composeFiles, {composeloader::WithWorkingDirectory(cwd.string()), composeloader::WithOsEnv(),
                     composeloader::WithEnvFiles(), composeloader::WithDotEnv(), composeloader::WithConfigFileEnv(),
                     composeloader::WithDefaultConfigPath(), composeloader::WithEnvFiles(),
                     composeloader::WithDotEnv(), composeloader::WithResolvedPaths(true), profilesOption});
  if (!options.ok()) return base::Errorf("failed to configure project options: %w", options.error());
  auto project = composeloader::ProjectFromOptions(*options);
  if (!project.ok()) return base::Errorf("failed to load project: %w", project.error());

  YAML::Node services = project->Services();
  for (const std::string& name : project->ServiceNames()) {
    YAML::Node svc = services[name];
    const std::string declared = composeloader::ScalarOf(svc, "image");
    // A service without an image gets the name a local build would carry: project "shop" and
    // service "web" give "shop-web".
    const std::string ref = declared.empty() ? project->Name + "-" + name : declared;
    auto image = pkg::InspectWithPull(ctx, cli, ref);
    if (!image.ok()) {
      // Only a missing image gets a message of its own, which depends on whether the service named
      // an image or has a build section. Other failures, such as a refused login, go back
      // unchanged.
      if (engineclient::errdefs::IsNotFound(image.error())) {
        if (declared.empty()) {
          return base::Errorf("service %q does not define image attribute, and image %q must be build locally first",
                              name, ref);
        }
        if (svc["build"]) {
          return base::Errorf("service %q must be build locally first or image %q available on the registry", name,
                              ref);
        }
      }
      return image.error();
    }
    // Writes the derived name back as well, so that the transformation sees an image for each
    // service. svc is a handle into the services tree, not a copy.
    svc["image"] = ref;
    completeExpose(svc, *image);
  }
  for (const char* kind : {"secrets", "configs"}) {
    YAML::Node objects = project->Model[kind];
    if (!objects.IsMap()) continue;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      if (base::Error err = loadFileObject(it->second)) return err;
    }
  }
  return project;
}

base::Error runConvert(const base::Context& ctx, cli::command::Cli& cli, const std::string& output,
                       const std::string& templates, const std::vector<std::string>& transformations,
                       const std::vector<std::string>& composeFiles) {
  // An empty output skips the check, the clearing and the creation. pkg::Convert then resolves it
  // to the current folder, which must not be emptied.
  if (!output.empty()) {
    // Has to come before remove_all, since nothing after that call could bring the files back.
    if (base::Error err = checkClearable(output, composeFiles)) return err;
    std::error_code ec;
    fs::remove_all(output, ec);  // a folder that cannot be removed fails its creation below
    fs::create_directories(output, ec);
    if (ec && ec != std::errc::file_exists) {
      return base::Errorf("cannot create output folder: %w", base::Error::New(ec.message()));
    }
    fs::permissions(output, fs::perms(0744), ec);
  }
  auto project = loadComposeProject(ctx, cli, composeFiles);
  if (!project.ok()) return project.error();
  auto text = project->MarshalYAML();
  if (!text.ok()) return base::Errorf("cannot render project into yaml: %w", text.error());
  YAML::Node model;
  // yaml-cpp reports bad input by throwing; the exception is turned into an error value here, as
  // callers expect.
  try {
    model = YAML::Load(*text);
  } catch (const YAML::Exception& ex) {
    return base::Errorf("cannot render project into yaml: %w", base::Error::New(ex.what()));
  }
  return pkg::Convert(ctx, cli, model, output, templates, transformations);
}

std::unique_ptr<cmdline::Command> convertCmd(cli::command::Cli& cli) {
  auto cmd = std::make_unique<cmdline::Command>();
  // Shared by the flags and both callbacks: the flags write through plain pointers into it, and
  // the captured shared_ptr copies keep it alive after this function returns. cli is captured by
  // reference and must outlive the command.
  auto opts = std::make_shared<convertOptions>();
  cmd->Use = "convert [OPTIONS]";
  cmd->Short = "Convert a Compose file to Kubernetes resources";
  cmd->Args = cmdline::NoArgs;
  cmd->Flags().Var(std::make_shared<repeated>(&opts->ComposeFiles), "file", "f", "Compose configuration files").DefValue =
      "";
  cmd->Flags().StringVar(&opts->Output, "output", "o", "out", "The output directory for the Kubernetes resources");
  cmd->Flags()
      .Var(std::make_shared<repeated>(&opts->Transformations), "transformation", "t",
           "Transformation to apply to compose model (default: norvak/translume-kubernetes)")
      .DefValue = "";
  cmd->Flags().StringVar(&opts->Templates, "templates", "", "", "Directory containing transformation templates");
  cmd->PreRunE = [&cli, opts](cmdline::Command&, const std::vector<std::string>&) -> base::Error {
    // The default is looked up only when no transformation was named, so an invalid digest in the
    // configuration does not stop a run that names its own.
    if (opts->Transformations.empty()) {
      auto def = pkg::DefaultTransformation(cli.ConfigFile());
      if (!def.ok()) return def.error();
      opts->Transformations = {*def};
    }
    return {};
  };
  cmd->RunE = [&cli, opts](cmdline::Command& c, const std::vector<std::string>&) {
    return runConvert(c.GetContext(), cli, opts->Output, opts->Templates, opts->Transformations, opts->ComposeFiles);
  };
  return cmd;
}

}  // namespace norvak::translume::cmd
