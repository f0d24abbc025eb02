// The exact requests of the container and checkpoint calls, checked on a fixture engine.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/client/container_request.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

namespace container = api::types::container;
namespace checkpoint = api::types::checkpoint;

using testing::JSONReply;
using testing::RecordedRequest;
using testing::Reply;

const base::Context kBg = base::Context::Background();

// The error of a call that returns a record and an error.
template <typename R>
base::Error ErrOf(const R& r) {
  if constexpr (requires { r.second; }) {
    return r.second;
  } else {
    return r.error();
  }
}

struct Engine : testing::CannedEngine {
  using CannedEngine::CannedEngine;
  RecordedRequest Only() const {
    auto all = Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }
};

TEST(ContainerRequests, EachCallSendsItsRequest) {
  struct Case {
    std::string name;
    std::string version;
    std::function<base::Error(Client&)> call;
    std::string method;
    std::string target;
    std::string body;          // exact body text; "" with JSON: not compared
    std::string content_type;  // "" for none
  };
  const std::string tar = std::string("tar bytes\0\x01", 11);
  container::ExecOptions exec;
  exec.User = "root";
  exec.Cmd = std::vector<std::string>{"ls", "-l"};
  exec.ConsoleSize = container::ConsoleSize{24, 80};
  api::types::filters::Args until;
  until.Add("until", "10m");
  container::ListOptions list;
  list.All = true;
  list.Latest = true;  // never sent
  list.Limit = 3;
  list.Since = "a";
  list.Before = "b";
  list.Size = true;
  list.Filters.Add("status", "exited");
  container::CommitOptions commit;
  commit.Reference = "alpine";
  commit.Changes = {"ENV A=1", "CMD sh"};
  container::CommitOptions commit_config;
  commit_config.Pause = true;
  commit_config.Config = container::Config{};
  commit_config.Config->User = "nobody";
  container::UpdateConfig update;
  update.Memory = 1024;

  const Case cases[] = {
      {"start with checkpoint", "1.48",
       [](Client& c) { return c.ContainerStart(kBg, " web ", {"cp1", "/dir"}); }, "POST",
       "/v1.48/containers/web/start?checkpoint=cp1&checkpoint-dir=%2Fdir", "", ""},
      {"stop with signal and timeout", "1.48",
       [](Client& c) { return c.ContainerStop(kBg, "web", {"SIGINT", 5}); }, "POST",
       "/v1.48/containers/web/stop?signal=SIGINT&t=5", "", ""},
      {"stop below 1.42 drops the signal", "1.41",
       [](Client& c) { return c.ContainerStop(kBg, "web", {"SIGINT", 5}); }, "POST",
       "/v1.41/containers/web/stop?t=5", "", ""},
      {"restart with a negative timeout", "1.48",
       [](Client& c) { return c.ContainerRestart(kBg, "web", {"", -1}); }, "POST",
       "/v1.48/containers/web/restart?t=-1", "", ""},
      {"kill", "1.48", [](Client& c) { return c.ContainerKill(kBg, "web", "SIGKILL"); }, "POST",
       "/v1.48/containers/web/kill?signal=SIGKILL", "", ""},
      {"kill without signal", "1.48", [](Client& c) { return c.ContainerKill(kBg, "web", ""); }, "POST",
       "/v1.48/containers/web/kill", "", ""},
      {"pause", "1.48", [](Client& c) { return c.ContainerPause(kBg, "web"); }, "POST",
       "/v1.48/containers/web/pause", "", ""},
      {"unpause", "1.48", [](Client& c) { return c.ContainerUnpause(kBg, "web"); }, "POST",
       "/v1.48/containers/web/unpause", "", ""},
      {"rename to empty still sends name", "1.48", [](Client& c) { return c.ContainerRename(kBg, "web", ""); },
       "POST", "/v1.48/containers/web/rename?name=", "", ""},
      {"resize", "1.48", [](Client& c) { return c.ContainerResize(kBg, "web", {24, 80}); }, "POST",
       "/v1.48/containers/web/resize?h=24&w=80", "", ""},
      {"exec resize", "1.48", [](Client& c) { return c.ContainerExecResize(kBg, " e1 ", {0, 0}); }, "POST",
       "/v1.48/exec/e1/resize?h=0&w=0", "", ""},
      {"remove with every flag", "1.48",
       [](Client& c) { return c.ContainerRemove(kBg, "web", {true, true, true}); }, "DELETE",
       "/v1.48/containers/web?force=1&link=1&v=1", "", ""},
      {"remove plain", "1.48", [](Client& c) { return c.ContainerRemove(kBg, "/web", {}); }, "DELETE",
       "/v1.48/containers/web", "", ""},
      {"update", "1.48", [&](Client& c) { return ErrOf(c.ContainerUpdate(kBg, "web", update)); }, "POST",
       "/v1.48/containers/web/update", "", "application/json"},
      {"prune with filters", "1.48", [&](Client& c) { return ErrOf(c.ContainersPrune(kBg, until)); }, "POST",
       "/v1.48/containers/prune?filters=%7B%22until%22%3A%7B%2210m%22%3Atrue%7D%7D", "", ""},
      {"prune without filters", "1.48", [](Client& c) { return ErrOf(c.ContainersPrune(kBg, {})); }, "POST",
       "/v1.48/containers/prune", "", ""},
      {"inspect", "1.48", [](Client& c) { return ErrOf(c.ContainerInspect(kBg, "web")); }, "GET",
       "/v1.48/containers/web/json", "", ""},
      {"inspect with sizes", "1.48",
       [](Client& c) { return std::get<1>(c.ContainerInspectWithRaw(kBg, "web", true)); }, "GET",
       "/v1.48/containers/web/json?size=1", "", ""},
      {"list", "1.48", [&](Client& c) { return ErrOf(c.ContainerList(kBg, list)); }, "GET",
       "/v1.48/containers/json?all=1&before=b&filters=%7B%22status%22%3A%7B%22exited%22%3Atrue%7D%7D&limit=3&"
       "since=a&size=1",
       "", ""},
      {"list with old filter encoding", "1.21",
       [&](Client& c) {
         container::ListOptions o;
         o.Filters.Add("status", "exited");
         return ErrOf(c.ContainerList(kBg, o));
       },
       "GET", "/v1.21/containers/json?filters=%7B%22status%22%3A%5B%22exited%22%5D%7D", "", ""},
      {"diff", "1.48", [](Client& c) { return ErrOf(c.ContainerDiff(kBg, "web")); }, "GET",
       "/v1.48/containers/web/changes", "", ""},
      {"top", "1.48", [](Client& c) { return ErrOf(c.ContainerTop(kBg, "web", {"aux", "-o", "pid"})); }, "GET",
       "/v1.48/containers/web/top?ps_args=aux+-o+pid", "", ""},
      {"logs with empty tail", "1.48",
       [](Client& c) {
         container::LogsOptions o;
         o.ShowStdout = o.ShowStderr = o.Timestamps = o.Details = o.Follow = true;
         o.Since = "1700000000";
         auto r = c.ContainerLogs(kBg, "web", o);
         if (r.ok()) (*r)->Close().IgnoreError();
         return r.ok() ? base::Error() : r.error();
       },
       "GET",
       "/v1.48/containers/web/logs?details=1&follow=1&since=1700000000&stderr=1&stdout=1&tail=&timestamps=1", "",
       ""},
      {"export", "1.48",
       [](Client& c) {
         auto r = c.ContainerExport(kBg, "web");
         if (r.ok()) (*r)->Close().IgnoreError();
         return r.ok() ? base::Error() : r.error();
       },
       "GET", "/v1.48/containers/web/export", "", ""},
      {"stats streaming", "1.48",
       [](Client& c) {
         auto r = c.ContainerStats(kBg, "web", true);
         if (r.ok()) r->Body->Close().IgnoreError();
         return r.ok() ? base::Error() : r.error();
       },
       "GET", "/v1.48/containers/web/stats?stream=1", "", ""},
      {"stats one shot", "1.48",
       [](Client& c) {
         auto r = c.ContainerStatsOneShot(kBg, "web");
         if (r.ok()) r->Body->Close().IgnoreError();
         return r.ok() ? base::Error() : r.error();
       },
       "GET", "/v1.48/containers/web/stats?one-shot=1&stream=0", "", ""},
      {"commit a bare name", "1.48", [&](Client& c) { return ErrOf(c.ContainerCommit(kBg, " web ", commit)); },
       "POST",
       "/v1.48/commit?author=&changes=ENV+A%3D1&changes=CMD+sh&comment=&container=web&pause=0&repo=alpine&"
       "tag=latest",
       "", ""},
      {"commit with config", "1.48",
       [&](Client& c) { return ErrOf(c.ContainerCommit(kBg, "web", commit_config)); }, "POST",
       "/v1.48/commit?author=&comment=&container=web&repo=&tag=", "", "application/json"},
      {"exec create", "1.48", [&](Client& c) { return ErrOf(c.ContainerExecCreate(kBg, "web", exec)); }, "POST",
       "/v1.48/containers/web/exec",
       R"({"User":"root","Privileged":false,"Tty":false,"ConsoleSize":[24,80],"AttachStdin":false,)"
       R"("AttachStderr":false,"AttachStdout":false,"Detach":false,"DetachKeys":"","Env":null,"WorkingDir":"",)"
       R"("Cmd":["ls","-l"]})"
       "\n",
       "application/json"},
      {"exec create below 1.42 drops the console size", "1.41",
       [&](Client& c) { return ErrOf(c.ContainerExecCreate(kBg, "web", exec)); }, "POST",
       "/v1.41/containers/web/exec",
       R"({"User":"root","Privileged":false,"Tty":false,"AttachStdin":false,)"
       R"("AttachStderr":false,"AttachStdout":false,"Detach":false,"DetachKeys":"","Env":null,"WorkingDir":"",)"
       R"("Cmd":["ls","-l"]})"
       "\n",
       "application/json"},
      {"exec start", "1.48",
       [](Client& c) { return c.ContainerExecStart(kBg, "e1", {true, false, container::ConsoleSize{1, 2}}); },
       "POST", "/v1.48/exec/e1/start", "{\"Detach\":true,\"Tty\":false,\"ConsoleSize\":[1,2]}\n",
       "application/json"},
      {"exec start below 1.42", "1.41",
       [](Client& c) { return c.ContainerExecStart(kBg, "e1", {false, true, container::ConsoleSize{1, 2}}); },
       "POST", "/v1.41/exec/e1/start", "{\"Detach\":false,\"Tty\":true}\n", "application/json"},
      {"exec inspect", "1.48", [](Client& c) { return ErrOf(c.ContainerExecInspect(kBg, "e1")); }, "GET",
       "/v1.48/exec/e1/json", "", ""},
      {"copy to container", "1.48",
       [&](Client& c) { return c.CopyToContainer(kBg, "web", "/dst dir", httpclient::StringBody(tar), {}); },
       "PUT", "/v1.48/containers/web/archive?noOverwriteDirNonDir=true&path=%2Fdst+dir", tar, "text/plain"},
      {"copy to container with ids", "1.48",
       [&](Client& c) {
         return c.CopyToContainer(kBg, "web", "/dst", httpclient::StringBody("x"), {true, true});
       },
       "PUT", "/v1.48/containers/web/archive?copyUIDGID=true&path=%2Fdst", "x", "text/plain"},
      {"checkpoint create", "1.48",
       [](Client& c) { return c.CheckpointCreate(kBg, " web ", {"cp1", "", true}); }, "POST",
       "/v1.48/containers/web/checkpoints", "{\"CheckpointID\":\"cp1\",\"CheckpointDir\":\"\",\"Exit\":true}\n",
       "application/json"},
      {"checkpoint delete", "1.48",
       [](Client& c) { return c.CheckpointDelete(kBg, "web", {"cp1", "/var/cp"}); }, "DELETE",
       "/v1.48/containers/web/checkpoints/cp1?dir=%2Fvar%2Fcp", "", ""},
      {"checkpoint list keeps the reference untrimmed", "1.48",
       [](Client& c) { return ErrOf(c.CheckpointList(kBg, "  ", {})); }, "GET",
       "/v1.48/containers/%20%20/checkpoints", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine engine(JSONReply(200, tc.method == "GET" ? "[]" : "{}"), tc.version);
    tc.call(*engine.client).IgnoreError();  // only the request it sent is looked at
    RecordedRequest r = engine.Only();
    EXPECT_EQ(r.Method, tc.method);
    EXPECT_EQ(r.Target, tc.target);
    // Long JSON bodies (update, commit) are left out of the table; their type is checked.
    if (!tc.body.empty() || tc.content_type != "application/json") {
      EXPECT_EQ(r.Body, tc.body);
    }
    EXPECT_EQ(r.Header.Get("Content-Type"), tc.content_type);
  }
}

TEST(ContainerRequests, ArgumentErrorsSendNothing) {
  struct Case {
    std::string name;
    std::string version;
    std::function<base::Error(Client&)> call;
    std::string want;
    bool invalid_parameter;
  };
  const std::string empty_container = "invalid container name or ID: value is empty";
  container::Config stop_timeout;
  stop_timeout.StopTimeout = 10;
  container::Config health;
  health.Healthcheck = container::HealthcheckConfig{};
  health.Healthcheck->StartInterval = std::chrono::seconds(1);
  api::types::network::NetworkingConfig mac_net;
  mac_net.EndpointsConfig.emplace();
  (*mac_net.EndpointsConfig)["n"] = api::types::network::EndpointSettings{};
  (*mac_net.EndpointsConfig)["n"]->MacAddress = "02:42:ac:11:00:02";
  auto bind_host = [](bool force_recursive_ro, bool non_recursive) {
    container::HostConfig h;
    api::types::mount::Mount m;
    m.Type = "bind";
    m.BindOptions = api::types::mount::BindOptions{};
    m.BindOptions->ReadOnlyForceRecursive = force_recursive_ro;
    m.BindOptions->NonRecursive = non_recursive;
    h.Mounts = std::vector<api::types::mount::Mount>{m};
    return h;
  };
  const types::Platform arm{"arm64", "linux", "", {}, "v8"};
  container::ExecOptions env_exec;
  env_exec.Env = std::vector<std::string>{"A=1"};
  container::CommitOptions digest;
  digest.Reference = "alpine@sha256:" + std::string(64, 'a');
  container::LogsOptions bad_since;
  bad_since.Since = "not a time";

  const Case cases[] = {
      {"blank container", "1.48", [](Client& c) { return c.ContainerStart(kBg, "  ", {}); }, empty_container, true},
      {"blank container inspect", "1.48", [&](Client& c) { return ErrOf(c.ContainerInspect(kBg, "\t")); },
       empty_container, true},
      {"blank exec resize", "1.48", [](Client& c) { return c.ContainerExecResize(kBg, " ", {}); },
       "invalid exec name or ID: value is empty", true},
      {"blank checkpoint create", "1.48", [](Client& c) { return c.CheckpointCreate(kBg, "  ", {}); },
       empty_container, true},
      {"blank wait", "1.48",
       [](Client& c) {
         auto q = c.ContainerWait(kBg, " ", "not-running");
         auto e = q.errors->Recv();
         return e ? *e : base::Error();
       },
       empty_container, true},
      {"stop timeout below 1.25", "1.24",
       [&](Client& c) {
         auto config = stop_timeout;
         return ErrOf(c.ContainerCreate(kBg, &config, nullptr, nullptr, nullptr, ""));
       },
       R"("stop timeout" requires API version 1.25, but the Norvak daemon API version is 1.24)", false},
      {"platform below 1.41", "1.40",
       [&](Client& c) { return ErrOf(c.ContainerCreate(kBg, nullptr, nullptr, nullptr, &arm, "")); },
       R"("specify container image platform" requires API version 1.41, but the Norvak daemon API version is 1.40)",
       false},
      {"health start interval below 1.44", "1.43",
       [&](Client& c) {
         auto config = health;
         return ErrOf(c.ContainerCreate(kBg, &config, nullptr, nullptr, nullptr, ""));
       },
       R"("specify health-check start interval" requires API version 1.44, but the Norvak daemon API version is )"
       "1.43",
       false},
      {"mac per network below 1.44", "1.43",
       [&](Client& c) {
         auto net = mac_net;
         return ErrOf(c.ContainerCreate(kBg, nullptr, nullptr, &net, nullptr, ""));
       },
       R"("specify mac-address per network" requires API version 1.44, but the Norvak daemon API version is 1.43)",
       false},
      {"read-only recursive bind below 1.44", "1.43",
       [&](Client& c) {
         auto host = bind_host(true, false);
         return ErrOf(c.ContainerCreate(kBg, nullptr, &host, nullptr, nullptr, ""));
       },
       "bind-recursive=readonly requires API v1.44 or later", false},
      {"non-recursive bind below 1.40", "1.39",
       [&](Client& c) {
         auto host = bind_host(false, true);
         return ErrOf(c.ContainerCreate(kBg, nullptr, &host, nullptr, nullptr, ""));
       },
       "bind-recursive=disabled requires API v1.40 or later", false},
      {"exec env below 1.25", "1.24", [&](Client& c) { return ErrOf(c.ContainerExecCreate(kBg, "web", env_exec)); },
       R"("env" requires API version 1.25, but the Norvak daemon API version is 1.24)", false},
      {"prune below 1.25", "1.24", [](Client& c) { return ErrOf(c.ContainersPrune(kBg, {})); },
       R"("container prune" requires API version 1.25, but the Norvak daemon API version is 1.24)", false},
      {"commit of a digest reference", "1.48", [&](Client& c) { return ErrOf(c.ContainerCommit(kBg, "web", digest)); },
       "refusing to create a tag with a digest reference", false},
      {"logs with a bad since", "1.48",
       [&](Client& c) {
         auto r = c.ContainerLogs(kBg, "web", bad_since);
         return r.ok() ? base::Error() : r.error();
       },
       "invalid value for \"since\": ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine engine(JSONReply(200, "{}"), tc.version);
    base::Error err = tc.call(*engine.client);
    ASSERT_TRUE(err);
    if (base::HasSuffix(tc.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(err.Message(), tc.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.want);
    }
    EXPECT_EQ(errdefs::IsInvalidParameter(err), tc.invalid_parameter);
    EXPECT_TRUE(engine.Requests().empty());
  }
}

}  // namespace
}  // namespace norvak::engineclient::client
