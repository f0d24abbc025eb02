/*
 * Translates calls of the engine and image-analysis tools into command lines of the norvak program
 * and its outcome into tool results. Handler picks the path: the two analysis tools share
 * runAnalysis, which checks the artifact and sets a time limit, while the others are rows of a
 * table that runEngineTool interprets. A row builds its words from the arguments or stops the call
 * with an error, so bad input is answered before a process starts. The words are passed on as a
 * list, one argument each, and are joined to a single text only for an error message.
 */
#include "askmate/builtin/engine/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/filepath.h"

namespace norvak::askmate::builtin::engine {

namespace {

using result::Arguments;
using result::ErrorResult;
using result::ToolResult;
using Words = std::vector<std::string>;

// The arguments after the program's name, or the failure that stops the call before it runs.
using Line = std::variant<Words, mcp::CallToolResult>;

// A required string, checked before anything runs: absent or not a string, it is missing.
std::optional<mcp::CallToolResult> need(const Arguments& args, const std::string& name, std::string& out) {
  // Returns the failure, not the success: an empty optional means that out is filled, and a value
  // is the result the caller must hand back. An empty string counts as present.
  auto v = result::OptionalString(args, name);
  if (!v) return ErrorResult("missing argument: " + name);
  out = *v;
  return std::nullopt;
}

// The tool's command line from its arguments, and the failure text around the error's text
// and the output. A list argument passes its string elements on one by one.
struct EngineTool {
  // Builds the words or the result that ends the call; it starts nothing itself. Of the table's
  // rows only build_image uses rootDir.
  std::function<Line(const Arguments&, const std::string& rootDir)> line;
  // A format with two %s, filled in this order: the error's text, then the output. A new text must
  // keep both and their order.
  std::string failure;
  // Success from the output; none: the output as it is.
  std::function<mcp::CallToolResult(const Arguments&, const std::string&)> success;
};

// Takes head by value, so the fixed words held in a table row stay as they are for the next call.
Words with(Words head, const Words& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// Fixed words, then the string elements of a list argument (none when it is absent).
EngineTool listed(Words head, std::string list, std::string failure) {
  // With head {"run"} and args ["-d", "nginx"] the line is run -d nginx; without the list it is
  // just run.
  return {[head = std::move(head), list = std::move(list)](const Arguments& a, const std::string&) -> Line {
            return with(head, result::Strings(a, list));
          },
          std::move(failure), nullptr};
}

// Fixed words, then each named string argument, all required, checked in order.
EngineTool named(Words head, Words required, std::string failure) {
  return {[head = std::move(head), required = std::move(required)](const Arguments& a, const std::string&) -> Line {
            Words words = head;
            for (const auto& name : required) {
              std::string v;
              // Stops at the first name that is missing, so the error names one argument even when
              // several are absent.
              if (auto missing = need(a, name, v)) return *missing;
              words.push_back(v);
            }
            return words;
          },
          std::move(failure), nullptr};
}

// Only the sub-command is put in here; the two %s stay in the text for runEngineTool to fill. "ps"
// gives "Failed to execute norvak ps command: %s with output %s".
std::string execFailure(const std::string& what) { return "Failed to execute norvak " + what + " command: %s with output %s"; }

const std::map<std::string, EngineTool>& engineTools() {
  // Built at the first call and never changed afterwards. Handler's functions keep references to
  // the rows, which stay valid because the map lives until the program ends.
  static const std::map<std::string, EngineTool> tools = [] {
    std::map<std::string, EngineTool> t;
    t["run_container"] = listed({"run"}, "args", execFailure("run"));
    t["fetch_container_logs"] = named({"logs"}, {"container_id"}, execFailure("logs"));
    t["stop_container"] = named({"stop"}, {"container_id"}, execFailure("stop"));
    t["remove_containers"] = {[](const Arguments& a, const std::string&) -> Line {
                                auto it = a.find("containers");
                                // Unlike the rows made by listed, a list is demanded here, since
                                // rm without it has nothing to name. An empty array passes this
                                // check, and the command itself then answers for it.
                                if (it == a.end() || !it->second.is_array()) return ErrorResult("missing argument: containers");
                                return with({"rm"}, result::Strings(a, "containers"));
                              },
                              execFailure("rm"), nullptr};
    t["list_containers"] = listed({"ps", "--format", "json"}, "flags", execFailure("ps"));
    t["inspect"] = named({"inspect"}, {"id"}, execFailure("inspect"));
    t["list_images"] = listed({"images", "--format", "json"}, "flags", "Failed to list images with error %s and output %s");
    // Replaces only an output that is exactly empty; the test does not trim blanks or line ends.
    t["list_images"].success = [](const Arguments&, const std::string& out) {
      return out.empty() ? ToolResult("No images found") : ToolResult(out);
    };
    t["remove_images"] = {[](const Arguments& a, const std::string&) -> Line {
                            auto it = a.find("images");
                            if (it == a.end() || !it->second.is_array()) return ErrorResult("missing argument: images");
                            return with({"rmi"}, result::Strings(a, "images"));
                          },
                          "Failed to remove image with error %s and output %s", nullptr};
    t["pull_image"] = named({"pull"}, {"image_name"}, "Failed to pull image with error %s and output %s");
    t["push_image"] = named({"push"}, {"image_name"}, "Failed to push image with error %s and output %s");
    // The project is the build's context; the flags come after it.
    t["build_image"] = {[](const Arguments& a, const std::string& rootDir) -> Line {
                          std::string image;
                          if (auto missing = need(a, "image_name", image)) return *missing;
                          // For image "app:1", root "/src" and flags ["--no-cache"] the line is
                          // build -t app:1 /src --no-cache.
                          return with({"build", "-t", image, rootDir}, result::Strings(a, "flags"));
                        },
                        "Failed to build image with error %s and output %s", nullptr};
    t["tag_image"] = named({"tag"}, {"source_image_name", "target_image_name"}, "Failed to tag image with error %s and output %s");
    t["tag_image"].success = [](const Arguments& a, const std::string& out) {
      // Both values can be dereferenced without a check: this runs only after the row's line has
      // found both strings in the same arguments.
      return ToolResult("Image has been tagged successfully from " + *result::OptionalString(a, "source_image_name") +
                        " to " + *result::OptionalString(a, "target_image_name") + ".Output of the command is: " + out);
    };
    t["run_model"] = named({"model", "run"}, {"model_name", "prompt"}, "Failed to execute norvak model run command: %s with output %s");
    t["remove_model"] = named({"model", "rm"}, {"model_name"}, "Failed to execute norvak model rm command: %s with output %s");
    // With no required names the line is the fixed words alone, whatever arguments the call
    // brings.
    t["list_models"] = named({"model", "list"}, {}, execFailure("model list"));
    t["pull_model"] = named({"model", "pull"}, {"model_name"}, execFailure("model pull"));
    t["list_volumes"] = named({"volume", "ls", "--format", "json"}, {}, execFailure("volume ls"));
    t["remove_volume"] = named({"volume", "rm"}, {"volume_name"}, execFailure("volume rm"));
    t["create_volume"] = named({"volume", "create"}, {"volume_name"}, execFailure("volume create"));
    return t;
  }();
  return tools;
}

mcp::CallToolResult runEngineTool(const base::Context& ctx, const EngineTool& tool, const Arguments& args,
                                  const std::string& rootDir) {
  Line line = tool.line(args, rootDir);
  // The row refused the arguments; its result goes back unchanged and no program is started.
  if (auto* stop = std::get_if<mcp::CallToolResult>(&line)) return *stop;
  auto o = result::Run(ctx, "norvak", std::get<Words>(line), "");
  if (o.err) {
    // A call ended by its caller says so rather than how the program was stopped.
    const base::Error err = ctx.IsDone() ? ctx.Err() : o.err;
    return ErrorResult(base::Sprintf(tool.failure, err.Message(), o.output));
  }
  return tool.success ? tool.success(args, o.output) : ToolResult(o.output);
}

// The two image-analysis commands differ only in their sub-command and their texts.
struct Analysis {
  // The word after lookward on the command line.
  const char* sub;
  const char* what;  // "" for the vulnerability scan, " recommendations" for the other
  // A format with three %s in this order: the error's text, the words of the command and its
  // output.
  const char* failed;
  // The answer for a run that succeeded without printing anything but blanks.
  const char* empty;
  // Whether an SBOM file is accepted as the artifact; without it that type is refused like an
  // unknown one.
  bool sbom;
};

// Serves both as the limit given to the run and as the number in the timeout message, so the two
// cannot drift apart.
constexpr int kAnalysisSeconds = 30;

const Analysis kCVEs{"cves", "", "Norvak Lookward CVEs command failed: %s\nCommand: norvak %s\nOutput: %s",
                     "No vulnerabilities found or no output was produced by Norvak Lookward. This could mean the scan "
                     "completed successfully with no issues found, or Norvak Lookward may not be properly configured.",
                     true};
const Analysis kRecommendations{
    "recommendations", " recommendations",
    "Norvak Lookward recommendations command failed: %s\nCommand: norvak %s\nOutput: %s",
    "No recommendations found or no output was produced by Norvak Lookward. This could mean there are no base image "
    "updates available, or Norvak Lookward may not be properly configured.",
    false};

// Only a status query that says the path is missing counts as missing.
bool missing(const std::string& path) {
  struct stat st {};
  // Other failures, such as a folder that may not be read, count as present: the command then runs
  // and reports the trouble in its own words.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

mcp::CallToolResult runAnalysis(const base::Context& ctx, const Analysis& kind, const Arguments& args,
                                const std::string& rootDir) {
  // The type is checked before the path, so a call that lacks both is told about the type.
  auto type = result::RequiredString(args, "artifact_type");
  if (auto* r = std::get_if<mcp::CallToolResult>(&type)) return *r;
  auto path = result::RequiredString(args, "artifact_path");
  if (auto* r = std::get_if<mcp::CallToolResult>(&path)) return *r;
  const std::string& artifactType = std::get<std::string>(type);
  const std::string& artifactPath = std::get<std::string>(path);
  // Looks for the two dots anywhere, so a name like "a..b" is refused too. It has to come before
  // Clean, which would resolve "a/../b" to "b" and leave nothing to find.
  if (base::Contains(artifactPath, "..")) return ErrorResult("artifact_path cannot contain '..' (path traversal sequences)");
  const std::string cleaned = artifactPath.empty() ? "." : platform::Clean(artifactPath);
  // Used by the local file types only; the three image types take the cleaned text without the
  // root, as it is a reference and not a path in the project.
  const std::string full = rootDir.empty() ? cleaned : platform::Join(rootDir, cleaned);

  struct Local {
    const char* scheme;
    const char* absent;
  };
  // The artifact types that live on disk, each with the prefix of its reference and the text for a
  // path that does not exist.
  static const std::map<std::string, Local> local = {
      {"oci_dir", {"oci-dir://", "OCI directory does not exist: %s"}},
      {"archive", {"archive://", "Archive file does not exist: %s"}},
      {"filesystem", {"fs://", "Filesystem path does not exist: %s"}},
      {"sbom", {"sbom://", "SBOM file does not exist: %s"}},
  };
  std::string reference;
  if (artifactType == "image") {
    reference = cleaned;
  } else if (artifactType == "local_image") {
    reference = "local://" + cleaned;
  } else if (artifactType == "registry_image") {
    // The sbom type is in the table for both commands, so the second half of the condition keeps
    // it from the recommendations, where it ends in the unsupported error.
    reference = "registry://" + cleaned;
  } else if (auto it = local.find(artifactType); it != local.end() && (kind.sbom || artifactType != "sbom")) {
    // Without a root the existence check is left out and the command judges the path itself.
    if (!rootDir.empty() && missing(full)) return ErrorResult(base::Sprintf(it->second.absent, full));
    reference = it->second.scheme + full;
  } else {
    return ErrorResult(base::Sprintf("unsupported artifact_type: %s", artifactType));
  }

  Words words{"lookward", kind.sub};
  if (auto it = args.find("flags"); it != args.end() && it->second.is_array()) {
    for (const auto& f : it->second) {
      // Elements that are not strings and empty strings are skipped; an empty one would otherwise
      // reach the command as an argument of its own.
      if (f.is_string() && !f.get<std::string>().empty()) words.push_back(f.get<std::string>());
    }
  }
  // The reference comes last, after the flags: lookward cves, then the flags, then the artifact.
  words.push_back(reference);
  // Runs in the project folder and under a time limit, both unlike runEngineTool.
  auto o = result::Run(ctx, "norvak", words, rootDir, kAnalysisSeconds);
  // A deadline of the caller that ends the run is told as a timeout as well. This test must come
  // before the next one, because an expired deadline also makes the context done and would be
  // reported as a cancellation.
  if (o.timedOut || (o.err && ctx.IsDone() && base::Is(ctx.Err(), base::ErrDeadlineExceeded))) {
    return ErrorResult(base::Sprintf(
        "Norvak Lookward%s command timed out after %v seconds. The operation might be taking too long or Norvak "
        "Lookward might be hanging.",
        kind.what, kAnalysisSeconds));
  }
  // Does not ask for an error of the run: once the caller has cancelled, output that still arrived
  // is not returned.
  if (ctx.IsDone()) {
    return ErrorResult(base::Sprintf("Norvak Lookward%s command was cancelled: %v", kind.what, ctx.Err().Message()));
  }
  if (o.err) return ErrorResult(base::Sprintf(kind.failed, o.err.Message(), base::Join(words, " "), o.output));
  // A successful run with blank output gets a text that names both readings, no findings or a
  // setup problem, so the assistant does not take silence for a clear result.
  if (base::TrimSpace(o.output).empty()) return ToolResult(kind.empty);
  return ToolResult(o.output);
}

}  // namespace

// Finding a handler runs nothing and checks no arguments. No value means that the name is not one
// of these tools, and the dispatch goes on to look elsewhere.
std::optional<result::RunFunc> Handler(const std::string& name, const std::string& rootDir) {
  if (name == "search_for_cves" || name == "get_security_recommendations") {
    const Analysis& kind = name == "search_for_cves" ? kCVEs : kRecommendations;
    // kind is held by reference, which is sound because both descriptions are constants of the
    // whole program; rootDir is a copy.
    return result::RunFunc([&kind, rootDir](const base::Context& c, const Arguments& a) { return runAnalysis(c, kind, a, rootDir); });
  }
  auto it = engineTools().find(name);
  if (it == engineTools().end()) return std::nullopt;
  const EngineTool& tool = it->second;
  // Only the build works in the project; the others in our own folder.
  const std::string dir = name == "build_image" ? rootDir : "";
  return result::RunFunc([&tool, dir](const base::Context& c, const Arguments& a) { return runEngineTool(c, tool, a, dir); });
}

}  // namespace norvak::askmate::builtin::engine
