/*
 * Checks the order of the arguments and the choice of the tool, using small shell scripts in place
 * of kubectl that do nothing but exit with a chosen status.
 */
#include "osmason/pkg/common/kubernetes/kubectl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norvak::osmason::common::kubernetes {
namespace {

namespace fs = std::filesystem;

TEST(KubeCtl, ArgsInTheToolsOrder) {
  EXPECT_EQ(std::vector<std::string>{"get"}, KubeCtl{.Verb = "get"}.Args());
  // Flags land before the verb and extra arguments after the object, so "-o json" and "-A" end up
  // on different sides of "get pods".
  KubeCtl full{"ctx1", "get", "pods", "ns", {"-o", "json"}, {"-A"}, true};
  EXPECT_EQ((std::vector<std::string>{"--context", "ctx1", "--namespace", "ns", "-o", "json", "get", "pods", "-A"}),
            full.Args());
}

TEST(KubeCtl, TheProductsOwnToolThatAnswersComesFirst) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id left.
  fs::path dir = fs::temp_directory_path() / ("kubectl-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "path");
  auto script = [](const fs::path& p, int status) {
    std::ofstream(p) << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  // The search path belongs to the whole process, so it is saved here and put back at the end.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "path").c_str(), 1);
  // Nothing anywhere: the desktop error.
  auto none = KubeCtlBinary((dir / "bin").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("kubectl binary not found", none.error().Message());
  // A tool on the search path, and the product's own one that fails "version": the path's.
  script(dir / "path/kubectl", 0);
  // Exit status 1 makes the tool fail its "version" call.
  script(dir / "bin/kubectl.norvak", 1);
  EXPECT_EQ((dir / "path/kubectl").string(), KubeCtlBinary((dir / "bin").string()).value());
  // The product's own "kubectl.exe" answers: it wins.
  script(dir / "bin/kubectl.exe", 0);
  // The failing "kubectl.norvak" is still there and is tried first, so this also shows that the
  // search goes on past it.
  EXPECT_EQ((dir / "bin/kubectl.exe").string(), KubeCtlBinary((dir / "bin").string()).value());
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvak::osmason::common::kubernetes
