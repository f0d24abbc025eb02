/*
 * Builds a libseccomp filter that allows every call except those on a block list, which fail with
 * ENOSYS, and loads it into the process. Attributes and the x32 architecture are set first, then
 * one rule per listed call, then x86; the finished filter is logged as pseudocode and loaded last.
 * Until that load nothing is in force, so an earlier failure leaves the process as it was.
 */
#include "osmason/pkg/init/seccomp/seccomp.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::seccomp {

namespace {

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("seccomp"));
  return *log;
}

// libseccomp returns negative errno values.
base::Error Fail(int rc, const std::string& what) { return base::Wrap(base::Errno(-rc), what); }

// Failures here are logged and not returned: the filter is loaded whether or not its text could be
// shown.
void logSeccompFilterPseudocode(scmp_filter_ctx f) {
  Log().Info("exporting BPF pseudocode");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    Log().Errorf("creating scratch pipe: %v", base::Errno(errno));
    return;
  }
  // The text is small; a reader keeps a long one from filling the pipe.
  std::string text;
  base::Error read_err;
  base::Task reader("pfc reader", [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof(buf))) > 0) text.append(buf, n);
    if (n < 0) read_err = base::Errno(errno);
  });
  // A failed export does not return early, since the write end must still be closed: that gives
  // the reader its end of file, and without it the join below would wait for ever.
  if (int rc = seccomp_export_pfc(f, p[1]); rc < 0) Log().Errorf("exporting PFC: %v", base::Errno(-rc));
  ::close(p[1]);
  reader.Join();
  ::close(p[0]);
  if (read_err) {
    Log().Errorf("reading PFC: %v", read_err);
    return;
  }
  Log().Info(text);
}

}  // namespace

// Argument 0 of socket() is the address family, so sockets of other families do not match.
Blocklist DefaultBlocklist() { return {{"socket", {{0, AF_VSOCK}}}}; }

base::Error ApplyBlocklist(const Blocklist& list) {
  // A filter applies to the thread that loads it and, synchronised, to the others: one
  // thread does all the work.
  uint32_t native = seccomp_arch_native();
  // Success without a filter: callers cannot tell this case from a loaded one.
  if (native != SCMP_ARCH_X86_64) return {};
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
  if (!f) return base::Wrap(base::Error::New("seccomp_init failed"), "creating seccomp filter");
  struct Release {
    scmp_filter_ctx f;
    ~Release() { seccomp_release(f); }
  } release{f};
  if (int rc = seccomp_attr_set(f, SCMP_FLTATR_CTL_TSYNC, 1); rc < 0 && rc != -EOPNOTSUPP) {
    return Fail(rc, "creating seccomp filter");
  }
  // libseccomp would otherwise set the bit, and programs started later could gain no privileges
  // through set-user-ID files. With the bit off, loading needs CAP_SYS_ADMIN.
  if (int rc = seccomp_attr_set(f, SCMP_FLTATR_CTL_NNP, 0); rc < 0) return Fail(rc, "setting No New Privileges bit to 0");
  // Added before the rules, because libseccomp gives a rule to the architectures present at that
  // time. One that is already there is no failure.
  if (int rc = seccomp_arch_add(f, SCMP_ARCH_X32); rc < 0 && rc != -EEXIST) {
    return Fail(rc, "adding x32 arch to seccomp filter");
  }
  for (const auto& [name, conds] : list) {
    int nr = seccomp_syscall_resolve_name(name.c_str());
    // A name libseccomp does not know is skipped, so one list can serve different library
    // versions.
    if (nr == __NR_SCMP_ERROR) continue;
    std::vector<scmp_arg_cmp> cmps;
    for (const auto& c : conds) cmps.push_back(SCMP_CMP(c.arg, SCMP_CMP_EQ, c.value));
    // All conditions of a rule must hold together; with none the rule matches every call of that
    // name.
    int rc = seccomp_rule_add_array(f, SCMP_ACT_ERRNO(ENOSYS), nr, cmps.size(), cmps.empty() ? nullptr : cmps.data());
    if (rc < 0) return Fail(rc, base::Sprintf("adding rule to seccomp filter for %s", name));
  }
  // Without x86 in the filter, a 32-bit program would meet libseccomp's action for unknown
  // architectures, which by default kills.
  if (int rc = seccomp_arch_add(f, SCMP_ARCH_X86); rc < 0 && rc != -EEXIST) {
    return Fail(rc, "adding x86 arch to seccomp filter");
  }
  logSeccompFilterPseudocode(f);
  if (int rc = seccomp_load(f); rc < 0) return Fail(rc, "loading seccomp filter");
  return {};
}

}  // namespace norvak::osmason::init::seccomp
