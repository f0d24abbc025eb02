// System calls that record what init asked of the machine instead of doing it, for the
// kernel interface in either form: tests of init's tasks see what would have been written.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::kerneltest {

class RecordingSyscalls : public platform::kernel::Syscalls {
 public:
  base::Error Reboot(int) override { return {}; }
  base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                    unsigned long flags, const std::string& data) override {
    std::lock_guard l(m);
    if (auto it = failing.find(target); it != failing.end()) return it->second;
    mounts.push_back({source, target, fstype, flags, data});
    return {};
  }
  base::Error Unmount(const std::string&, int) override { return {}; }
  void Sync() override {}
  base::Error Swapon(const std::string& p) override {
    std::lock_guard l(m);
    swapons.push_back(p);
    if (swaponAnswers.empty()) return {};
    auto e = swaponAnswers.front();
    swaponAnswers.erase(swaponAnswers.begin());
    return e;
  }
  base::Error Swapoff(const std::string&) override { return {}; }
  base::Error WriteFile(const std::string& path, std::string_view content) override {
    std::lock_guard l(m);
    if (auto it = failing.find(path); it != failing.end()) return it->second;
    files[path] = std::string(content);
    return {};
  }
  base::Error Modprobe(const std::vector<std::string>& args) override {
    std::lock_guard l(m);
    modprobes.push_back(args);
    return {};
  }
  base::Error SetTime(base::Time t) override {
    std::lock_guard l(m);
    times.push_back(t);
    return setTimeError;
  }
  base::Error Chmod(const std::string&, mode_t) override { return {}; }
  base::Error Mknod(const std::string&, mode_t, dev_t) override { return {}; }
  // Namespaces of their own, but the user namespace of the machine: what init sees in the
  // local VM (its launcher makes no user namespace).
  ino_t NamespaceInode(const std::string& kind) override { return kind == "user" ? 0xEFFFFFFDu : 1234; }

  struct MountCall {
    std::string source, target, fstype;
    unsigned long flags;
    std::string data;
    bool operator==(const MountCall&) const = default;
  };

  std::mutex m;
  std::map<std::string, std::string> files;
  std::map<std::string, base::Error> failing;  // path -> the error its write (or mount there) returns
  std::vector<MountCall> mounts;
  std::vector<std::vector<std::string>> modprobes;
  std::vector<std::string> swapons;
  std::vector<base::Error> swaponAnswers;  // answered in turn, then success
  std::vector<base::Time> times;
  base::Error setTimeError;
};

}  // namespace norvak::osmason::init::kerneltest
