// The redaction of container settings and labels: the rules' own examples as tables, and a
// canary test over a whole report: whatever private a user may put in a container's settings
// reaches nothing of what may be sent.
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::analytics::data::redact {
namespace {

using Strings = std::vector<std::string>;
const std::string kGhp = "ghp_" + std::string(36, 'a');

TEST(Redaction, EnvironmentValuesAreClassified) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DEBUG=true", "DEBUG=true"},
      {"PORT=8080", "PORT=8080"},
      {"RATIO=-1.5e3", "RATIO=-1.5e3"},
      {"HEX=0x1p-2", "HEX=0x1p-2"},
      {"WHEN=Inf", "WHEN=Inf"},
      {"MODE='yes'", "MODE=yes"},
      {"DB=postgres://u:p@db.corp.example:5432/x", "DB=<connection>"},
      {"CONFIG=/etc/app/config.toml", "CONFIG=<path>"},
      {"SCRIPT=run.py", "SCRIPT=<path>.py"},
      {"NAME=hello", "NAME=<redacted>"},
      {"EMPTY=", "EMPTY"},
      {"JUSTANAME", "JUSTANAME"},
      {"HOME=C:\\Users\\alice", "HOME=<redacted>"},
      {"A=b=c", "A=<redacted>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactEnv({in}), Strings{want}) << in;
}

TEST(Redaction, CommandsKeepWordsAndFlagsAndBlankSecrets) {
  const PathsAnswer answer = {{"/srv/app/run.py", "/srv/app"}, {"/srv/app/archive.tar.gz", "/srv/app"}};
  const std::vector<std::pair<Strings, Strings>> cases = {
      {{"myapp", "worker.py", "--token", "s3cr3t", "--port=8080"},
       {"myapp", "<path>.py", "--token", "<secret>", "--port=8080"}},
      {{"sleep", "3600"}, {"sleep", "3600"}},
      {{"/usr/bin/ps", "aux"}, {"/usr/bin/ps", "aux"}},
      {{"/bin/sh", "-c", "echo hi"}, {"/bin/sh", "-c", "echo hi"}},
      {{"app", "--password"}, {"app", "--password"}},
      {{"app", "--api-key=xyz"}, {"app", "--api-key=<secret>"}},
      {{"app", "db_password=x", "x-api-key=y", "client.secret=z", "--auth-token", "t"},
       {"app", "db_password=<secret>", "x-api-key=<secret>", "client.secret=<secret>", "--auth-token", "<secret>"}},
      {{"app", "--password_file", "f", "--keyring", "k"}, {"app", "--password_file", "f", "--keyring", "k"}},
      {{"app", kGhp, kGhp + "a"}, {"app", "<token>", kGhp + "a"}},
      {{"app", "/srv/app/run.py", "/srv/app/archive.tar.gz"}, {"app", "/srv/app/<redacted>.py", "/srv/app/<redacted>.gz"}},
      {{"app", "https://user:pw@host/x"}, {"app", "<connection>"}},
      {{}, {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(filterCmd(in, answer), want) << base::Join(in, " ");
  for (std::string name : {"db_password", "x-api-key", "client.secret", "--auth-token", "-PASSWORD", "--user"}) {
    EXPECT_TRUE(isSecretTrigger(name)) << name;
  }
  for (std::string name : {"password_file", "keyring", "--port", "tokenizer"}) EXPECT_FALSE(isSecretTrigger(name)) << name;
}

TEST(Redaction, PathsAreCutToWhatTheImageHolds) {
  const std::vector<std::tuple<std::string, PathsAnswer, std::string>> cases = {
      {"/home/user/project", {{"/home/user/project", "/home"}}, "/home/<redacted>"},
      {"/home/user/project", {{"/home/user/project", "/"}}, "/<redacted>"},
      {"/home/user/project", {}, "/<redacted>"},
      {"/etc/nginx", {{"/etc/nginx", "/etc/nginx"}}, "/etc/nginx"},
      {"\\srv\\x.py", {{"/srv/x.py", "/srv"}}, "/srv/<redacted>.py"},
      {"", {}, ""},
  };
  for (const auto& [in, answer, want] : cases) EXPECT_EQ(redactPath(in, answer), want) << in;
  const std::vector<std::pair<std::string, std::string>> exts = {
      {"notes.tar.gz", ".tar.gz"}, {"lib.rs", ".rs"}, {"app.toml", ""}, {"x/y.PDF", ".PDF"}, {"", ""}, {"plain", ""}};
  for (const auto& [in, want] : exts) EXPECT_EQ(whiteListedExtension(in), want) << in;
}

TEST(Redaction, BindsLoseTheirHostSideAndDriveLetters) {
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      {"C:\\Users\\me\\src:/src:ro", "/src", "ro", true},
      {"data:/var/lib/data", "/var/lib/data", "", true},
      {"x:y:z:w", "z", "w", true},
      {"/a:/b:ro:z", "", "", false},
      {"nocolon", "", "", false},
  };
  for (const auto& [in, target, options, ok] : cases) {
    auto m = parseBind(in);
    ASSERT_EQ(m.ok(), ok) << in;
    if (!ok) {
      EXPECT_EQ(m.error().Message(), "invalid mount");
      continue;
    }
    EXPECT_EQ(m->targetPath, target) << in;
    EXPECT_EQ(m->options, options) << in;
  }
}

// The whole report: every private thing in it is a canary that nothing sent may hold.
TEST(Redaction, NothingPrivateOfAReportLeaves) {
  const size_t warned = logger::testing::CapturedLog::Get().Matching("invalid mount").size();
  backend::analytics::ImageUsage u;
  u.Image = "nginx:latest";
  u.ContainerID = "c1";
  u.Binds = {"C:\\Users\\canary-alice\\src:/src:ro", "/home/canary-bob/data:/var/lib/data", "/a:/b:ro:z"};
  u.Mounts = {{true, "/data/canary-mount", "volume"}};
  u.Env = {"PASSWORD=canary-pw", "URL=https://canary-user:canary-pw@canary.corp.example/x",
           "HOME=/home/canary-carol", "TOKEN=" + kGhp};
  u.Cmd = {"/home/canary-dave/bin/run.sh", "--password", "canary-secret", "--out=/home/canary-erin/out.json",
           "canary.corp.example:5000/private/img@sha256:" + std::string(64, 'c')};
  u.WorkingDir = "/home/canary-frank/project";
  u.SecurityOpt = {"seccomp=/home/canary-gina/profile.json", "no-new-privileges"};
  u.Labels = {{"maintainer", "canary-hank"}, {"com.norvak.compose.project", "canary-project"}};
  std::vector<std::string> asked;
  PathsCheck check = [&](const base::Context&, const std::string& image, const Strings& paths) -> base::Result<PathsAnswer> {
    EXPECT_EQ(image, "nginx:latest");
    asked = paths;
    PathsAnswer a;
    for (const auto& p : paths) a[p] = base::HasPrefix(p, "/var/lib/data") ? p : "/";
    return a;
  };
  auto r = redactFilter(base::Context::Background(), check, u);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(asked, (Strings{"/data/canary-mount", "/src", "/var/lib/data", "/home/canary-dave/bin/run.sh",
                            "/home/canary-frank/project"}));
  r->Labels = redactLabels(u.Labels);
  auto text = base::json::Marshal(*r);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(base::Contains(*text, "canary")) << *text;
  EXPECT_FALSE(base::Contains(*text, kGhp)) << *text;
  EXPECT_EQ(r->Binds, (Strings{"/<redacted>:ro", "/var/lib/data"}));
  EXPECT_EQ(r->MountTargets, Strings{"volume:/<redacted>:ro"});
  EXPECT_EQ(r->Cmd, (Strings{"/<redacted>.sh", "--password", "<secret>", "--out=<path>.json", "<path>"}));
  EXPECT_EQ(r->WorkingDir, "/<redacted>");
  EXPECT_EQ(r->SecurityOpt, (Strings{"seccomp=<path>.json", "no-new-privileges"}));
  EXPECT_EQ(logger::testing::CapturedLog::Get().Matching("invalid mount").size(), warned + 2);

  // A failed check sends nothing.
  PathsCheck down = [](const base::Context&, const std::string&, const Strings&) -> base::Result<PathsAnswer> {
    return base::Error::New("dial: no such file");
  };
  EXPECT_FALSE(redactFilter(base::Context::Background(), down, u).ok());
}

TEST(LabelRedaction, KnownLabelsAreKeptDigestedOrBlankedAndOthersDropped) {
  const std::string web = hash("web");
  ASSERT_EQ(web.size(), 64u);
  const std::vector<std::pair<std::pair<std::string, std::string>, Strings>> cases = {
      {{"com.norvak.compose.service", "web"}, {"com.norvak.compose.service=" + web}},
      {{"com.norvak.compose.depends_on", "db:service_started:false"},
       {"com.norvak.compose.depends_on=" + hash("db") + ":service_started:false"}},
      {{"com.norvak.compose.version", "2.20"}, {"com.norvak.compose.version=2.20"}},
      {{"com.norvak.compose.other", "x"}, {"com.norvak.compose.other=" + hash("x")}},
      {{"vsc.devcontainer.volume.name", "alice-vol"}, {"vsc.devcontainer.volume.name="}},
      {{"maintainer", "alice"}, {}},
      {{"com.intellij.devcontainer.id", "i"}, {"com.intellij.devcontainer.id=" + hash("i")}},
      {{"dev.containers.source", "https://github.com/devcontainers/cli"},
       {"dev.containers.source=https://github.com/devcontainers/cli"}},
      {{"dev.containers.source", "https://git.corp.example/alice"},
       {"dev.containers.source=" + hash("https://git.corp.example/alice")}},
      {{"devcontainer.metadata", "not json"}, {"devcontainer.metadata=" + hash("not json")}},
      {{"devcontainer.metadata", "[]"}, {"devcontainer.metadata=null"}},
      {{"devcontainer.metadata", "null"}, {"devcontainer.metadata=null"}},
      {{"org.opencontainers.image.version", ""}, {"org.opencontainers.image.version="}},
      {{"org.opencontainers.image.title", ""}, {"org.opencontainers.image.title="}},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(redactLabels({label}), want) << label.first << "=" << label.second;
  EXPECT_TRUE(redactLabels({}).empty());
  EXPECT_EQ(hash(""), "");
}

TEST(LabelRedaction, DevcontainerMetadataKeepsPublicFeaturesOnly) {
  const std::string in =
      R"([{"id":"ghcr.io/devcontainers/features/go:1","entrypoint":"/home/alice/start.sh","unknown":1,)"
      R"("features":{"ghcr.io/devcontainers/features/node:1":{"version":"<20>"},"corp.example/alice/f":{"x":1}},)"
      R"("capAdd":["SYS_PTRACE"]},{"id":"alice-own","privileged":true}])";
  const std::string want = R"([{"id":"ghcr.io/devcontainers/features/go:1","entrypoint":")" +
                           hash("/home/alice/start.sh") + R"(","customizations":{"vscode":{}},"capAdd":["SYS_PTRACE"],)" +
                           R"("features":{")" + hash("corp.example/alice/f") +
                           R"(":null,"ghcr.io/devcontainers/features/node:1":{"version":"\u003c20\u003e"}}},)" +
                           R"({"id":")" + hash("alice-own") + R"(","privileged":true,"customizations":{"vscode":{}}}])";
  // The digest key sorts before "ghcr..." only when it begins with a digit or a letter before g.
  std::string got = redactDevcontainerMetadata(in);
  auto a = base::json::Any::parse(got, nullptr, false), b = base::json::Any::parse(want, nullptr, false);
  EXPECT_EQ(a, b) << got;
  EXPECT_FALSE(base::Contains(got, "alice")) << got;
  EXPECT_FALSE(base::Contains(got, "<")) << got;
}

}  // namespace
}  // namespace norvak::corehost::analytics::data::redact
