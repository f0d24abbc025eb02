#include "common/cmd/corehost/internal/volumebackup/volumebackuptest/helpers.h"

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"

namespace norvak::corehost::volumebackup::volumebackuptest {

namespace {

namespace fs = std::filesystem;

base::Result<std::string> run(const std::string& prog, std::vector<std::string> args) {
  base::Command c(prog, std::move(args));
  auto [out, err] = c.Output();
  if (err) return base::Wrap(err, prog);
  return std::string(out);
}

// Copies a program and the libraries it loads into a root folder, at their own paths.
base::Error copyWithLibraries(const std::string& root, const std::string& program) {
  auto place = [&](const std::string& path) -> base::Error {
    std::error_code ec;
    fs::create_directories(root + fs::path(path).parent_path().string(), ec);
    fs::copy_file(fs::canonical(path, ec), root + path, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Errorf("copying %s: %s", path, ec.message());
    return {};
  };
  if (auto err = place(program)) return err;
  auto libs = run("ldd", {program});
  if (!libs.ok()) return libs.error();
  for (const std::string& line : base::Split(*libs, "\n")) {
    for (const std::string& word : base::Split(line, " ")) {
      const std::string w(base::TrimSpace(word));
      if (w.starts_with("/"))
        if (auto err = place(w)) return err;
    }
  }
  return {};
}

base::Result<std::string> look(const char* name) {
  auto p = base::LookPath(name);
  if (!p.ok()) return p.error();
  return std::string(*p);
}

// Imports a root folder, pushes it and pulls it back by its digest.
base::Result<std::string> pin(engineclient::enginetest::Engine& engine, const std::string& registry,
                              const std::string& root, const std::string& repo) {
  const std::string tarball = root + ".tar";
  if (auto t = run("tar", {"-C", root, "-cf", tarball, "."}); !t.ok()) return t.error();
  const std::string tagged = registry + "/" + repo + ":build";
  if (auto r = engine.Run({"import", "--change", "CMD [\"/bin/sh\"]", tarball, tagged}); !r.ok()) return r.error();
  const std::string digestFile = root + ".digest";
  if (auto r = engine.Run({"push", "--tls-verify=false", "--digestfile", digestFile, tagged}); !r.ok()) return r.error();
  std::string digest;
  std::getline(std::ifstream(digestFile), digest);
  const std::string pinned = registry + "/" + repo + "@" + digest;
  if (auto r = engine.Run({"pull", "--tls-verify=false", pinned}); !r.ok()) return r.error();
  if (auto r = engine.Run({"rmi", tagged}); !r.ok()) return r.error();
  return pinned;
}

}  // namespace

base::Result<HelperImages> BuildHelperImages(engineclient::enginetest::Engine& engine, const std::string& registry) {
  const std::string dir = engine.Dir();
  std::error_code ec;
  const std::string copy = dir + "/copy-helper";
  fs::create_directories(copy + "/bin", ec);
  fs::create_directories(copy + "/tmp", ec);
  auto busybox = look("busybox");
  if (!busybox.ok()) return busybox.error();
  fs::copy_file(*busybox, copy + "/bin/busybox", fs::copy_options::overwrite_existing, ec);
  auto applets = run(*busybox, {"--list"});
  if (!applets.ok()) return applets.error();
  for (const std::string& applet : base::Split(*applets, "\n"))
    if (!applet.empty() && applet != "busybox") fs::create_symlink("busybox", copy + "/bin/" + applet, ec);

  const std::string archive = dir + "/archive-helper";
  for (const char* p : {"bash", "tar", "pigz", "bzip2", "zstd", "rm"}) {
    auto path = look(p);
    if (!path.ok()) return path.error();
    if (auto err = copyWithLibraries(archive, *path)) return err;
  }
  fs::create_directories(archive + "/bin", ec);
  fs::create_directories(archive + "/tmp", ec);
  auto zstd = look("zstd"), pigz = look("pigz"), bash = look("bash");
  if (!zstd.ok() || !pigz.ok() || !bash.ok()) return base::Error::New("zstd, pigz and bash are needed");
  fs::create_symlink("zstd", archive + fs::path(*zstd).parent_path().string() + "/zstdmt", ec);
  // tar reads gzip archives through "gzip -d": pigz serves.
  fs::create_symlink("pigz", archive + fs::path(*pigz).parent_path().string() + "/gzip", ec);
  if (!fs::exists(archive + "/bin/sh")) fs::create_symlink(*bash, archive + "/bin/sh", ec);

  HelperImages out;
  auto c = pin(engine, registry, copy, "norvak/volume-copy-helper");
  if (!c.ok()) return c.error();
  out.copy = *c;
  auto a = pin(engine, registry, archive, "norvak/volume-archive-helper");
  if (!a.ok()) return a.error();
  out.archive = *a;
  return out;
}

}  // namespace norvak::corehost::volumebackup::volumebackuptest
