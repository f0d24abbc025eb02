// A Compose project converted through corehost's route, as the desktop UI asks for it: the route
// runs the installed translume, which runs the transformation image in the product's engine.
#include <fstream>

#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, AProjectPostedToTheConvertRouteIsTransformedIntoItsBridgeFolder) {
  // The user's project and temporary folder on drive C, shared with the VM.
  const std::string project = drives() + "/c/Users/me/shop";
  const std::string temp = drives() + "/c/Users/me/AppData/Local/Temp";
  fs::create_directories(project);
  fs::create_directories(temp);
  std::ofstream(project + "/compose.yaml") << "services:\n  web:\n    image: " << kImage
                                           << "\n    ports: [\"8080:80\"]\n    secrets: [key]\n"
                                              "secrets:\n  key:\n    file: ./key.txt\n";
  std::ofstream(project + "/key.txt") << "the-key";
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "filesharingDirectories": ["C:\\Users\\me"]})";
  startProduct({"TMPDIR=" + temp});
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;

  // A transformation made offline: it copies the model it is given to the output folder.
  podman({"import", "--change", R"(CMD ["/bin/sh","-c","cat /in/compose.yaml > /out/compose.yaml"])", "--change",
          "LABEL com.norvak.translume=transformation", dir_ + "/busybox.tar", "norvak/translume-kubernetes:latest"});
  const std::string digest(base::TrimSpace(
      podman({"image", "inspect", "--format", "{{.Digest}}", "norvak/translume-kubernetes:latest"})));
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
  // The default transformation runs only by the digest the user's configuration pins.
  const std::string home = root_ + "/home";
  fs::create_directories(home + "/.norvak");
  std::string config = readFile(home + "/.norvak/config.json");
  const std::string pin = R"("plugins":{"translume":{"kubernetesDigest":")" + digest + R"("}})";
  if (const size_t open = config.find('{'); open == std::string::npos) {
    config = "{" + pin + "}";
  } else {
    const size_t next = config.find_first_not_of(" \t\r\n", open + 1);
    config.insert(open + 1, pin + (next != std::string::npos && config[next] == '}' ? "" : ","));
  }
  std::ofstream(home + "/.norvak/config.json", std::ios::trunc) << config;

  const std::string body = R"({"projectName":"shop","projectDirectory":")" + project +
                           R"(","files":[")" + project + R"(/compose.yaml"]})";
  const std::string answer = backend("/translume/convert", body);
  EXPECT_TRUE(answer.ends_with("\n200")) << answer << "\n" << output();
  const std::string model = readFile(project + "/bridge/compose.yaml");
  EXPECT_NE(model.find("the-key"), std::string::npos) << model;
  EXPECT_NE(model.find("name: shop"), std::string::npos) << model;
  EXPECT_NE(model.find(kImage), std::string::npos) << model;
  // The run folder with the model is gone again.
  for (const auto& e : fs::directory_iterator(temp)) EXPECT_FALSE(e.path().filename().string().starts_with("translume-"));

  // A new transformation made from an image's templates: the copy out of a container reads the
  // path statistics the VM's engine sends with it.
  podman({"run", "--name", "templates", kImage, "sh", "-c",
          "mkdir -p /templates/base && echo 'kind: Deployment' > /templates/base/deployment.yaml"});
  podman({"commit", "templates", "localhost/shop-templates:1"});
  const std::string made = root_ + "/my-transformation";
  base::Command create(NORVAK_TRANSLUME_PATH,
                       {"transformations", "create", "--from", "localhost/shop-templates:1", made});
  create.Env = std::vector<std::string>{"HOME=" + home, "NORVAK_HOST=" + host_, "PATH=" + std::string(getenv("PATH"))};
  std::string out;
  create.Stdout = base::Stdio::Capture(&out);
  create.Stderr = base::Stdio::Capture(&out);
  base::Error created = create.Run();
  EXPECT_FALSE(created) << created.Message() << ": " << out;
  EXPECT_EQ(readFile(made + "/templates/base/deployment.yaml"), "kind: Deployment\n");
  EXPECT_NE(readFile(made + "/Norvakfile").find("COPY templates /templates"), std::string::npos);
  podman({"rm", "templates"});
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
