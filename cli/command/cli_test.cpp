/*
 * Drives the command-line object from outside: a test sets environment variables and usually a
 * configuration folder of its own, builds an object with NewNorvakCli, usually initialises it, and
 * checks what the accessors return. The environment and the folder must be in place before the
 * object is built, since names, switches and aliases are taken from them. The engine at the far
 * end is a socket with no listener, an HTTP server that records requests, or a real podman, and
 * the podman tests skip themselves when it is not installed. Both helpers change state of the
 * whole process, so tests sharing a process must run one after another.
 */
#include "cli/command/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <pwd.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/reference/reference.h"

namespace norvak::cli::command {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // Clears a fixed set of variables before applying the list, so settings from the shell that runs
  // the tests cannot change a result. A null value in the list means "unset", which differs from
  // an empty string.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"NORVAK_HOST", "NORVAK_CONTEXT", "NORVAK_CONTENT_TRUST", "NORVAK_CRAFTMILL",
                             "NORVAK_CLI_HOOKS", "NORVAK_CLI_HINTS", "NORVAK_CUSTOM_HEADERS", "NORVAK_API_VERSION",
                             "OTEL_RESOURCE_ATTRIBUTES"}) {
      save(name);
      ::unsetenv(name);
    }
    for (auto [name, value] : vars) {
      save(name);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  // Objects nested in one scope are destroyed in reverse order, so each puts back what the one
  // before it had set, and the outermost restores the starting state.
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // The first value saved for a name wins. NORVAK_HOST, for example, is saved and cleared by the
  // fixed set; if the list names it too, the second call returns early. Without that check the
  // cleared state would be recorded as a second entry and restored last, losing the real value.
  void save(const char* name) {
    for (auto& [n, v] : saved_) {
      if (n == name) return;
    }
    const char* v = std::getenv(name);
    // The text is copied because the pointer from getenv may stop being valid once the variable is
    // changed.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // An empty optional records that the variable was not set, so it is unset again and not left as
  // an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A configuration folder of the test's own; the process's folder points at it meanwhile.
struct ConfigFolder {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a constant.
  ConfigFolder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-cli-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    config::SetDir(path);
  }
  ~ConfigFolder() { fs::remove_all(path); }
  // Creates parent folders, so a name such as "bin/ssh" works, and replaces an existing file. The
  // stream is a temporary: it is flushed and closed when the statement ends, so the text is on
  // disk before the next step reads it.
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(path + "/" + name).parent_path());
    std::ofstream(path + "/" + name) << text;
  }
  std::string path;
};

// An error converts to true when it is set, so EXPECT_FALSE on a call here and below means that it
// succeeded. EXPECT is used because ASSERT needs a function that returns void.
std::unique_ptr<NorvakCli> NewInitialized(flags::ClientOptions opts = {}) {
  auto cli = NewNorvakCli();
  EXPECT_TRUE(cli.ok());
  EXPECT_FALSE((*cli)->Initialize(opts));
  return std::move(*cli);
}

TEST(NorvakCliTest, SwitchesFromTheEnvironment) {
  struct Case {
    const char* trust;
    bool on;
  };
  // Text that is not a boolean, such as "yes-please", turns content trust on, while an empty value
  // counts as unset.
  for (auto c : std::vector<Case>{{nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"1", true},
                                  {"yes-please", true}}) {
    SCOPED_TRACE(c.trust ? c.trust : "(unset)");
    // Made anew in each round, so one case's value is gone before the next begins. The switch is
    // already known after NewNorvakCli, without Initialize.
    Env env{{"NORVAK_CONTENT_TRUST", c.trust}};
    auto cli = NewNorvakCli();
    ASSERT_TRUE(cli.ok());
    EXPECT_EQ((*cli)->ContentTrustEnabled(), c.on);
  }

  ConfigFolder folder;
  // Serves two later checks: the hooks feature is what counts when the variables do not decide,
  // and the "builder" alias enables craftmill when its variable is unset.
  folder.Write("config.json", R"({"features": {"hooks": "true"}, "aliases": {"builder": "craftmill"}})");
  struct Hooks {
    const char *hooks, *hints;
    bool on;
  };
  // For hooks, unlike content trust, text that is not a boolean ("maybe") means off, even with
  // hints set to 1. With both variables unset, the feature in the file gives true.
  for (auto c : std::vector<Hooks>{{"", "1", true}, {"maybe", "1", false}, {"0", nullptr, false}, {nullptr, nullptr, true}}) {
    Env env{{"NORVAK_CLI_HOOKS", c.hooks}, {"NORVAK_CLI_HINTS", c.hints}};
    EXPECT_EQ(NewInitialized()->HooksEnabled(), c.on) << (c.hooks ? c.hooks : "-") << " " << (c.hints ? c.hints : "-");
  }

  Env env{{"NORVAK_CRAFTMILL", "sure"}};
  auto craftmill = NewInitialized()->CraftmillEnabled();
  ASSERT_FALSE(craftmill.ok());
  EXPECT_EQ(craftmill.error().Message(),
            "NORVAK_CRAFTMILL environment variable expects boolean value: strconv.ParseBool: parsing \"sure\": "
            "invalid syntax");
  // Shadows the setting above, which is still in scope; the latest one made is the one in force.
  Env off{{"NORVAK_CRAFTMILL", "0"}};
  EXPECT_FALSE(*NewInitialized()->CraftmillEnabled());
  Env unset{{"NORVAK_CRAFTMILL", nullptr}};
  EXPECT_TRUE(*NewInitialized()->CraftmillEnabled());  // the "builder" alias
}

// The order of precedence: the context option, then a host from the options or from NORVAK_HOST
// (either gives "default"), then NORVAK_CONTEXT, then the file's currentContext, and last
// "default". In the first row the host variable therefore beats "ctx"; in the fifth the option
// "flag" beats the host.
TEST(NorvakCliTest, ContextName) {
  ConfigFolder folder;
  struct Case {
    std::string flag;
    std::vector<std::string> hosts;
    const char *host, *context;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {}, "tcp://h:1", "ctx", "", "default"},
      {"", {}, nullptr, "ctx", "other", "ctx"},
      {"", {}, nullptr, nullptr, "other", "other"},
      {"", {}, nullptr, nullptr, "", "default"},
      {"flag", {}, "tcp://h:1", "ctx", "other", "flag"},
      {"", {"tcp://h:1"}, nullptr, "ctx", "other", "default"},
  };
  for (const auto& c : cases) {
    Env env{{"NORVAK_HOST", c.host}, {"NORVAK_CONTEXT", c.context}};
    // Rewritten in each round before the object reads it. An empty name writes "{}", so the key is
    // absent rather than present and empty.
    folder.Write("config.json", c.file.empty() ? "{}" : R"({"currentContext": ")" + c.file + R"("})");
    flags::ClientOptions opts;
    opts.Context = c.flag;
    opts.Hosts = c.hosts;
    EXPECT_EQ(NewInitialized(opts)->CurrentContext(), c.want) << c.flag << " " << (c.host ? c.host : "-");
  }

  // Calls Initialize directly, because the helper expects success and this combination must be
  // refused.
  auto cli = NewNorvakCli();
  flags::ClientOptions both;
  both.Hosts = {"tcp://h:1"};
  both.Context = "c";
  EXPECT_EQ((*cli)->Initialize(both).Message(), "conflicting options: cannot specify both --host and --context");
}

TEST(NorvakCliTest, AnObjectNeverInitialisedHasNoStore) {
  auto cli = NewNorvakCli();
  EXPECT_EQ((*cli)->NorvakEndpoint().Host, "");
  EXPECT_EQ((*cli)->ServerInfo().OSType, "");
  // EXPECT_EXIT runs the call in a child process, so ending the process does not stop the test
  // run, and matches the text written to standard error.
  EXPECT_EXIT((*cli)->Client(), ::testing::ExitedWithCode(1),
              "Failed to initialize: unable to resolve norvak endpoint: no context store initialized");
}

TEST(NorvakCliTest, AMissingCurrentContextFailsOnlyWhenTheEngineIsNeeded) {
  // An empty list still clears the fixed set of variables; otherwise a NORVAK_HOST or
  // NORVAK_CONTEXT from outside would override the file's name.
  Env env{};
  ConfigFolder folder;
  folder.Write("config.json", R"({"currentContext": "gone"})");
  auto cli = NewInitialized();
  EXPECT_EQ(cli->CurrentContext(), "gone");
  EXPECT_FALSE(cli->ServerInfo().HasExperimental);  // not resolved: all empty
  EXPECT_EXIT(cli->Client(), ::testing::ExitedWithCode(1),
              "Failed to initialize: unable to resolve norvak endpoint: context \"gone\": context not found");
}

TEST(NorvakCliTest, AnEngineThatDoesNotAnswerLeavesTheFactsEmpty) {
  ConfigFolder folder;
  // The path is not created, so dialling it fails.
  const std::string sock = folder.path + "/nobody.sock";
  Env env{{"NORVAK_HOST", ("unix://" + sock).c_str()}};
  auto cli = NewInitialized();
  // Must be set before the first accessor that needs the engine, because that call sends the ping
  // this limit applies to.
  cli->initTimeout = std::chrono::milliseconds(200);
  auto info = cli->ServerInfo();
  // True is what remains after a ping without an answer; the podman tests below rely on this and
  // take false as the sign of an answered ping.
  EXPECT_TRUE(info.HasExperimental);
  EXPECT_EQ(info.OSType, "");
  EXPECT_EQ(cli->CurrentVersion(), "1.48");
  EXPECT_TRUE(*cli->CraftmillEnabled());  // the system is empty, not "windows"
  EXPECT_EQ(cli->NorvakEndpoint().Host, "unix://" + sock);
}

// The first ping carries the configured headers, the environment's (which replace them) and
// the library's user agent; the engine's answer fills the facts.
TEST(NorvakCliTest, HeadersAndTheFirstPing) {
  ConfigFolder folder;
  folder.Write("config.json", R"({"HttpHeaders": {"X-From-File": "1"}})");
  // Gives the same reply to every request and keeps a record of them, which grows across both
  // blocks below.
  auto server = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest&) {
        return httpclient::httptest::Reply{
            200, {{"Api-Version", "1.41"}, {"Ostype", "windows"}, {"Builder-Version", "2"}}, "OK"};
      },
      {.unix_path = folder.path + "/engine.sock"});
  ASSERT_TRUE(server.ok());
  const std::string host = "unix://" + (*server)->Addr();
  {
    Env env{{"NORVAK_HOST", host.c_str()}};
    auto cli = NewInitialized();
    EXPECT_EQ(cli->ServerInfo().OSType, "windows");
    EXPECT_TRUE(*cli->CraftmillEnabled());
    EXPECT_EQ(cli->CurrentVersion(), "1.41");
    auto reqs = (*server)->Requests();
    // Three accessors have cost one request: the first use pings, and the others reuse what it
    // stored.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header.Get("X-From-File"), "1");
    EXPECT_EQ(reqs[0].Header.Get("User-Agent"), "Norvak-Client/unknown-version (windows)");
  }
  {
    // Only the first "=" splits a field, so x-foo gets "a=b". Quotes protect the comma in "c,d". A
    // field ending in "=" sends the header with an empty value, hence the check with Has below.
    Env env{{"NORVAK_HOST", host.c_str()}, {"NORVAK_CUSTOM_HEADERS", R"(x-foo=a=b,"x-quoted=c,d",x-empty=)"}};
    auto cli = NewInitialized();
    (void)cli->ServerInfo();
    auto reqs = (*server)->Requests();
    // The earlier block's request is still counted, so this object's ping is at index 1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Header.Get("X-Foo"), "a=b");
    EXPECT_EQ(reqs[1].Header.Get("X-Quoted"), "c,d");
    EXPECT_TRUE(reqs[1].Header.Has("X-Empty"));
    EXPECT_EQ(reqs[1].Header.Get("X-From-File"), "");  // the environment's map replaces the file's
  }
}

TEST(NorvakCliTest, CustomHeaderErrors) {
  struct Case {
    const char* value;
    std::string err;
  };
  const std::string prefix = "failed to set custom headers from NORVAK_CUSTOM_HEADERS environment variable: ";
  // The first two rows split into fields correctly but fail as pairs, and the message quotes the
  // field with its leading space. The last two, a stray quote and an unclosed one, already fail as
  // comma-separated text.
  const std::vector<Case> cases = {
      {"a=1, word", prefix + "missing \"=\" in key=value pair: ' word'"},
      {"=1", prefix + "value contains a key=value pair with an empty key: '=1'"},
      {"a=b\"c", "failed to parse custom headers from NORVAK_CUSTOM_HEADERS environment variable: value must be "
                 "formatted as comma-separated key=value pairs"},
      {"\"a=b", "failed to parse custom headers from NORVAK_CUSTOM_HEADERS environment variable: value must be "
                "formatted as comma-separated key=value pairs"},
  };
  for (const auto& c : cases) {
    Env env{{"NORVAK_CUSTOM_HEADERS", c.value}};
    // The variable is read and checked while the client is being made, so no engine is needed.
    auto client = engineclient::client::NewClientWithOpts({withCustomHeadersFromEnv()});
    ASSERT_FALSE(client.ok()) << c.value;
    EXPECT_EQ(client.error().Message(), c.err);
    EXPECT_TRUE(engineclient::errdefs::IsInvalidParameter(client.error()));
  }
}

TEST(NorvakCliTest, AStoredContextReachesPodman) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "podman is not installed";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  Env env{};
  ConfigFolder folder;
  auto cli = NewInitialized();
  ASSERT_FALSE(cli->ContextStore()->CreateOrUpdate(
      {.Name = "podman",
       .Metadata = std::make_shared<context::store::Typed<NorvakContext>>(),
       .Endpoints = {{context::norvak::NorvakEndpoint,
                      std::make_shared<context::store::Typed<context::norvak::EndpointMeta>>(
                          context::norvak::EndpointMeta{(*engine)->Host(), false})}}}));
  flags::ClientOptions opts;
  opts.Context = "podman";
  // A second object is needed because the context name is settled when an object is initialised;
  // it finds the entry through the shared configuration folder.
  auto again = NewInitialized(opts);
  EXPECT_FALSE(again->ServerInfo().HasExperimental);  // the ping was answered
  auto [ping, err] = again->Client()->Ping(base::Context::Background());
  EXPECT_FALSE(err) << err.Message();
}

TEST(NorvakCliTest, ResourceAttributesLoseThisLibrarysEntries) {
  struct Case {
    std::string in, out;
  };
  // The prefix counts only at the start of a key: "z=norvak.cli." has it in the value and stays,
  // as does "x", which has no "=".
  for (const auto& c : std::vector<Case>{{"norvak.cli.a=1,b=2", "b=2"},
                                        {"norvak.cli.a=1", ""},
                                        {"  ", ""},
                                        {"x,norvak.cli.y=2,z=norvak.cli.", "x,z=norvak.cli."}}) {
    EXPECT_EQ(filterResourceAttributes(c.in), c.out) << c.in;
  }
  Env env{{"OTEL_RESOURCE_ATTRIBUTES", "norvak.cli.a=1"}};
  ConfigFolder folder;
  NewInitialized();
  // No entry is left after filtering, so the variable is removed rather than set to an empty
  // string.
  EXPECT_EQ(std::getenv("OTEL_RESOURCE_ATTRIBUTES"), nullptr);
}

// A path that does not exist yet is accepted as long as its parent folder does; of what exists, a
// device is refused while a fifo passes.
TEST(NorvakCliTest, OutputPaths) {
  ConfigFolder folder;
  const std::string fifo = folder.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  folder.Write("file", "x");
  EXPECT_FALSE(ValidateOutputPath(fifo));
  EXPECT_FALSE(ValidateOutputPath(folder.path + "/file"));
  EXPECT_FALSE(ValidateOutputPath(folder.path + "/new"));
  EXPECT_FALSE(ValidateOutputPath(folder.path));
  EXPECT_EQ(ValidateOutputPath(folder.path + "/missing/out").Message(),
            "invalid output path: directory \"" + folder.path + "/missing\" does not exist");
  EXPECT_EQ(ValidateOutputPath("/dev/null").Message(),
            "invalid output path: \"/dev/null\" must be a directory or a regular file: got a device");
}

// An ssh context reaches podman's API service through Debian's sshd: the dial runs ssh, which
// logs in with the test's own key and runs the remote norvak's "system dial-stdio".
TEST(NorvakCliTest, AnSSHContextReachesTheEngineThroughSshd) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "podman is not installed";
  if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "openssh-server is not installed";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  Env env{};
  ConfigFolder folder;
  const std::string dir = folder.path;
  // "id" is the key the client logs in with and "host" is the server's own; the empty passphrase
  // keeps ssh-keygen and ssh from asking.
  for (const char* key : {"id", "host"}) {
    base::Command keygen("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key});
    ASSERT_FALSE(keygen.Run()) << "ssh-keygen";
  }
  const auto read = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  folder.Write("authorized_keys", read("id.pub"));
  // The "*" matches every host name, so strict host key checking accepts the made-up name used
  // below.
  folder.Write("known_hosts", "* " + read("host.pub"));
  // SetEnv puts the test's bin folder first on the remote search path, so the remote command finds
  // the norvak linked there.
  folder.Write("sshd_config", "HostKey " + dir + "/host\nAuthorizedKeysFile " + dir +
                                  "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                  "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                  "SetEnv PATH=" + dir + "/bin:/usr/bin:/bin\nPidFile none\nLogLevel ERROR\n");
  // The client reaches that sshd through its inetd mode: no port, nothing left listening.
  folder.Write("ssh_config", "Host *\n  ProxyCommand /usr/sbin/sshd -i -f " + dir + "/sshd_config\n  IdentityFile " +
                                 dir + "/id\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir +
                                 "/known_hosts\n  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n");
  fs::create_directories(dir + "/bin");
  fs::create_symlink(NORVAK_CLI_PATH, dir + "/bin/norvak");
  // Passes the test's own configuration to the real ssh, which is named by its full path; a bare
  // "ssh" would find this script again.
  folder.Write("bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + dir + "/ssh_config \"$@\"\n");
  ::chmod((dir + "/bin/ssh").c_str(), 0755);
  // sshd's privilege separation needs its folder; one made here goes again at the end, and so
  // does the search path that finds the test's ssh first.
  struct Restore {
    // create_directory returns true only when it made the folder, so one that already existed is
    // left alone.
    bool madeRunSshd = fs::create_directory("/run/sshd");
    std::string path = std::getenv("PATH");
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      if (madeRunSshd) fs::remove("/run/sshd");
    }
  } restore;
  ::setenv("PATH", (dir + "/bin:" + restore.path).c_str(), 1);

  auto cli = NewInitialized();
  const std::string user = ::getpwuid(::getuid())->pw_name;
  ASSERT_FALSE(cli->ContextStore()->CreateOrUpdate(
      {.Name = "remote",
       .Metadata = std::make_shared<context::store::Typed<NorvakContext>>(),
       .Endpoints = {{context::norvak::NorvakEndpoint,
                      std::make_shared<context::store::Typed<context::norvak::EndpointMeta>>(
                          context::norvak::EndpointMeta{"ssh://" + user + "@remote.example:2222" + (*engine)->Socket(),
                                                        false})}}}));
  flags::ClientOptions opts;
  opts.Context = "remote";
  auto remote = NewInitialized(opts);
  // The first ping has to wait for a complete ssh login and the remote command, which can take
  // longer than the default of 2 s.
  remote->initTimeout = std::chrono::seconds(30);
  EXPECT_FALSE(remote->ServerInfo().HasExperimental);  // the ping was answered
  auto [ping, err] = remote->Client()->Ping(base::Context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(ping.APIVersion.empty());
}

}  // namespace
}  // namespace norvak::cli::command

namespace norvak::cli::command {
namespace {

// Content trust keeps its files in the configuration folder and asks for a key's passphrase
// on the object's own input.
TEST(NorvakCliTest, ContentTrustLivesInTheConfigurationFolderAndAsksOnTheObjectsInput) {
  // These names are not in the fixed set, so they are unset here; a passphrase in the environment
  // could answer in place of the prompt.
  Env env({{"NORVAK_CONTENT_TRUST_SERVER", nullptr},
           {"NORVAK_CONTENT_TRUST_ROOT_PASSPHRASE", nullptr},
           {"NORVAK_CONTENT_TRUST_REPOSITORY_PASSPHRASE", nullptr}});
  ConfigFolder folder;
  auto cli = NewNorvakCli({WithStandardStreams()});
  ASSERT_TRUE(cli.ok()) << cli.error().Message();
  int in[2];
  // Close-on-exec keeps both ends of the pipe out of any program started meanwhile.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  (*cli)->SetIn(streams::NewIn(in[0]));
  norvak::registry::service::RepositoryInfo repo;
  repo.Name = *engineclient::reference::ParseNormalizedNamed("127.0.0.1:1/team/app");
  repo.Index.Name = "127.0.0.1:1";  // nothing listens: the repository is made without challenges
  repo.Index.Secure = true;
  auto r = (*cli)->NotaryClient(repo, {}, {"pull"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->TrustDir, folder.path + "/trust");
  EXPECT_EQ(r->BaseURL, "https://127.0.0.1:1");
  // Written before the question is asked, because the retriever reads on this same thread and
  // would otherwise wait forever. The six bytes are "typed" and the newline that ends the answer,
  // which is not part of the passphrase.
  ASSERT_EQ(::write(in[1], "typed\n", 6), 6);
  auto pass = r->Retriever("0123456789", "root", false, 1);
  ::close(in[1]);
  ASSERT_TRUE(pass.ok()) << pass.error().Message();
  EXPECT_EQ(pass->Text, "typed");
}

}  // namespace
}  // namespace norvak::cli::command
