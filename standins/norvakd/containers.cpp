/*
 * Restarts and stops containers by running podman's command line as child processes. A file of
 * container ids carries state from one stop to the next start: StopAll writes it and Restore reads
 * it. The commands begin with the same global arguments, so they act on the same storage. Failures
 * are printed and the work goes on, so neither method reports an error to its caller.
 */
#include "standins/norvakd/containers.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/atomicwriter.h"

namespace norvak::standins::norvakd {

base::Error WriteStoppedRecord(const std::string& path, const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  return platform::atomicwriter::WriteFile(path, text, 0644);
}

std::vector<std::string> ReadStoppedRecord(const std::string& path) {
  std::vector<std::string> ids;
  auto recorded = base::ReadFileLimited(path, 1 << 20);
  if (!recorded) return ids;
  for (const auto& line : base::Split(*recorded, "\n")) {
    // A newline follows every id in the record, so splitting can leave an empty piece at the end,
    // which must not become an id.
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

Containers::Containers(std::vector<std::string> global, std::string unlessStopped)
    : global_(std::move(global)), unlessStopped_(std::move(unlessStopped)) {}

std::string Containers::podman(const std::vector<std::string>& args) {
  // The program is the first element and its storage flags are the rest, so global_ must never be
  // empty.
  std::vector<std::string> rest(global_.begin() + 1, global_.end());
  rest.insert(rest.end(), args.begin(), args.end());
  base::Command c(global_.front(), rest);
  c.Stderr = base::Stdio::Inherit();
  auto [out, err] = c.Output();
  if (err) std::fprintf(stderr, "norvakd: podman %s: %s\n", base::Join(args, " ").c_str(), err.Message().c_str());
  return out;
}

void Containers::Restore() {
  std::vector<std::string> args = {"start", "--all", "--filter", "restart-policy=always"};
  podman(args);
  const std::vector<std::string> ids = ReadStoppedRecord(unlessStopped_);
  // "podman start" with no container named is an error, so the second command runs only with ids.
  if (ids.empty()) return;
  args = {"start"};
  args.insert(args.end(), ids.begin(), ids.end());
  podman(args);
}

void Containers::StopAll(base::Duration budget) {
  std::vector<std::string> ids;
  for (const auto& line : base::Split(podman({"ps", "-q", "--no-trunc"}), "\n")) {
    if (!line.empty()) ids.push_back(line);
  }
  std::vector<std::string> unless;
  // Containers grouped by the stop timeout they get, in seconds.
  std::map<long, std::vector<std::string>> byTimeout;
  // Whole seconds, cut down but at least 1: a budget of 8.9 s gives 8, one of 500 ms gives 1.
  const long most = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  if (!ids.empty()) {
    std::vector<std::string> args = {"inspect", "--format",
                                     "{{.Id}} {{.Config.StopTimeout}} {{.HostConfig.RestartPolicy.Name}}"};
    args.insert(args.end(), ids.begin(), ids.end());
    for (const auto& line : base::Split(podman(args), "\n")) {
      auto fields = base::Fields(line);
      // A container with an empty policy name has only two fields and must still be stopped.
      if (fields.size() < 2) continue;
      long timeout = std::strtol(std::string(fields[1]).c_str(), nullptr, 10);
      // With a budget of 8 s, timeouts of 3, 10 and 30 give the groups 3 and 8, the last two
      // sharing one command.
      byTimeout[std::clamp(timeout, 0L, most)].push_back(fields[0]);
      if (fields.size() > 2 && fields[2] == "unless-stopped") unless.push_back(fields[0]);
    }
  }
  // Written even when empty, so ids of an earlier stop do not come back at the next start.
  if (auto err = WriteStoppedRecord(unlessStopped_, unless)) {
    std::fprintf(stderr, "norvakd: recording the running containers: %s\n", err.Message().c_str());
  }
  // Every group's command is started before the first wait, so the groups stop side by side and
  // their timeouts do not add up.
  std::vector<std::unique_ptr<base::Command>> stops;
  for (const auto& [timeout, group] : byTimeout) {
    std::vector<std::string> args(global_.begin() + 1, global_.end());
    args.insert(args.end(), {"stop", "--time", std::to_string(timeout)});
    args.insert(args.end(), group.begin(), group.end());
    auto c = std::make_unique<base::Command>(global_.front(), args);
    c->Stdout = base::Stdio::Null();
    c->Stderr = base::Stdio::Inherit();
    if (auto err = c->Start()) {
      std::fprintf(stderr, "norvakd: stopping containers: %s\n", err.Message().c_str());
      continue;
    }
    stops.push_back(std::move(c));
  }
  for (auto& c : stops) {
    if (auto err = c->Wait()) std::fprintf(stderr, "norvakd: stopping containers: %s\n", err.Message().c_str());
  }
}

}  // namespace norvak::standins::norvakd
