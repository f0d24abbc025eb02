// The engine, image-analysis and Kubernetes tools through the dispatch against their peers: the
// engine's command-line program (the product's stand-in, which leaves most commands to podman's
// remote client) on podman's engine service, and the installed kubectl on the Kubernetes API
// stand-in whose pods are containers of the same engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "askmate/builtin/builtin.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "standins/kubenode/kubenode_testing.h"
#include "standins/launchrecord/launchrecord.h"

namespace norvak::askmate::builtin {
namespace {

using mcp::Any;
namespace fs = std::filesystem;

struct Case {
  std::string tool;
  Arguments args;
  bool isError;
  std::string start;     // the text begins with it
  std::string contains;  // and holds it (when not empty)
};

class PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = standins::kubenode::testing::SuiteEngine();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = e->release();
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    if (!engine) GTEST_SKIP() << "no kubectl or no engine service here";
    fs::create_directories(home.Join("bin"));
    fs::create_symlink(NORVAK_CLI_PATH, home.Join("bin/norvak"));
    fs::create_symlink(standins::kubenode::testing::kKubectl, home.Join("bin/kubectl"));
    env.Set("PATH", home.Join("bin") + ":/usr/bin:/bin");
    env.Set("HOME", home.path());
    env.Set("NORVAK_CONFIG", home.Join("config"));
    env.Set("NORVAK_HOST", engine->Host());
    env.Set("NORVAK_STANDIN_RECORDS", home.Join("records"));
    fs::create_directories(home.Join("records"));
  }

  void runCases(const std::vector<Case>& cases, const base::Context& ctx = base::Context::Background()) {
    for (const auto& c : cases) {
      auto r = RunTool(ctx, c.tool, c.args, root.path());
      ASSERT_TRUE(r.has_value()) << c.tool;
      const std::string text = r->Content.at(0).at("text");
      EXPECT_EQ(r->IsError, c.isError) << c.tool << " " << Any(c.args).dump() << ": " << text;
      EXPECT_TRUE(text.starts_with(c.start)) << c.tool << " " << Any(c.args).dump() << ": " << text;
      EXPECT_TRUE(base::Contains(text, c.contains)) << c.tool << " " << Any(c.args).dump() << ": " << text;
    }
  }

  // The argument vectors the engine's program was started with, after its name.
  std::vector<std::vector<std::string>> launches() {
    std::vector<std::vector<std::string>> out;
    for (auto& l : standins::launchrecord::Read(home.Join("records/norvak.jsonl"))) {
      out.emplace_back(l.Argv.begin() + 1, l.Argv.end());
    }
    return out;
  }

  static engineclient::enginetest::Engine* engine;
  platform::testing::TempDir home, root;
  platform::testing::ScopedEnv env;
};
engineclient::enginetest::Engine* PeersTest::engine = nullptr;

TEST_F(PeersTest, EngineToolsRunTheEnginesProgram) {
  std::ofstream(root.Join("Containerfile")) << "FROM localhost/busybox:latest\nCOPY note.txt /note.txt\n";
  std::ofstream(root.Join("note.txt")) << "built\n";
  runCases({
      {"list_images", {}, false, "[", "localhost/busybox"},
      {"pull_image", {{"image_name", 7}}, true, "missing argument: image_name", ""},
      {"pull_image", {{"image_name", "Not A Reference"}}, true, "Failed to pull image with error exit status 1 and output ", ""},
      {"tag_image", {{"source_image_name", "localhost/busybox:latest"}}, true, "missing argument: target_image_name", ""},
      {"tag_image", {{"source_image_name", "localhost/busybox:latest"}, {"target_image_name", "localhost/tagged:1"}},
       false, "Image has been tagged successfully from localhost/busybox:latest to localhost/tagged:1.Output of the command is: ", ""},
      {"run_container",
       {{"args", Any::array({"-d", "--name", "askmate-web", "--stop-signal", "KILL", 5, "localhost/busybox:latest", "sh",
                             "-c", "echo hello from web; exec sleep 600"})}},
       false, "", ""},
      {"run_container", {{"args", Any::array({"--pull=never", "localhost/absent:1"})}}, true,
       "Failed to execute norvak run command: exit status ", "localhost/absent:1"},
      {"list_containers", {}, false, "[", "askmate-web"},
      {"fetch_container_logs", {{"container_id", "askmate-web"}}, false, "hello from web", ""},
      {"fetch_container_logs", {}, true, "missing argument: container_id", ""},
      {"inspect", {{"id", "askmate-web"}}, false, "[", "askmate-web"},
      {"inspect", {{"id", "askmate-absent"}}, true, "Failed to execute norvak inspect command: exit status ", "askmate-absent"},
      {"stop_container", {{"container_id", "askmate-web"}}, false, "askmate-web", ""},
      // Elements that are not strings are left out; an empty list leaves the program's complaint.
      {"remove_containers", {{"containers", Any::array({"askmate-web", true})}}, false, "askmate-web", ""},
      {"remove_containers", {{"containers", Any::array()}}, true, "Failed to execute norvak rm command: exit status ", ""},
      {"remove_containers", {{"containers", "askmate-web"}}, true, "missing argument: containers", ""},
      {"create_volume", {{"volume_name", "askmate-data"}}, false, "askmate-data", ""},
      {"create_volume", {}, true, "missing argument: volume_name", ""},
      {"list_volumes", {}, false, "[", "askmate-data"},
      {"remove_volume", {{"volume_name", "askmate-data"}}, false, "askmate-data", ""},
      {"build_image", {{"image_name", "localhost/built:1"}, {"flags", Any::array({"--pull=never", "--quiet"})}}, false, "", ""},
      {"build_image", {}, true, "missing argument: image_name", ""},
      {"remove_images", {{"images", Any::array({"localhost/built:1", "localhost/tagged:1"})}}, false, "", "localhost/built:1"},
      {"remove_images", {{"images", Any::array({"localhost/absent:1"})}}, true, "Failed to remove image with error exit status ", ""},
      {"push_image", {{"image_name", "127.0.0.1:1/none:1"}}, true, "Failed to push image with error exit status ", ""},
      // Called by name although this platform does not list them: the engine has no models.
      {"list_models", {}, true, "Failed to execute norvak model list command: exit status ", "model"},
      {"run_model", {{"model_name", "m"}}, true, "missing argument: prompt", ""},
  });
  const auto argv = launches();
  auto ran = [&](const std::vector<std::string>& want) { return std::find(argv.begin(), argv.end(), want) != argv.end(); };
  // The build's context is the project, its flags after it; the program never ran for a call
  // refused before it.
  EXPECT_TRUE(ran({"build", "-t", "localhost/built:1", root.path(), "--pull=never", "--quiet"}));
  EXPECT_TRUE(ran({"rm", "askmate-web"}));
  EXPECT_TRUE(ran({"ps", "--format", "json"}));
  for (const char* refused : {"pull", "tag", "logs", "volume", "build"}) {
    EXPECT_EQ(std::count_if(argv.begin(), argv.end(), [&](auto& a) { return a.at(0) == refused && a.size() == 1; }), 0)
        << refused << " ran for a call refused before it";
  }

  // Without the program on the search path the failure says it could not be started.
  env.Set("PATH", "/nonexistent");
  auto r = RunTool(base::Context::Background(), "list_volumes", {}, root.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsError);
  EXPECT_TRUE(std::string(r->Content.at(0).at("text")).starts_with("Failed to execute norvak volume ls command: "))
      << r->Content.at(0).dump();
}

TEST_F(PeersTest, ImageAnalysisToolsBuildTheReferenceAndReadTheOutcome) {
  fs::create_directories(root.Join("project"));
  runCases({
      {"search_for_cves", {{"artifact_type", "filesystem"}, {"artifact_path", "./project/"}}, false,
       "No vulnerabilities found or no output was produced by Norvak Lookward.", ""},
      {"get_security_recommendations", {{"artifact_type", "image"}, {"artifact_path", "localhost/busybox:latest"}}, false,
       "No recommendations found or no output was produced by Norvak Lookward.", ""},
      {"search_for_cves",
       {{"artifact_type", "image"}, {"artifact_path", "localhost/absent:1"},
        {"flags", Any::array({"", 3, "--format", nullptr, "json"})}},
       true,
       "Norvak Lookward CVEs command failed: exit status 1\nCommand: norvak lookward cves --format json "
       "localhost/absent:1\nOutput: ",
       "not found"},
      {"get_security_recommendations", {{"artifact_type", "local_image"}, {"artifact_path", "localhost/absent:1"}}, true,
       "Norvak Lookward recommendations command failed: exit status 1\nCommand: norvak lookward recommendations "
       "local://localhost/absent:1\nOutput: ",
       ""},
      // Refused before anything runs.
      {"search_for_cves", {{"artifact_type", "archive"}, {"artifact_path", "images/a..b.tar"}}, true,
       "artifact_path cannot contain '..' (path traversal sequences)", ""},
      {"search_for_cves", {{"artifact_type", "archive"}, {"artifact_path", "saved.tar"}}, true,
       "Archive file does not exist: " + root.Join("saved.tar"), ""},
      {"get_security_recommendations", {{"artifact_type", "sbom"}, {"artifact_path", "sbom.json"}}, true,
       "unsupported artifact_type: sbom", ""},
      {"search_for_cves", {{"artifact_path", "."}}, true, "missing argument: artifact_type", ""},
      {"search_for_cves", {{"artifact_type", "image"}, {"artifact_path", 1}}, true, "argument artifact_path must be a string", ""},
  });
  const auto argv = launches();
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], (std::vector<std::string>{"lookward", "cves", "fs://" + root.Join("project")}));
  EXPECT_EQ(argv[1], (std::vector<std::string>{"lookward", "recommendations", "localhost/busybox:latest"}));

  // A call whose context has ended says so.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = RunTool(ctx, "search_for_cves", {{"artifact_type", "image"}, {"artifact_path", "x"}}, root.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(r->Content.at(0).at("text")), "Norvak Lookward command was cancelled: context canceled");
}

TEST_F(PeersTest, KubernetesToolsRunKubectlOnTheCurrentCluster) {
  auto c = standins::kubenode::testing::Cluster::Start(engine->Host());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  env.Set("KUBECONFIG", (*c)->Kubeconfig());
  // The deployment is named after its image: a short name the engine finds among its own.
  std::ofstream(root.Join("Containerfile")) << "FROM localhost/busybox:latest\n"
                                               "CMD [\"sh\", \"-c\", \"echo hello from the pod; exec sleep 600\"]\n";
  auto built = engine->Run({"build", "--pull=never", "-q", "-t", "localhost/askmate-echo:latest", root.path()});
  ASSERT_TRUE(built.ok()) << built.error().Message();
  runCases({
      {"list_namespaces", {{"namespace", "ignored"}}, false, "NAME", "default"},
      {"list_pods", {}, true, "missing argument: namespace", ""},
      {"list_nodes", {{"namespace", "default"}}, false, "NAME", "Ready"},
      {"create_deployment", {{"namespace", "default"}, {"image", "localhost/askmate-echo:latest"}, {"port", "8080"}}, true,
       "Failed to create deployment with error exit status 1 and output ", "localhost/askmate-echo:latest"},
      {"create_deployment", {{"namespace", "default"}, {"image", "askmate-echo"}}, true, "missing argument: port", ""},
      {"create_deployment", {{"namespace", "default"}, {"image", "askmate-echo"}, {"port", "8080"}}, false,
       "deployment.apps/askmate-echo created", ""},
      {"list_deployments", {{"namespace", "default"}}, false, "NAME", "askmate-echo"},
      {"expose_deployment", {{"namespace", "default"}, {"deployment", "askmate-echo"}, {"port", "80"}}, true,
       "missing argument: targetPort", ""},
      {"expose_deployment",
       {{"namespace", "default"}, {"deployment", "askmate-echo"}, {"port", "80"}, {"targetPort", "8080"}}, false,
       "service/askmate-echo exposed", ""},
      {"list_services", {{"namespace", "default"}}, false, "NAME", "askmate-echo"},
      {"list_pods", {{"namespace", "default"}}, false, "NAME", "askmate-echo-"},
  });
  auto pods = (*c)->Kubectl({"get", "pods", "-n", "default", "-o", "name"});
  ASSERT_FALSE(pods.err) << pods.errOut;
  const std::string pod(base::TrimPrefix(base::TrimSpace(pods.out), "pod/"));
  runCases({
      {"get_pod_logs", {{"namespace", "default"}, {"pod", pod}}, false, "hello from the pod\n", ""},
      {"get_pod_logs", {{"namespace", "default"}, {"pod", "askmate-absent"}}, true,
       "Failed to get pod logs with error exit status 1 and output ", "not found"},
      {"remove_service", {{"namespace", "default"}, {"service", "askmate-echo"}}, false, "service \"askmate-echo\" deleted", ""},
      {"remove_service", {{"namespace", "default"}, {"service", "askmate-echo"}}, true,
       "Failed to remove service with error exit status 1 and output ", "not found"},
      {"remove_deployment", {{"namespace", "default"}, {"deployment", "askmate-echo"}}, false,
       "deployment.apps \"askmate-echo\" deleted", ""},
      {"remove_deployment", {{"namespace", "default"}}, true, "missing argument: deployment", ""},
  });

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  runCases({{"list_namespaces", {}, true, "Failed to list namespaces with error context canceled and output ", ""}}, ctx);
  env.Set("PATH", "/nonexistent");
  runCases({{"list_namespaces", {}, true, "Failed to list namespaces with error ", ""}});
}

}  // namespace
}  // namespace norvak::askmate::builtin
