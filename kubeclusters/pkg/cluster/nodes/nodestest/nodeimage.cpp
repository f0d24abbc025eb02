/*
 * Lays out a node's root file system in a folder of the engine's directory, packs it with tar and
 * imports the archive under each reference. The path of a kubenode program chooses between two
 * modes: with one, the Kubernetes tools are links to it; with an empty path, shell scripts answer
 * for kubeadm and kubectl. Shells and tools are copied from the machine this runs on, with the
 * libraries that ldd names for them, so no base image is pulled.
 */
#include "kubeclusters/pkg/cluster/nodes/nodestest/nodeimage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {
namespace fs = std::filesystem;

// Folds failure into the text: a failed run gives "ERROR ", the message and what the program wrote
// to stderr, a good one its stdout alone. The tar step below tells the two apart by that prefix.
std::string RunOutput(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd(program, args);
  std::string err;
  cmd.Stderr = base::Stdio::Capture(&err);
  auto [out, e] = cmd.Output();
  return e ? "ERROR " + e.Message() + ": " + err : out;
}

static base::Error buildImage(engineclient::enginetest::Engine& engine, const std::vector<std::string>& refs,
                              const std::string& kubenodePath) {
  const fs::path root = fs::path(engine.Dir()) / "node-rootfs";
  std::error_code ec;
  for (const char* d : {"bin", "usr/bin", "sbin", "etc/kubernetes", "kubox/manifests", "tmp", "var/log", "var/lib/kubenode", "run", "proc",
                        "sys", "dev", "usr/local/etc/haproxy", "etc/containerd"}) {
    fs::create_directories(root / d, ec);
  }
  fs::copy_file("/bin/busybox", root / "bin/busybox", ec);
  // Busybox picks its applet by the name it is called by. The link target is relative, so it
  // resolves inside the image's own bin folder.
  for (const char* t : {"cat", "cp", "mkdir", "sleep", "echo", "ls", "ln", "hostname", "date", "true", "false", "kill"}) {
    fs::create_symlink("busybox", root / "bin" / t, ec);
  }
  // An empty destination copies only the program's libraries and leaves the program itself out of
  // the image.
  auto copyWithLibs = [&](const std::string& program, const fs::path& at) -> base::Error {
    std::error_code e;
    // Joining an absolute path would replace root and write to the host's own file, hence
    // relative_path here and below.
    if (!at.empty()) fs::copy_file(program, root / at.relative_path(), fs::copy_options::overwrite_existing, e);
    if (e) return base::Error::New("copying " + program + ": " + e.message());
    const std::string ldd = RunOutput("ldd", {program});
    for (const auto& line : base::Split(ldd, "\n")) {
      for (const auto& f : base::Fields(line)) {
        // Of a line such as "libc.so.6 => /lib/libc.so.6 (0x7f00)" only the third field starts
        // with a slash and is copied, to the same path under root. The loader's line starts with
        // its path and is caught too. Files under /work or the current folder stay out.
        if (!f.starts_with("/") || f.starts_with("/work") || f.starts_with(fs::current_path().string())) continue;
        fs::create_directories((root / fs::path(f).relative_path()).parent_path(), e);
        fs::copy_file(f, root / fs::path(f).relative_path(), fs::copy_options::overwrite_existing, e);
      }
    }
    return {};
  };
  // busybox's shell runs its own applets before the search path, and its tar lacks GNU's options.
  if (auto err = copyWithLibs("/bin/dash", "/bin/sh")) return err;
  if (auto err = copyWithLibs("/bin/tar", "/usr/bin/tar")) return err;
  if (!kubenodePath.empty()) {
    if (auto err = copyWithLibs(kubenodePath, "")) return err;
    // The links hold the path as given, so they work only in a container that has the program at
    // that same path.
    for (const char* t : {"kubeadm", "kubelet", "kubectl", "crictl", "journalctl"}) fs::create_symlink(kubenodePath, root / "usr/bin" / t, ec);
  } else {
    fs::create_symlink("/bin/sh", root / "usr/bin/bash", ec);
    for (const char* t : {"wc", "tee"}) fs::create_symlink("busybox", root / "bin" / t, ec);
    std::ofstream(root / "etc/containerd/config.toml") << "version = 2\n";
    // Init succeeds only if /kubox/kubeadm.conf is already in the container. Its one effect is to
    // put admin.conf in place, which the kubectl script below takes as the sign that the cluster
    // is up.
    std::ofstream(root / "usr/bin/kubeadm") << "#!/bin/sh\n"
                                              "[ \"$1\" = init ] || { echo \"kubeadm: only init is played\" >&2; exit 1; }\n"
                                              "cat /kubox/kubeadm.conf > /dev/null || exit 1\n"
                                              "cp /kubox/admin.conf /etc/kubernetes/admin.conf\n";
    // The arguments are padded with spaces so that a pattern also matches at either end: "apply -f
    // -" becomes " apply -f - " and its stdin is appended to applied.yaml. Each call past the
    // admin.conf check is logged in /var/log/kubox, a folder that the init script makes.
    std::ofstream(root / "usr/bin/kubectl") << "#!/bin/sh\n"
                                              "[ -f /etc/kubernetes/admin.conf ] || { echo 'connection refused' >&2; exit 1; }\n"
                                              "echo \"kubectl $*\" >> /var/log/kubox/kubectl.log\n"
                                              "case \" $* \" in\n"
                                              "  *' get nodes '*) echo \"'True'\" ;;\n"
                                              "  *' -f - '*) cat >> /var/lib/kubenode/applied.yaml ;;\n"
                                              "esac\n";
    // Files written through a stream get no execute bit, and the scripts are run by name.
    for (const char* t : {"kubeadm", "kubectl"}) {
      fs::permissions(root / "usr/bin" / t, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec, ec);
    }
  }
  // The pod network's manifest asks for both of its rewrites: the pod subnet and the endpoint.
  std::ofstream(root / "kubox/manifests/default-cni.yaml")
      << "# would you kindly template this file\n# would you kindly patch this file\napiVersion: apps/v1\nkind: DaemonSet\n"
         "metadata:\n  name: podnet\n  namespace: kube-system\nspec:\n  template:\n    spec:\n      containers:\n"
         "      - name: podnet-cni\n        env:\n        - name: POD_SUBNET\n          value: {{ .PodSubnet }}\n";
  std::ofstream(root / "kubox/manifests/default-storage.yaml")
      << "apiVersion: storage.k8s.io/v1\nkind: StorageClass\nmetadata:\n  name: standard\n  namespace: kube-system\n"
         "  annotations:\n    storageclass.kubernetes.io/is-default-class: \"true\"\nprovisioner: rancher.io/local-path\n";
  // The same version as the tag that StartKuboxEngine gives the scripted image.
  std::ofstream(root / "kubox/version") << "v1.30.2\n";
  std::ofstream(root / "kubox/images") << "registry.k8s.io/pause                     3.9                 e6f1816883972       322kB\n";
  // With scripts the file waits in /kubox until init copies it, so kubectl refuses before that;
  // with a kubenode program it is in place from the start.
  std::ofstream(root / (kubenodePath.empty() ? "kubox/admin.conf" : "etc/kubernetes/admin.conf"))
      << "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n- name: kubernetes\n  cluster:\n"
         "    certificate-authority-data: Q0E=\n    server: https://node-control-plane:6443\nusers:\n"
         "- name: kubernetes-admin\n  user:\n    client-certificate-data: Q0VSVA==\n    client-key-data: S0VZ\n"
         "contexts:\n- name: kubernetes-admin@kubernetes\n  context:\n    cluster: kubernetes\n    user: kubernetes-admin\n"
         "current-context: kubernetes-admin@kubernetes\n";
  // The "Reached target" line comes after the journal and pod logs are written, so whoever waits
  // for it finds them. Sleep runs in the background because a shell handles a trapped signal at
  // once during wait, but only after a foreground command ends.
  std::ofstream(root / "kubox/init") << "#!/bin/sh\n"
                                         "mkdir -p /var/log/kubox /var/log/pods\n"
                                         "echo \"systemd: started on $(hostname)\" > /var/log/kubox/journal\n"
                                         "echo 'kubelet.service: Started kubelet' >> /var/log/kubox/journal\n"
                                         "echo 'containerd.service: Started containerd' >> /var/log/kubox/journal\n"
                                         "echo pod-log > /var/log/pods/one.log\n"
                                         "ln -sf one.log /var/log/pods/link.log\n"
                                         "echo 'Reached target Multi-User System.'\n"
                                         // As process 1 the shell gets a stop's SIGTERM only with a
                                         // handler; without one every removal waits out the
                                         // engine's ten-second stop time-out.
                                         "trap 'exit 0' TERM\n"
                                         "sleep 100000 &\n"
                                         "wait\n";
  fs::permissions(root / "kubox/init", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, ec);
  // The archive lies beside the root folder, not in it, so tar doesn't pack its own output.
  const std::string tarball = engine.Dir() + "/node.tar";
  if (auto out = RunOutput("tar", {"-C", root.string(), "-cf", tarball, "."}); out.starts_with("ERROR")) return base::Error::New(out);
  for (const auto& ref : refs) {
    // A plain file system archive carries no start command, so the import sets one. A failure here
    // leaves the references before it imported.
    auto id = engine.Run({"import", "--change", "CMD [\"/kubox/init\"]", tarball, ref});
    if (!id.ok()) return id.error();
  }
  return {};
}

base::Error BuildNodeImage(engineclient::enginetest::Engine& engine, const std::vector<std::string>& refs,
                           const std::string& kubenodePath) {
  return buildImage(engine, refs, kubenodePath);
}

// The empty path is what selects the scripts.
base::Error BuildScriptedNodeImage(engineclient::enginetest::Engine& engine, const std::vector<std::string>& refs) {
  return buildImage(engine, refs, "");
}

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
