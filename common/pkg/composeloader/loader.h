// Compose projects: finding the files of a project, its environment (the process's and the
// ".env" file's), variables replaced in every value, later files merged over earlier ones,
// profiles, file objects (secrets and configs), paths made absolute, and the model back out as
// YAML. The model is the YAML tree itself, so keys this loader does not know pass through.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::composeloader {

using EnvMap = std::map<std::string, std::string>;

// Replaces $NAME, ${NAME}, ${NAME:-default}, ${NAME-default}, ${NAME:?err}, ${NAME?err} and $$
// from env alone.
base::Result<std::string> Interpolate(std::string_view text, const EnvMap& env);
// Interpolate on every scalar value of the tree (keys stay as written).
base::Error InterpolateNode(YAML::Node node, const EnvMap& env);
base::Error CheckProjectName(std::string_view name);
// A name made of the text's lower-case letters, digits, "-" and "_", starting with a letter or digit.
std::string NormalizeProjectName(std::string_view text);

// The variables of an env file's text: KEY=VALUE lines, "#" comments, an optional "export ",
// single quotes taken literally, double quotes with \n, \t, \" and \\ escapes, and ${VAR}
// from lookup (the variables read so far win).
base::Result<EnvMap> ParseEnvFile(std::string_view text, const EnvMap& lookup = {});

inline constexpr const char* kDefaultFileNames[] = {"compose.yaml", "compose.yml", "norvak-compose.yml",
                                                    "norvak-compose.yaml"};
inline constexpr const char* kDefaultOverrideFileNames[] = {"compose.override.yml", "compose.override.yaml",
                                                            "norvak-compose.override.yml",
                                                            "norvak-compose.override.yaml"};

struct ProjectOptions {
  std::string Name;
  std::string WorkingDir;
  std::vector<std::string> ConfigPaths;  // "-" is standard input
  EnvMap Environment;
  std::vector<std::string> EnvFiles;
  std::vector<std::string> Profiles;
  bool ResolvePaths = false;
  bool ConvertWindowsPaths = false;
  // Receives the loader's warnings; the process log when unset.
  std::function<void(const std::string&)> Warn;
};
using ProjectOption = std::function<base::Error(ProjectOptions&)>;

base::Result<ProjectOptions> NewProjectOptions(std::vector<std::string> configs, const std::vector<ProjectOption>& ops);

// The folder relative paths and the ".env" file are read from.
ProjectOption WithWorkingDirectory(std::string dir);
// The process's environment, over what is there.
ProjectOption WithOsEnv();
// The env files; none given: ".env" in the working folder when it exists and is a file, none at
// all when COMPOSE_DISABLE_ENV_FILE (a boolean) is true.
ProjectOption WithEnvFiles(std::vector<std::string> files = {});
// The env files' variables, except names the environment holds already.
ProjectOption WithDotEnv();
// COMPOSE_FILE split at COMPOSE_PATH_SEPARATOR (";" by default), when no file was given.
ProjectOption WithConfigFileEnv();
// The first default file name found in the working folder or above, with its override file.
ProjectOption WithDefaultConfigPath();
ProjectOption WithResolvedPaths(bool on);
ProjectOption WithProfiles(std::vector<std::string> profiles);
ProjectOption WithName(std::string name);

struct Project {
  std::string Name;
  std::string WorkingDir;
  std::vector<std::string> ComposeFiles;
  EnvMap Environment;
  // The merged model: "name", "services", "networks", "volumes", "secrets", "configs", ...
  YAML::Node Model;

  YAML::Node Services() const { return Model["services"]; }
  std::vector<std::string> ServiceNames() const;
  // The model as YAML text.
  base::Result<std::string> MarshalYAML() const;
};

// Loads from the files of the options. Errors name the file they come from.
base::Result<Project> ProjectFromOptions(const ProjectOptions& options);
// Loads one document given as text, as if it were the file path (for callers that hold it).
base::Result<Project> LoadText(std::string_view text, const std::string& path, const ProjectOptions& options);

// A map node's string value, empty when absent or not a scalar.
std::string ScalarOf(const YAML::Node& node, const char* key);

}  // namespace norvak::composeloader
