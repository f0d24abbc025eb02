// How many files in each development environment's source volume changed recently: the
// counters of the usage figures, taken in the VM beside the engine's volume folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "worktable/pkg/devenvs/devenvs.h"

namespace norvak::osmason::workguest {

struct ModifiedFiles {
  int64_t DevEnvsModified = 0;
  int64_t DevEnvsTotalModifiedFiles = 0;
  int64_t ComposeDevEnvsModified = 0;
  int64_t ComposeDevEnvsTotalModifiedFiles = 0;
  // Local environments work on host folders, which the VM does not search: always 0.
  int64_t LocalDevEnvsModified = 0;
  int64_t LocalDevEnvsTotalModifiedFiles = 0;
  int64_t LocalComposeDevEnvsModified = 0;
  int64_t LocalComposeDevEnvsTotalModifiedFiles = 0;
  friend bool operator==(const ModifiedFiles&, const ModifiedFiles&) = default;
};
BOOST_DESCRIBE_STRUCT(ModifiedFiles, (),
                      (DevEnvsModified, DevEnvsTotalModifiedFiles, ComposeDevEnvsModified,
                       ComposeDevEnvsTotalModifiedFiles, LocalDevEnvsModified, LocalDevEnvsTotalModifiedFiles,
                       LocalComposeDevEnvsModified, LocalComposeDevEnvsTotalModifiedFiles))
NORVAK_TAGS(ModifiedFiles, {"DevEnvsModified", R"(json:"devenvs_modified")"},
            {"DevEnvsTotalModifiedFiles", R"(json:"devenvs_total_modified_files")"},
            {"ComposeDevEnvsModified", R"(json:"devenvs_compose_modified")"},
            {"ComposeDevEnvsTotalModifiedFiles", R"(json:"devenvs_compose_total_modified_files")"},
            {"LocalDevEnvsModified", R"(json:"devenvs_local_modified")"},
            {"LocalDevEnvsTotalModifiedFiles", R"(json:"devenvs_local_total_modified_files")"},
            {"LocalComposeDevEnvsModified", R"(json:"devenvs_local_compose_modified")"},
            {"LocalComposeDevEnvsTotalModifiedFiles", R"(json:"devenvs_local_compose_total_modified_files")"})

// An instant with the zone it is written in (seconds east of UTC).
struct ZonedTime {
  int64_t unixSeconds = 0;
  int offsetSeconds = 0;
};

// The volume an environment's code is in: its host folder for local ones, else
// "volume-<name>".
std::string SourceVolume(const worktable::devenvs::DevEnv& env);

// Counts every non-local environment's recently changed files; a search that fails is
// logged and counts 0.
ModifiedFiles GetAllModifiedFiles(const base::Context& ctx, const std::string& volumesRoot,
                                  const std::vector<worktable::devenvs::DevEnv>& envs);
// The entries changed since the later of a week ago and the cloning; none without a cloning
// date.
base::Result<std::vector<std::string>> GetModifiedFiles(const base::Context& ctx, const std::string& volumesRoot,
                                                        const worktable::devenvs::DevEnv& env);
// The search's arguments: everything newer than the threshold but what is under ./.git*.
std::vector<std::string> GetFindArgs(ZonedTime now, ZonedTime cloning);

}  // namespace norvak::osmason::workguest
