// A busybox container through our engine client: create, start, wait, then its standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/channel.h"
#include "engineclient/client/client.h"
#include "engineclient/stdcopy/stdcopy.h"

namespace norvak::e2e {

struct ContainerRun {
  int64_t status = -1;
  std::string out;
  // What else the engine said: the container's standard error and the wait's error, for the
  // message of a failed check.
  std::string err;
};

// Runs `sh -c script` in image at the engine API host, on the network named (none by default),
// with the binds given; fails the test on any engine error.
inline void RunContainer(const std::string& host, const std::string& image, const std::string& name,
                         const std::string& script, ContainerRun* run, const std::string& network = "none",
                         std::vector<std::string> binds = {}) {
  namespace container = engineclient::api::types::container;
  const base::Context bg = base::Context::Background();
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)});
  ASSERT_TRUE(client.ok());
  container::Config config;
  config.Image = image;
  std::vector<std::string> cmd = {"sh", "-c", script};
  config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
  container::HostConfig hostConfig;
  hostConfig.NetworkMode = container::NetworkMode{network};
  hostConfig.Binds = std::move(binds);
  auto created = (*client)->ContainerCreate(bg, &config, &hostConfig, nullptr, nullptr, name);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto startErr = (*client)->ContainerStart(bg, created->ID, {});
  ASSERT_FALSE(startErr) << startErr.Message();
  auto q = (*client)->ContainerWait(bg, created->ID, "not-running");
  container::WaitResponse waited;
  base::Select(bg, {base::SelectCase::Recv<container::WaitResponse>(
                        *q.results, [&](auto v) { waited = v.value_or(waited); }),
                    base::SelectCase::Recv<base::Error>(
                        *q.errors, [&](auto e) { ADD_FAILURE() << (e ? e->Message() : "closed"); })});
  run->status = waited.StatusCode;
  if (waited.Error) run->err = "wait: " + waited.Error->Message + "\n";
  container::LogsOptions logs;
  logs.ShowStdout = logs.ShowStderr = true;
  auto body = (*client)->ContainerLogs(bg, created->ID, logs);
  ASSERT_TRUE(body.ok());
  auto sink = [](std::string& s) {
    return [&s](std::string_view d) -> base::Result<size_t> {
      s.append(d);
      return d.size();
    };
  };
  auto b = *body;
  (void)engineclient::stdcopy::StdCopy(sink(run->out), sink(run->err), [b](char* buf, size_t n) { return b->Read(buf, n); });
  b->Close().IgnoreError();
}

}  // namespace norvak::e2e
