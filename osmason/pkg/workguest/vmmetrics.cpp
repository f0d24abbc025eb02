/*
 * Finds recently changed entries in the source volumes of environments by running find in a
 * volume's _data folder. GetModifiedFiles and GetAllModifiedFiles both go through searchModified,
 * which parses the cloning date, checks the volume name and searches from the later of the cloning
 * and a week ago. The first splits the output into paths; the second only counts its lines and
 * adds them to totals by origin.
 */
#include "osmason/pkg/workguest/vmmetrics.h"

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"
#include "worktable/pkg/shellout/shellout.h"

namespace norvak::osmason::workguest {

namespace {

constexpr int64_t kWeekSeconds = 168 * 3600;

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("workguest");
  return l;
}

bool isLocal(const std::string& origin) { return origin == "localapp" || origin == "localsingle"; }

// The cloning date with the zone its text names.
base::Result<ZonedTime> parseCloningDate(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return t.error();
  ZonedTime z;
  z.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  // The cast rounds towards zero, so a time before 1970 with a fraction needs one second less to
  // round down: -1.5 s is cast to -1 and becomes -2.
  if (t->time_since_epoch().count() < 0 && t->time_since_epoch() % std::chrono::seconds(1) != base::Duration(0)) {
    z.unixSeconds--;
  }
  // The text has passed the RFC 3339 parser, so without a final Z its last six characters are the
  // offset: +05:30 gives 5 * 60 + 30 = 330 minutes, or 19800 seconds.
  if (!text.empty() && text.back() != 'Z' && text.back() != 'z' && text.size() >= 6) {
    std::string_view zone = std::string_view(text).substr(text.size() - 6);
    int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[4] - '0') * 10 + (zone[5] - '0');
    z.offsetSeconds = (zone[0] == '-' ? -1 : 1) * minutes * 60;
  }
  return z;
}

}  // namespace

std::string SourceVolume(const worktable::devenvs::DevEnv& env) {
  if (isLocal(env.LegacyType)) return env.Repository;
  return env.VolumeName();
}

std::vector<std::string> GetFindArgs(ZonedTime now, ZonedTime cloning) {
  ZonedTime threshold{now.unixSeconds - kWeekSeconds, now.offsetSeconds};
  // Instants are compared, not zones, and the later one brings its own offset along. A cloning 2
  // days ago replaces the week; one 30 days ago does not.
  if (cloning.unixSeconds > threshold.unixSeconds) threshold = cloning;
  // In find, the * of -path also matches slashes, so the pattern drops ./.git with all below it,
  // and ./.github and ./.gitignore too.
  return {".", "!", "-path", "./.git*", "-newermt",
          worktable::devenvs::FormatRFC3339InZone(threshold.unixSeconds, threshold.offsetSeconds)};
}

namespace {

// The search's output: one changed entry a line, with white space around it.
base::Result<std::string> searchModified(const base::Context& ctx, const std::string& volumesRoot,
                                         const worktable::devenvs::DevEnv& env) {
  // Comes before the name check, so an environment without a date yields no entries instead of an
  // error, whatever its name.
  if (env.CloningDate.empty()) return std::string();
  auto cloning = parseCloningDate(env.CloningDate);
  if (!cloning) return cloning.error();
  // The name comes from the caller: as one path element it cannot lead out of the volumes.
  std::string volume = SourceVolume(env);
  if (base::Contains(volume, "/") || volume == "." || volume == ".." || volume.empty()) {
    return base::Error::New(base::Sprintf("invalid volume name %q", volume));
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  auto out = worktable::shellout::CombinedExecWithContextInDir(
      ctx, platform::Join(volumesRoot, volume, "_data"), "find",
      GetFindArgs({now, worktable::devenvs::LocalZoneOffset(now)}, *cloning));
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> GetModifiedFiles(const base::Context& ctx, const std::string& volumesRoot,
                                                        const worktable::devenvs::DevEnv& env) {
  auto out = searchModified(ctx, volumesRoot, env);
  if (!out) return out.error();
  std::string_view trimmed = base::TrimSpace(*out);
  if (trimmed.empty()) return std::vector<std::string>{};
  return base::Split(trimmed, "\n");
}

ModifiedFiles GetAllModifiedFiles(const base::Context& ctx, const std::string& volumesRoot,
                                  const std::vector<worktable::devenvs::DevEnv>& envs) {
  ModifiedFiles m;
  for (const auto& env : envs) {
    if (isLocal(env.LegacyType)) continue;
    int64_t count = 0;
    // Counted in place: the list of a large volume is only ever counted.
    if (auto out = searchModified(ctx, volumesRoot, env); !out) {
      // The count stays 0 and the loop goes on, so one failing volume does not cost the figures of
      // the others.
      log().Warnf("could not gather modified files : %v", out.error());
    } else if (std::string_view trimmed = base::TrimSpace(*out); !trimmed.empty()) {
      // Trimming has removed the last newline, so two entries leave one newline between them: 1 +
      // 1 = 2.
      count = static_cast<int64_t>(std::count(trimmed.begin(), trimmed.end(), '\n')) + 1;
    }
    if (env.LegacyType == "single") {
      m.DevEnvsModified += count > 0 ? 1 : 0;
      m.DevEnvsTotalModifiedFiles += count;
    } else if (env.LegacyType == "compose") {
      m.ComposeDevEnvsModified += count > 0 ? 1 : 0;
      m.ComposeDevEnvsTotalModifiedFiles += count;
    }
  }
  return m;
}

}  // namespace norvak::osmason::workguest
