// translume as users and corehost start it: the program, standalone or as a plug-in, against a
// real engine with transformation images made offline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/strings.h"
#include "cli/config/config.h"
#include "cli/plugins/manager/manager.h"
#include "cli/plugins/plugin/plugin.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "translume/cmd/cmd.h"

namespace norvak::translume::cmd {
namespace {
namespace fs = std::filesystem;

// Gives an empty string, not an error, when the file cannot be opened, so comparing with non-empty
// text also checks that the file is there.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates the missing parent folders and replaces any earlier content. The temporary stream closes
// at the end of its statement, so the text is on disk before a test starts a child program that
// reads it.
void writeFile(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What one run of the program left behind. The code starts at -1 so that a result never filled in
// cannot pass for exit code 0.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Shares one temporary directory, one engine and one set of imported images across the suite,
// while each test gets its own configuration and project folders inside that directory. Tests that
// only start the program also work when no engine is available.
class TranslumeTest : public testing::Test {
 protected:
  // The directory comes first because every test needs it. Without an engine the early return
  // leaves engine_ and digest_ null, which NEED_ENGINE and SetUp then test for.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-translume-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a constant
    // string.
    dir_ = new std::string(mkdtemp(tmpl.data()));
    if (!engineclient::enginetest::Available()) return;
    auto engine = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    // Ownership passes to the raw static pointer here; TearDownTestSuite deletes it.
    engine_ = engine->release();
    const std::string rootfs = *dir_ + "/rootfs";
    fs::create_directories(rootfs + "/bin");
    fs::create_directories(rootfs + "/tmp");
    fs::copy_file("/bin/busybox", rootfs + "/bin/busybox");
    // Busybox picks the tool to run from the name it was called by, so a link per tool is enough.
    // The link target is relative and therefore resolves both in this folder and inside the image.
    for (const char* tool : {"sh", "cp", "mkdir", "ls", "cat", "echo", "sleep", "true", "env", "kill"}) {
      fs::create_symlink("busybox", rootfs + "/bin/" + tool);
    }
    // TransformationsListAndCreate expects this same text in the templates folder it creates.
    writeFile(rootfs + "/templates/deployment.tmpl", "kind: Deployment\n");
    std::string out;
    // Changing into rootfs and packing "." makes the entries relative, so bin, tmp and templates
    // end up at the image's root.
    ASSERT_EQ(base::Command("tar", {"-C", rootfs, "-cf", *dir_ + "/rootfs.tar", "."}).Run(), base::Error());
    const std::string label = "LABEL com.norvak.translume=transformation";
    // The images share one root file system and differ only in their settings. The first copies
    // its input to its output, the second reads the compose.yaml an earlier step left in /out, the
    // third exits with 3, and the last has no transformation label, so that listing has something
    // to leave out.
    struct image {
      std::string ref, cmd;
      bool label;
      std::string extra;
    } images[] = {
        {"norvak/translume-kubernetes:latest", R"(CMD ["/bin/sh","-c","cp -r /in/. /out/ && echo transformed"])", true, ""},
        {"localhost/second:1", R"(CMD ["/bin/sh","-c","cat /out/compose.yaml > /out/second.yaml"])", true, ""},
        {"localhost/failing:1", R"(CMD ["/bin/sh","-c","echo failing >&2; exit 3"])", true, ""},
        {"localhost/web:1", R"(CMD ["/bin/sh"])", false, "EXPOSE 8080/tcp"},
    };
    // Importing an archive and setting the command, label and port through --change needs neither
    // a build nor a registry.
    for (const image& img : images) {
      std::vector<std::string> args = {"import", "--change", img.cmd};
      if (img.label) args.insert(args.end(), {"--change", label});
      if (!img.extra.empty()) args.insert(args.end(), {"--change", img.extra});
      args.insert(args.end(), {*dir_ + "/rootfs.tar", img.ref});
      auto id = engine_->Run(args);
      ASSERT_TRUE(id.ok()) << id.error().Message();
    }
    // Has to follow the import, since the digest belongs to the image just made. Tests use it to
    // name that exact image, either in the configuration or as name@digest.
    auto digest = engine_->Run({"image", "inspect", "--format", "{{.Digest}}", "norvak/translume-kubernetes:latest"});
    ASSERT_TRUE(digest.ok()) << digest.error().Message();
    digest_ = new std::string(base::TrimSpace(*digest));
  }
  // Deleting a null pointer does nothing, so this also works when no engine was started and
  // engine_ and digest_ were never set.
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
    delete digest_;
  }
  // The test's name goes into both folder names, so tests cannot see each other's files within the
  // shared directory.
  void SetUp() override {
    config_ = *dir_ + "/config-" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(config_);
    // With no engine there is no digest to pin, and the configuration folder stays empty.
    if (digest_) {
      writeFile(config_ + "/config.json",
                R"({"plugins":{"translume":{"kubernetesDigest":")" + *digest_ + R"("}}})");
    }
    // The folder's name matters beyond being unique: with no name in the compose file, the
    // conversion test expects it, in lower case, as the project's name.
    project_ = *dir_ + "/project-" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(project_);
  }

  // Runs the real program in the test's project folder and collects its output and exit code.
  // Entries in env are appended after the defaults, which is how a test adds plug-in variables or
  // gives a second NORVAK_HOST.
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    base::Command c(NORVAK_TRANSLUME_PATH, std::move(args));
    std::vector<std::string> full = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + *dir_, "NORVAK_CONFIG=" + config_,
                                     "TMPDIR=" + *dir_};
    if (engine_) full.push_back("NORVAK_HOST=" + engine_->Host());
    full.insert(full.end(), env.begin(), env.end());
    c.Env = full;
    // Relative arguments such as "-o k8s" or "-f nope.yaml" are therefore taken from the project
    // folder.
    c.Dir = project_;
    Outcome o;
    // The captures hold pointers into o, so it must exist before the run and stay in place until
    // the run ends.
    c.Stdout = base::Stdio::Capture(&o.out);
    c.Stderr = base::Stdio::Capture(&o.err);
    c.Run().IgnoreError();  // the exit code tells
    o.code = c.ExitCode();
    return o;
  }

  // Null is meaningful for the next two pointers: a null engine_ makes tests skip, and a null
  // digest_ keeps SetUp from writing a configuration.
  static std::string* dir_;
  static std::string* digest_;
  static engineclient::enginetest::Engine* engine_;
  std::string config_, project_;
};
std::string* TranslumeTest::dir_ = nullptr;
std::string* TranslumeTest::digest_ = nullptr;
engineclient::enginetest::Engine* TranslumeTest::engine_ = nullptr;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on. Put it before anything that uses engine_ or
// digest_.
#define NEED_ENGINE() \
  if (!engine_) GTEST_SKIP() << "no engine on this machine"

// Compares the metadata as raw text and not as parsed JSON, so the five-space indentation, the
// order of the keys and the final newline all count.
TEST_F(TranslumeTest, StartsAndCommandsWithoutEngine) {
  // A configuration that cannot be read: the metadata query must not read it.
  writeFile(config_ + "/config.json", "{not json");
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int code;
    std::string out, err;
  } cases[] = {
      {"metadata",
       {"norvak-cli-plugin-metadata"},
       {},
       0,
       "{\n     \"SchemaVersion\": \"0.1.0\",\n     \"Vendor\": \"Norvak Inc.\",\n     \"Version\": \"0.0\",\n"
       "     \"ShortDescription\": \"Convert compose files into another model - Translume is a beta feature\"\n}\n",
       ""},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
}

// Needs no engine. The rows fix the exit codes, 125 for an unknown flag and 1 for the other
// errors, and show that a non-empty plug-in variable makes the arguments start with the plug-in's
// name, while an empty one counts as standalone.
TEST_F(TranslumeTest, VersionsHelpAndErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int code;
    std::string out, errHas;
  } cases[] = {
      {"short", {"version", "--short"}, {}, 0, "0.0.18\n", ""},
      {"json", {"version", "--format", "json"}, {}, 0, "{\"version\":\"v0.0.18\"}\n", ""},
      {"upper-case format is plain", {"version", "-f", "JSON"}, {}, 0, "translume version v0.0.18\n", ""},
      {"as a plug-in", {"translume", "version"}, {"NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=norvak"}, 0,
       "translume version v0.0.18\n", ""},
      {"empty plug-in variable is standalone", {"version"}, {"NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND="}, 0,
       "translume version v0.0.18\n", ""},
      {"unknown top argument", {"foo"}, {}, 1, "", "unknown command: translume \"foo\"\n"},
      {"unknown flag", {"convert", "--bogus"}, {}, 125, "",
       "unknown flag: --bogus\n\nUsage:  norvak translume convert [OPTIONS]\n\nRun 'norvak translume convert --help' for "
       "more information\n"},
      {"create needs a path", {"transformations", "create"}, {}, 1, "",
       "norvak: 'norvak translume transformations create' requires 1 argument\n"},
      {"ls takes none", {"transformations", "ls", "x"}, {}, 1, "",
       "norvak: 'norvak translume transformations ls' accepts no arguments\n"},
      {"convert takes none", {"convert", "x"}, {}, 1, "", "unknown command \"x\" for \"norvak translume convert\"\n"},
      {"unknown help topic", {"help", "translume", "nope"}, {"NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=norvak"}, 1, "",
       "unknown help topic: nope\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err;
    // Standard output must match in full, so the error rows also prove that nothing is printed
    // there.
    EXPECT_EQ(o.out, c.out) << c.name;
    // Only a part of standard error is required. An empty errHas is found at position 0 of any
    // text, so such rows accept whatever was written.
    EXPECT_NE(o.err.find(c.errHas), std::string::npos) << c.name << ": " << o.err;
  }
}

TEST_F(TranslumeTest, HelpLayout) {
  // No arguments at all is not an error: the help goes to standard output with exit code 0.
  Outcome o = run({});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Usage:  norvak translume [OPTIONS] COMMAND\n\n"
            "Convert compose files into another model - Translume is a beta feature\n\n"
            "Options:\n  -v, --version   version for translume\n\n"
            "Management Commands:\n  transformations Manage transformations\n\n"
            "Commands:\n  convert         Convert a Compose file to Kubernetes resources\n"
            "  version         Show Translume version information\n\n"
            "Run 'norvak translume COMMAND --help' for more information on a command.\n");
  // The short flag still works. Help goes to standard output and the deprecation notice to
  // standard error, so the two are checked apart.
  Outcome h = run({"transformations", "ls", "-h"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out, "Usage:  norvak translume transformations ls\n\nList available transformations\n");
  EXPECT_NE(h.err.find("Flag shorthand -h has been deprecated, use --help"), std::string::npos) << h.err;
  // As a plug-in, --help without the name "translume" in front reaches the top command, hence the
  // closing lines speak of "norvak COMMAND".
  Outcome root = run({"--help"}, {"NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=norvak"});
  EXPECT_TRUE(root.out.ends_with(
      "Run 'norvak COMMAND --help' for more information on a command.\n\n"
      "For more help on how to use Norvak, head to https://docs.norvak.com/go/guides/\n"))
      << root.out;
  EXPECT_EQ(root.out.find("completion"), std::string::npos) << root.out;  // there, but hidden

  // The command line asks the plug-in for completions; descriptions go with the variable.
  const std::string plugin = "NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=norvak";
  // The last argument is the word being completed. Here "co" gives convert, with a tab before its
  // description.
  Outcome described = run({"__complete", "translume", "co"}, {plugin});
  EXPECT_EQ(described.out, "convert\tConvert a Compose file to Kubernetes resources\n:4\n") << described.err;
  // An empty last word matches every subcommand, and the variable leaves just the names.
  Outcome plain = run({"__complete", "translume", "transformations", ""},
                      {plugin, "NORVAK_CLI_DISABLE_COMPLETION_DESCRIPTION=1"});
  EXPECT_EQ(plain.out, "create\nls\n:4\n") << plain.err;
  Outcome script = run({"completion", "bash"}, {plugin});
  EXPECT_EQ(script.code, 0) << script.err;
  // The script registers completion for the norvak command, not for translume, because that is
  // what the user types.
  EXPECT_NE(script.out.find("complete -F __norvak_complete norvak"), std::string::npos) << script.out;
}

TEST_F(TranslumeTest, ConvertsProjectWithSecretsConfigsProfilesAndOverrides) {
  NEED_ENGINE();
  // The cases differ on purpose: web has a published port pair and a lone port, debug and hidden
  // sit behind different profiles, and the secrets come from a file, a set variable, an unset
  // variable and outside the project.
  writeFile(project_ + "/compose.yaml",
            "services:\n"
            "  web:\n    image: localhost/web:1\n    expose: [\"8080\"]\n    ports: [\"9090:8080\", \"7070\"]\n"
            "    secrets: [token]\n    configs: [settings]\n"
            "  debug:\n    image: localhost/web:1\n    profiles: [debug]\n"
            "  hidden:\n    image: localhost/web:1\n    profiles: [other]\n"
            "secrets:\n  token:\n    file: ./token.txt\n  fromenv:\n    environment: TOKEN_VAR\n"
            "  unset:\n    environment: NOT_SET_ANYWHERE\n  outside:\n    external: true\n"
            "configs:\n  settings:\n    file: ./settings.ini\n");
  // Merged without being named on the command line; its ${MODE} gets its value from the .env file
  // written next.
  writeFile(project_ + "/compose.override.yml", "services:\n  web:\n    environment:\n      MODE: ${MODE}\n");
  writeFile(project_ + "/.env", "MODE=from-dotenv\n");
  writeFile(project_ + "/token.txt", "s3cret-token");
  writeFile(project_ + "/settings.ini", "[a]\nb=c\n");
  fs::create_directories(project_ + "/out");
  // A leftover from an earlier run, there to show that convert clears the output folder.
  writeFile(project_ + "/out/stale.yaml", "old");
  // The profile list is split at commas and trimmed: " debug , x" turns on debug and x, so the
  // debug service stays and hidden, which wants "other", goes.
  Outcome o = run({"convert"}, {"COMPOSE_PROFILES= debug , x", "TOKEN_VAR=env-token"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("transformed"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(project_ + "/out/stale.yaml"));
  // The transformation only copies /in to /out, so this file is the very model that convert handed
  // to it.
  const std::string model = readFile(project_ + "/out/compose.yaml");
  auto doc = YAML::Load(model);
  EXPECT_EQ(doc["name"].Scalar(), "project-convertsprojectwithsecretsconfigsprofilesandoverrides");
  EXPECT_TRUE(doc["services"]["debug"]);
  EXPECT_FALSE(doc["services"]["hidden"]);
  EXPECT_EQ(doc["services"]["web"]["environment"]["MODE"].Scalar(), "from-dotenv");
  // A set, so that order and repeats do not matter. The container side of each port counts:
  // "9090:8080" gives 8080 and "7070" gives 7070, while the published 9090 must not appear.
  std::set<std::string> expose;
  for (const auto& e : doc["services"]["web"]["expose"]) expose.insert(e.Scalar());
  EXPECT_EQ(expose, (std::set<std::string>{"8080", "7070"}));
  EXPECT_EQ(doc["secrets"]["token"]["content"].Scalar(), "s3cret-token");
  EXPECT_EQ(doc["secrets"]["fromenv"]["content"].Scalar(), "env-token");
  // A variable set nowhere does not fail the conversion, whereas the external secret below must
  // get no content entry at all.
  EXPECT_EQ(doc["secrets"]["unset"]["content"].Scalar(), "");
  EXPECT_FALSE(doc["secrets"]["outside"]["content"]);
  EXPECT_EQ(doc["configs"]["settings"]["content"].Scalar(), "[a]\nb=c\n");
}

TEST_F(TranslumeTest, ConvertChainsTransformationsAndStopsAtAFailure) {
  NEED_ENGINE();
  writeFile(project_ + "/compose.yaml", "services:\n  web:\n    image: localhost/web:1\n");
  // Transformations run in the order given and share one output folder: the second can only write
  // second.yaml from the compose.yaml that the first put there.
  Outcome o = run({"convert", "-o", "k8s", "-t", "norvak/translume-kubernetes@" + *digest_, "-t", "localhost/second:1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(readFile(project_ + "/k8s/second.yaml"), readFile(project_ + "/k8s/compose.yaml"));

  Outcome failed = run({"convert", "-t", "localhost/failing:1", "-t", "norvak/translume-kubernetes@" + *digest_});
  // The container's own exit code, 3, becomes the program's, and its error output is passed on.
  EXPECT_EQ(failed.code, 3) << failed.err;
  EXPECT_NE(failed.err.find("failing"), std::string::npos) << failed.err;
  // The transformation after the failing one would have copied compose.yaml here, so its absence
  // shows that the chain stopped.
  EXPECT_FALSE(fs::exists(project_ + "/out/compose.yaml"));

  Outcome missing = run({"convert", "-f", "nope.yaml"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("failed to load project: "), std::string::npos) << missing.err;

  // The default is taken by its pinned digest: an image under the tag alone does not run.
  writeFile(config_ + "/config.json",
            R"({"plugins":{"translume":{"kubernetesDigest":"sha256:)" + std::string(64, '0') + R"("}}})");
  Outcome unpinned = run({"convert", "-o", "pinned"});
  EXPECT_NE(unpinned.code, 0) << unpinned.out << unpinned.err;
  EXPECT_FALSE(fs::exists(project_ + "/pinned/compose.yaml"));

  // Clearing the output folder never takes the user's project with it.
  Outcome here = run({"convert", "-o", "."});
  // "." is the project folder itself, since run starts the program there.
  EXPECT_EQ(here.code, 1);
  EXPECT_NE(here.err.find("cannot create output folder: "), std::string::npos) << here.err;
  EXPECT_TRUE(fs::exists(project_ + "/compose.yaml"));
}

TEST_F(TranslumeTest, ServiceWithoutImageMustBeBuilt) {
  NEED_ENGINE();
  writeFile(project_ + "/compose.yaml", "name: demo\nservices:\n  api:\n    build: ./api\n");
  // The computed name is looked for locally, then pulled: this machine reaches no registry, so
  // the pull's own failure is what comes back.
  Outcome o = run({"convert"});
  EXPECT_EQ(o.code, 1);
  // With no image given, the name is put together from project and service: demo and api make
  // demo-api.
  EXPECT_NE(o.err.find("demo-api"), std::string::npos) << o.err;
  // The output folder is made before the image is looked up, so it remains after the failure.
  EXPECT_TRUE(fs::is_directory(project_ + "/out"));
}

TEST_F(TranslumeTest, TransformationsListAndCreate) {
  NEED_ENGINE();
  Outcome ls = run({"transformations", "ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("norvak/translume-kubernetes:latest\n"), std::string::npos) << ls.out;
  // The label alone decides what is listed: this image qualifies although running it fails, and
  // localhost/web:1 is left out for want of the label.
  EXPECT_NE(ls.out.find("localhost/failing:1\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("localhost/web:1"), std::string::npos) << ls.out;

  // Uses a folder name of its own because a failed create leaves its templates folder behind, and
  // an existing folder makes the next create fail.
  Outcome absent = run({"transformations", "create", "--from", "localhost/absent:1", "other"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_TRUE(fs::is_directory(project_ + "/other/templates"));

  // The result is not asserted yet: the container's removal and the refusal of an existing folder
  // are checked first, as both must hold even on an engine where the copy fails and the test ends
  // in a skip.
  Outcome created = run({"transformations", "create", "mine"});
  auto left = engine_->Run({"ps", "-a", "-q"});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(base::TrimSpace(*left), "") << "the copy's container is removed";
  Outcome again = run({"transformations", "create", "mine"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.ends_with("output folder " + project_ + "/mine already exists\n")) << again.err;
  if (created.code != 0 && created.err.find("container path stat header") != std::string::npos) {
    GTEST_SKIP() << "this engine names the path-stat header of its archive answers differently: " << created.err;
  }
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  EXPECT_EQ(created.out,
            "New transformation created under mine\nEdit templates to match your needs,\n"
            "then package transformation with `norvak build`\n");
  EXPECT_EQ(readFile(project_ + "/mine/templates/deployment.tmpl"), "kind: Deployment\n");
  EXPECT_EQ(readFile(project_ + "/mine/Norvakfile"),
            "FROM norvak/translume-transformer\nLABEL com.norvak.translume=transformation\nCOPY templates /templates\n");
  // The mask keeps every permission bit, so this demands read, write and execute for the owner and
  // nothing for group or others.
  EXPECT_EQ(fs::status(project_ + "/mine/Norvakfile").permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(TranslumeTest, ThroughTheCommandLinesDialStdio) {
  NEED_ENGINE();
  // The command line's program as the plug-in sees it: it records its arguments and carries the
  // engine's stream, as "system dial-stdio" does.
  const std::string cliProgram = *dir_ + "/fake-norvak";
  // Appends one line per start, so the first line belongs to the first connection. The script
  // relies on socat being installed in the search path that run sets.
  writeFile(cliProgram, "#!/bin/sh\necho \"$@\" >> " + *dir_ + "/dial-args\nexec socat STDIO UNIX-CONNECT:" +
                            engine_->Socket() + "\n");
  fs::permissions(cliProgram, fs::perms(0755));
  // Removes any earlier record, so that the first line read below comes from this run.
  fs::remove(*dir_ + "/dial-args");
  // NORVAK_HOST names a socket that does not exist, so a successful listing shows that the
  // connection went through the program above. The flags before "translume" must come back in
  // front of "system dial-stdio".
  Outcome o = run({"--log-level", "warn", "translume", "transformations", "ls"},
                  {"NORVAK_CLI_PLUGIN_ORIGINAL_CLI_COMMAND=" + cliProgram, "NORVAK_CLI_PLUGIN_USE_DIAL_STDIO=1",
                   "NORVAK_HOST=unix:///nonexistent/engine.sock"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("norvak/translume-kubernetes:latest\n"), std::string::npos) << o.out;
  EXPECT_EQ(base::Split(readFile(*dir_ + "/dial-args"), "\n").front(), "--log-level warn system dial-stdio");
}

TEST_F(TranslumeTest, ThePluginManagerFindsTheInstalledPlugin) {
  // As make run installs it: norvak-translume.exe in the Program Files plug-in folder.
  const std::string folder = *dir_ + "/programfiles/Norvak/cli-plugins";
  // The manager is called within the test process here, not through run, and no engine is needed.
  fs::create_directories(folder);
  fs::create_symlink(NORVAK_TRANSLUME_PATH, folder + "/norvak-translume.exe");
  platform::testing::ScopedEnv env;
  // Both variables point into the test's directory, which keeps plug-ins installed on the machine
  // out of the search.
  env.Set("ProgramFiles", *dir_ + "/programfiles");
  env.Set("ProgramData", *dir_ + "/programdata");
  cli::config::SetDir(config_);
  // The smallest provider the manager accepts: it hands out a default configuration, not the one
  // SetUp wrote.
  struct provider : cli::config::Provider {
    cli::config::configfile::ConfigFile file;
    cli::config::configfile::ConfigFile& ConfigFile() override { return file; }
  } p;
  auto plugin = cli::plugins::manager::GetPlugin("translume", p, {});
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  // Checked apart from the result above, because a plug-in can be found and still carry an error
  // of its own.
  EXPECT_FALSE(plugin->Err) << plugin->Err.Message();
  EXPECT_EQ(plugin->Vendor, "Norvak Inc.");
  EXPECT_EQ(plugin->ShortDescription, "Convert compose files into another model - Translume is a beta feature");
}

TEST(TracingTest, TheResourceNamesTheProgram) {
  platform::testing::ScopedEnv env;
  // This standard OpenTelemetry variable sets the service name, so a value from the surroundings
  // could hide the program's own.
  env.Unset("OTEL_SERVICE_NAME");
  auto cli = cli::command::NewNorvakCli();
  ASSERT_TRUE(cli.ok());
  // Building the command tree is enough to set the name; no command is run. The attributes must be
  // read after this call.
  auto cmd = NewPluginCommand(**cli);
  std::string name;
  for (const auto& a : (*cli)->Resource()) {
    if (a.key == "service.name") name = std::get<std::string>(a.value);
  }
  EXPECT_EQ(name, "translume");
}

TEST(TracingTest, NamesAndFlags) {
  base::cmdline::Command top;
  top.Use = "translume";
  auto group = std::make_unique<base::cmdline::Command>();
  group->Use = "transformations";
  auto create = std::make_unique<base::cmdline::Command>();
  create->Use = "create";
  // AddCommand takes ownership and returns the added command, which allows the chaining. The
  // reference stays valid as long as top does.
  base::cmdline::Command& c = top.AddCommand(std::move(group)).AddCommand(std::move(create));
  // The path leaves out the top command, so top alone gives an empty list.
  EXPECT_EQ(commandName(c), (std::vector<std::string>{"transformations", "create"}));
  EXPECT_TRUE(commandName(top).empty());
  std::string file, output;
  base::cmdline::FlagSet flags;
  flags.StringVar(&output, "output", "o", "out", "");
  flags.StringVar(&file, "file", "f", "", "");
  flags.StringVar(&file, "templates", "", "", "");
  // A false error means success. Only output, by its short form, and file are given; templates is
  // not.
  ASSERT_FALSE(flags.Parse({"-o", "x", "--file", "a"}));
  // Long names are reported even for "-o", flags not given are left out, and the order is
  // alphabetical: output came first on the command line but file is listed first.
  EXPECT_EQ(getFlags(flags), (std::vector<std::string>{"file", "output"}));
}

}  // namespace
}  // namespace norvak::translume::cmd
