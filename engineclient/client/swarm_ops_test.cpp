// The exact requests of the cluster, node, task, service, secret and config calls, and the
// argument errors that send none, checked on a fixture engine.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"

namespace norvak::engineclient::client {
namespace {

namespace swarm = api::types::swarm;

using testing::CloseStream;
using testing::Fixture;
using testing::JSONReply;
using testing::PathOf;
using testing::RecordedRequest;

// Runs two tables of client calls against a fixture engine. In the first, each case performs one
// call on an engine of its own, which answers with just enough JSON for the call to succeed, and
// the recorded request is compared with the expected method, target and body. The second hands its
// cases to a shared helper, with the API version to use and the error each call must end in. The
// call lambdas all use this background context, which sits at namespace scope so that those
// without a capture can reach it too.
const base::Context kBg = base::Context::Background();

// A new fixture per case keeps the recorded requests apart, so the count of exactly one also rules
// out an extra request, such as one that asks for the engine's version first.
TEST(SwarmOps, EachCallSendsItsRequest) {
  struct Case {
    std::string name;
    // Brings the differing return types down to one error: error() of a plain result, the second
    // element of a raw inspect or a service update, and CloseStream for the log calls, whose body
    // has to be closed.
    std::function<base::Error(Client&)> call;
    std::string method;
    // Path and query as they go over the wire: percent-escaped, with the query keys in
    // alphabetical order whatever order the client sets them in.
    std::string target;
    // Other values are compared byte for byte, with the newline that ends a JSON body; an empty
    // string demands an empty body.
    std::string body;  // "*" = not compared
  };
  // Shared by the node, task, service and secret lists: the client encodes a filter key as given
  // and does not judge whether that list has a use for it.
  api::types::filters::Args role;
  role.Add("role", "manager");
  // The escaped form of {"role":{"manager":true}}: each filter value becomes a key of an inner
  // object, with true as its value.
  const std::string role_q = "filters=%7B%22role%22%3A%7B%22manager%22%3Atrue%7D%7D";
  types::container::LogsOptions logs;
  logs.ShowStdout = true;
  logs.ShowStderr = true;
  logs.Timestamps = true;
  logs.Details = true;
  logs.Follow = true;
  // Set so that the expected targets can show it missing: the log queries of tasks and services
  // hold no "until" even when the caller gives one.
  logs.Until = "10";
  logs.Tail = "5";
  // With only Until set, the expected "?tail=" shows two rules at once: Until is dropped, and an
  // empty Tail is still sent, as a key without a value. The false flags add nothing.
  types::container::LogsOptions no_tail;
  no_tail.Until = "1";
  swarm::SecretSpec secret;
  secret.Name = "s";
  // Raw bytes in the spec, base64 in the body: 0x68 0x69 splits into the six-bit groups 26, 6 and
  // 36, which are "a", "G" and "k", and one "=" pads the result to "aGk=".
  secret.Data = {'h', 'i'};
  // Data stays unset here, and the expected body then has no Data key at all, while the unset
  // Labels are still written as null.
  swarm::ConfigSpec config;
  config.Name = "c";
  // Both options are plain strings that go into the query unchanged. The case with default options
  // expects neither key, so an empty value is left out and not sent blank.
  swarm::ServiceUpdateOptions update_opts;
  update_opts.RegistryAuthFrom = "previous-spec";
  update_opts.Rollback = "previous";
  swarm::ServiceListOptions list_status;
  // Adds "status=true" after the filters; the plain list case expects no "status" key when this is
  // false.
  list_status.Status = true;
  list_status.Filters = role;

  // The lambdas with [&] hold references to the specs and options above, so those must stay in
  // this scope for as long as the table is used. The braced arguments fill members by position:
  // {true, false, true} in the swarm update puts false on rotateManagerToken. A version of 0 is
  // sent and not left out, as the swarm, service, secret and config updates show. Padded
  // identifiers such as " abc " are trimmed for the path, except in task logs, where two blanks
  // become "%20%20".
  const Case cases[] = {
      {"swarm init", [](Client& c) { return c.SwarmInit(kBg, {}).error(); }, "POST", "/v1.48/swarm/init", "*"},
      {"swarm join", [](Client& c) { return c.SwarmJoin(kBg, {}); }, "POST", "/v1.48/swarm/join", "*"},
      {"unlock key", [](Client& c) { return c.SwarmGetUnlockKey(kBg).error(); }, "GET", "/v1.48/swarm/unlockkey", ""},
      {"unlock", [](Client& c) { return c.SwarmUnlock(kBg, {"key"}); }, "POST", "/v1.48/swarm/unlock",
       "{\"UnlockKey\":\"key\"}\n"},
      {"leave without force sends no query", [](Client& c) { return c.SwarmLeave(kBg, false); }, "POST",
       "/v1.48/swarm/leave", ""},
      {"leave with force", [](Client& c) { return c.SwarmLeave(kBg, true); }, "POST", "/v1.48/swarm/leave?force=1",
       ""},
      {"swarm inspect", [](Client& c) { return c.SwarmInspect(kBg).error(); }, "GET", "/v1.48/swarm", ""},
      {"swarm update of version 0 sends all flags",
       [](Client& c) { return c.SwarmUpdate(kBg, {}, {}, {}); }, "POST",
       "/v1.48/swarm/update?rotateManagerToken=false&rotateManagerUnlockKey=false&rotateWorkerToken=false&version=0",
       "*"},
      {"swarm update with flags", [](Client& c) { return c.SwarmUpdate(kBg, {7}, {}, {true, false, true}); }, "POST",
       "/v1.48/swarm/update?rotateManagerToken=false&rotateManagerUnlockKey=true&rotateWorkerToken=true&version=7",
       "*"},
      {"node list without filters", [](Client& c) { return c.NodeList(kBg, {}).error(); }, "GET", "/v1.48/nodes", ""},
      {"node list with filters", [&](Client& c) { return c.NodeList(kBg, {role}).error(); }, "GET",
       "/v1.48/nodes?" + role_q, ""},
      {"node inspect trims", [](Client& c) { return std::get<1>(c.NodeInspectWithRaw(kBg, " abc ")); }, "GET",
       "/v1.48/nodes/abc", ""},
      {"node remove", [](Client& c) { return c.NodeRemove(kBg, "n1", {}); }, "DELETE", "/v1.48/nodes/n1", ""},
      {"node remove with force", [](Client& c) { return c.NodeRemove(kBg, "n1", {true}); }, "DELETE",
       "/v1.48/nodes/n1?force=1", ""},
      {"node update", [](Client& c) { return c.NodeUpdate(kBg, " n1", {3}, {}); }, "POST",
       "/v1.48/nodes/n1/update?version=3", "*"},
      {"task list without filters", [](Client& c) { return c.TaskList(kBg, {}).error(); }, "GET", "/v1.48/tasks", ""},
      {"task list with filters", [&](Client& c) { return c.TaskList(kBg, {role}).error(); }, "GET",
       "/v1.48/tasks?" + role_q, ""},
      {"task inspect", [](Client& c) { return std::get<1>(c.TaskInspectWithRaw(kBg, "\tt1")); }, "GET",
       "/v1.48/tasks/t1", ""},
      {"task logs with every flag, never until",
       [&](Client& c) { return CloseStream(c.TaskLogs(kBg, "t1", logs)); }, "GET",
       "/v1.48/tasks/t1/logs?details=1&follow=1&stderr=1&stdout=1&tail=5&timestamps=1", ""},
      {"task logs send an empty tail", [&](Client& c) { return CloseStream(c.TaskLogs(kBg, "t1", no_tail)); }, "GET",
       "/v1.48/tasks/t1/logs?tail=", ""},
      {"task logs keep blanks in the identifier", [](Client& c) { return CloseStream(c.TaskLogs(kBg, "  ", {})); }, "GET",
       "/v1.48/tasks/%20%20/logs?tail=", ""},
      {"service update sends only version by default",
       [](Client& c) { return c.ServiceUpdate(kBg, " s1 ", {4}, {}, {}).second; }, "POST",
       "/v1.48/services/s1/update?version=4", "*"},
      {"service update with options", [&](Client& c) { return c.ServiceUpdate(kBg, "s1", {}, {}, update_opts).second; },
       "POST", "/v1.48/services/s1/update?registryAuthFrom=previous-spec&rollback=previous&version=0", "*"},
      {"service inspect sends insertDefaults=false",
       [](Client& c) { return std::get<1>(c.ServiceInspectWithRaw(kBg, "s1", {})); }, "GET",
       "/v1.48/services/s1?insertDefaults=false", ""},
      {"service inspect with defaults", [](Client& c) { return std::get<1>(c.ServiceInspectWithRaw(kBg, "s1", {true})); },
       "GET", "/v1.48/services/s1?insertDefaults=true", ""},
      {"service list", [](Client& c) { return c.ServiceList(kBg, {}).error(); }, "GET", "/v1.48/services", ""},
      {"service list with status", [&](Client& c) { return c.ServiceList(kBg, list_status).error(); }, "GET",
       "/v1.48/services?" + role_q + "&status=true", ""},
      {"service remove", [](Client& c) { return c.ServiceRemove(kBg, " s1"); }, "DELETE", "/v1.48/services/s1", ""},
      {"service logs", [&](Client& c) { return CloseStream(c.ServiceLogs(kBg, "s1 ", logs)); }, "GET",
       "/v1.48/services/s1/logs?details=1&follow=1&stderr=1&stdout=1&tail=5&timestamps=1", ""},
      {"secret list", [](Client& c) { return c.SecretList(kBg, {}).error(); }, "GET", "/v1.48/secrets", ""},
      {"secret list with filters", [&](Client& c) { return c.SecretList(kBg, {role}).error(); }, "GET",
       "/v1.48/secrets?" + role_q, ""},
      {"secret create", [&](Client& c) { return c.SecretCreate(kBg, secret).error(); }, "POST",
       "/v1.48/secrets/create", "{\"Name\":\"s\",\"Labels\":null,\"Data\":\"aGk=\"}\n"},
      {"secret inspect", [](Client& c) { return std::get<1>(c.SecretInspectWithRaw(kBg, " x ")); }, "GET",
       "/v1.48/secrets/x", ""},
      {"secret update of version 0", [&](Client& c) { return c.SecretUpdate(kBg, "x", {}, secret); }, "POST",
       "/v1.48/secrets/x/update?version=0", "{\"Name\":\"s\",\"Labels\":null,\"Data\":\"aGk=\"}\n"},
      {"secret remove", [](Client& c) { return c.SecretRemove(kBg, "x"); }, "DELETE", "/v1.48/secrets/x", ""},
      {"config list", [](Client& c) { return c.ConfigList(kBg, {}).error(); }, "GET", "/v1.48/configs", ""},
      {"config create", [&](Client& c) { return c.ConfigCreate(kBg, config).error(); }, "POST",
       "/v1.48/configs/create", "{\"Name\":\"c\",\"Labels\":null}\n"},
      {"config inspect", [](Client& c) { return std::get<1>(c.ConfigInspectWithRaw(kBg, "y")); }, "GET",
       "/v1.48/configs/y", ""},
      {"config update of version 0", [&](Client& c) { return c.ConfigUpdate(kBg, "y", {}, config); }, "POST",
       "/v1.48/configs/y/update?version=0", "{\"Name\":\"c\",\"Labels\":null}\n"},
      {"config remove", [](Client& c) { return c.ConfigRemove(kBg, "y"); }, "DELETE", "/v1.48/configs/y", ""},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    Fixture f([](const RecordedRequest& r) {
      // Compared without the query, so that a filtered list gets the same answer as a plain one.
      const std::string path = PathOf(r);
      // Init is answered with a bare JSON string and not with an object.
      if (path == "/v1.48/swarm/init") return JSONReply(200, "\"node-1\"");
      if (r.Method == "GET" && (path == "/v1.48/nodes" || path == "/v1.48/tasks" || path == "/v1.48/services" ||
                                path == "/v1.48/secrets" || path == "/v1.48/configs")) {
        // The list calls read an array (TaskList decodes into a std::vector), which the object
        // below could not fill.
        return JSONReply(200, "[]");
      }
      // An empty object decodes into a record with its members left at their defaults, and it also
      // serves the calls that read nothing from the answer.
      return JSONReply(200, "{}");
    }, {WithVersion("1.48")});
    // The client is dereferenced next, so a failed construction has to stop here. An ASSERT
    // returns from the whole test, which means the remaining cases are not run either.
    ASSERT_TRUE(f.client);
    base::Error err = c.call(*f.client);
    EXPECT_FALSE(err) << err.Message();
    auto reqs = f.Requests();
    // Guards the reqs[0] accesses below, which would be out of range if the call had sent nothing.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, c.method);
    EXPECT_EQ(reqs[0].Target, c.target);
    // Skips the large specs sent by init, join and the updates, where only the route and the query
    // matter to the case.
    if (c.body != "*") {
      EXPECT_EQ(reqs[0].Body, c.body);
    }
    // Covers the service updates as well: without registry credentials in the options the header
    // must be absent.
    EXPECT_FALSE(reqs[0].Header.Has("X-Registry-Auth"));
  }
}

// Argument errors and version gates end a call before its request.
TEST(SwarmOps, ArgumentErrorsSendNothing) {
  // Cannot be converted to a timestamp, so building the log query fails and the call ends there.
  types::container::LogsOptions bad_since;
  bad_since.Since = "not a time";
  // Used by two cases with different outcomes. Create adds an empty container spec when it finds
  // none, so this spec ends up with both kinds and is refused for that. Update adds nothing and
  // reports that the plugin spec does not match the unset runtime.
  swarm::ServiceSpec plugin_no_runtime;
  plugin_no_runtime.TaskTemplate.PluginSpec.emplace();
  swarm::ServiceSpec container_as_plugin;
  container_as_plugin.TaskTemplate.ContainerSpec.emplace();
  // The reverse mismatch: the runtime says plugin while only a container spec is filled in.
  container_as_plugin.TaskTemplate.Runtime = "plugin";
  swarm::ServiceSpec non_recursive;
  non_recursive.TaskTemplate.ContainerSpec.emplace();
  // One default mount is enough, since a single bind mount with the option makes the whole spec
  // need the newer API.
  non_recursive.TaskTemplate.ContainerSpec->Mounts.resize(1);
  non_recursive.TaskTemplate.ContainerSpec->Mounts[0].BindOptions.emplace();
  // Needs API 1.40, so its case runs at 1.39, the last version below the gate.
  non_recursive.TaskTemplate.ContainerSpec->Mounts[0].BindOptions->NonRecursive = true;
  // A copy, so the changes below leave the spec of the 1.39 case as it is.
  swarm::ServiceSpec readonly_recursive = non_recursive;
  // Cleared so that the read-only option is the only one left to refuse. Its case runs at 1.41,
  // which lies above the 1.40 gate for non-recursive binds and below the 1.44 gate for this one.
  readonly_recursive.TaskTemplate.ContainerSpec->Mounts[0].BindOptions->NonRecursive = false;
  readonly_recursive.TaskTemplate.ContainerSpec->Mounts[0].BindOptions->ReadOnlyForceRecursive = true;
  const std::string both = "must not specify both a container spec and a plugin spec in the task template";
  // Each entry holds a name, the API version, the call, the expected message and a flag, which is
  // true here exactly for the empty identifiers. Spaces, a tab and "" all count as empty. Secret
  // remove at 1.24 expects the identifier error, which fixes the order of the two checks: a
  // version check placed first would change the message.
  testing::ExpectRefusedBeforeSending({
      {"node inspect of blanks", "1.48", [](Client& c) { return std::get<1>(c.NodeInspectWithRaw(kBg, "  ")); },
       "invalid node name or ID: value is empty", true},
      {"node remove of nothing", "1.48", [](Client& c) { return c.NodeRemove(kBg, "", {true}); },
       "invalid node name or ID: value is empty", true},
      {"node update of blanks", "1.48", [](Client& c) { return c.NodeUpdate(kBg, "\t", {}, {}); },
       "invalid node name or ID: value is empty", true},
      {"task inspect of blanks", "1.48", [](Client& c) { return std::get<1>(c.TaskInspectWithRaw(kBg, " ")); },
       "invalid task name or ID: value is empty", true},
      {"service update of blanks", "1.48", [](Client& c) { return c.ServiceUpdate(kBg, " ", {}, {}, {}).second; },
       "invalid service name or ID: value is empty", true},
      {"service inspect of blanks", "1.48",
       [](Client& c) { return std::get<1>(c.ServiceInspectWithRaw(kBg, " ", {})); },
       "invalid service name or ID: value is empty", true},
      {"service remove of blanks", "1.48", [](Client& c) { return c.ServiceRemove(kBg, ""); },
       "invalid service name or ID: value is empty", true},
      {"service logs of blanks", "1.48", [](Client& c) { return CloseStream(c.ServiceLogs(kBg, " ", {})); },
       "invalid service name or ID: value is empty", true},
      {"service logs with a bad since", "1.48", [&](Client& c) { return CloseStream(c.ServiceLogs(kBg, "s", bad_since)); },
       "invalid value for \"since\": ...", false},
      {"create with a plugin spec gets a container spec too", "1.48",
       [&](Client& c) { return c.ServiceCreate(kBg, plugin_no_runtime, {}).second; }, both, false},
      {"update keeps the plugin spec alone", "1.48",
       [&](Client& c) { return c.ServiceUpdate(kBg, "s", {}, plugin_no_runtime, {}).second; },
       "mismatched runtime with plugin spec", false},
      {"container spec with the plugin runtime", "1.48",
       [&](Client& c) { return c.ServiceCreate(kBg, container_as_plugin, {}).second; },
       "mismatched runtime with container spec", false},
      {"non-recursive bind before 1.40", "1.39",
       [&](Client& c) { return c.ServiceCreate(kBg, non_recursive, {}).second; },
       "bind-recursive=disabled requires API v1.40 or later", false},
      {"read-only recursive bind before 1.44", "1.41",
       [&](Client& c) { return c.ServiceCreate(kBg, readonly_recursive, {}).second; },
       "bind-recursive=readonly requires API v1.44 or later", false},
      {"secret remove checks the identifier before the version", "1.24",
       [](Client& c) { return c.SecretRemove(kBg, ""); }, "invalid secret name or ID: value is empty", true},
      {"config inspect of blanks", "1.48", [](Client& c) { return std::get<1>(c.ConfigInspectWithRaw(kBg, "  ")); },
       "invalid config name or ID: value is empty", true},
      {"config remove of blanks", "1.48", [](Client& c) { return c.ConfigRemove(kBg, " "); },
       "invalid config name or ID: value is empty", true},
  });
}

}  // namespace
}  // namespace norvak::engineclient::client
