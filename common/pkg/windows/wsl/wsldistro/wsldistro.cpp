/*
 * Runs the wsl command for distributions and virtual disks, turns its results into values or
 * errors, and also reads WSL settings and the registry. A method that runs a command opens a span
 * and lets runWSL collect both streams; a failure usually goes to classify, which picks the cause
 * by known markers in standard output. ListDistros sorts out its own failures, since some only
 * mean an empty list, and passes the text to parseDistrosOutput. The distribution names are
 * process-wide state behind a mutex, set by InitDistroNames and read by the filters.
 */
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/atoi.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/telemetry/trace.h"
#include "common/pkg/windows/winfs/winfs.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "platform/registry.h"

namespace norvak::windows::wsl::wsldistro {

namespace detail {
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("distro", {});
  return h;
}
}  // namespace detail

namespace {

using detail::errs;
namespace fs = std::filesystem;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("distro");
  return l;
}

constexpr std::string_view kMainBase = "norvak-desktop";
constexpr std::string_view kDataBase = "norvak-desktop-data";

// mu guards both names; they are changed together under one lock.
struct names {
  std::mutex mu;
  std::string main{kMainBase}, data{kDataBase};
};
names& distroNames() {
  static names* n = new names();  // read by tasks until the process ends
  return *n;
}

// One command run to its end: its streams and the run error.
struct ran {
  // Kept after the run because building an error needs the command.
  std::unique_ptr<wslexec::WSLCommand> cmd;
  std::string out, err;
  base::Error runErr;
};

// An empty dir leaves the working directory as the command has it. The buffers are read only after
// Run returns, and a failed run still yields whatever both streams held, which the callers search
// for markers.
ran runWSL(wslexec::WSLExec& exec, const base::Context& ctx, std::vector<std::string> args, const std::string& dir = "") {
  ran r;
  auto out = std::make_shared<wslexec::Buffer>(), err = std::make_shared<wslexec::Buffer>();
  r.cmd = exec.CommandContext(ctx, std::move(args));
  r.cmd->WithStdout(out).WithStderr(err);
  if (!dir.empty()) r.cmd->WithDir(dir);
  r.runErr = r.cmd->Run();
  r.out = out->Text();
  r.err = err->Text();
  return r;
}

// A marker and the cause it sets; asCommandError: made into a WSL command error first.
struct markerRow {
  std::string_view marker;
  base::Error cause;
  bool asCommandError;
};

// The error of a failed command: the last marker found in standard output chooses the
// cause, else the run error; output is what the error shows.
base::Error classify(const base::Context& ctx, const ran& r, const std::string& output,
                     const std::vector<markerRow>& rows) {
  // No break on a hit: a later row overrides an earlier one, so the order of rows is a ranking
  // with the strongest cause last. Markers are sought in r.out even where output, the text shown,
  // is another stream, as in RunCommand.
  base::Error cause;
  for (const markerRow& row : rows) {
    if (!base::Contains(r.out, row.marker)) continue;
    // With asCommandError the cause is itself a command error around row.cause, so the result
    // holds two layers; without it row.cause sits directly in the outer one.
    cause = row.asCommandError ? base::Error(wslexec::NewWSLCommandError(ctx, *r.cmd, output, row.cause)) : row.cause;
  }
  return wslexec::NewWSLCommandError(ctx, *r.cmd, output, cause ? cause : r.runErr);
}

// A command whose context has ended: the deadline is WSL not answering.
base::Error contextEnded(const base::Context& ctx, const ran& r) {
  base::Error ended = ctx.Err();
  log().Infof("context done while listing distros: %v", ended);
  // Only a deadline gets the unresponsive recovery; a cancellation by the caller is returned as it
  // is, since it says nothing about WSL.
  if (base::Is(ended, base::ErrDeadlineExceeded)) {
    return errs().WithRecovery(wslexec::NewWSLCommandError(ctx, *r.cmd, r.out + r.err, ended), recovery::WslUnresponsive);
  }
  return ended;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

bool hasWhiteSpace(std::string_view s) { return s.find_first_of(" \t\n\r") != std::string_view::npos; }

// A span around one operation, ended when it goes out of scope.
struct spanScope {
  spanScope(const base::Context& parent, std::string name) {
    auto [c, s] = telemetry::NamedSpan(parent, std::move(name));
    ctx = c;
    span = std::move(s);
  }
  ~spanScope() { span.End(); }
  base::Context ctx;
  telemetry::Span span;
};

// Go's filepath.Base for Windows paths: the last element; "." for an empty path, a separator
// for a path made of separators only.
std::string windowsBase(std::string_view path) {
  if (path.empty()) return ".";
  // The volume goes first, so that a drive such as C: is not returned as the last element.
  // "C:\a\b\" gives "b", and "C:\" gives a backslash.
  std::string_view rest = path.substr(platform::WindowsVolumeName(path).size());
  while (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.remove_suffix(1);
  if (rest.empty()) return "\\";
  const size_t cut = rest.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}


}  // namespace

std::string MainDistroName() {
  std::lock_guard l(distroNames().mu);
  return distroNames().main;
}

std::string DataDistroName() {
  std::lock_guard l(distroNames().mu);
  return distroNames().data;
}

// Sets both names from scratch, so a repeated call follows the current DEVHOME and does not stack
// suffixes. With C:\homes\dev1 they become "norvak-desktop-dev1" and "norvak-desktop-data-dev1".
void InitDistroNames() {
  const std::optional<std::string> devhome = platform::LookupEnv("DEVHOME");
  std::lock_guard l(distroNames().mu);
  if (!devhome) {
    distroNames().main = kMainBase;
    distroNames().data = kDataBase;
    return;
  }
  const std::string suffix = windowsBase(*devhome);
  distroNames().main = std::string(kMainBase) + "-" + suffix;
  distroNames().data = std::string(kDataBase) + "-" + suffix;
}

std::shared_ptr<WSLDistro> NewWSLDistro() { return std::make_shared<wslDistro>(wslexec::NewWSLExec()); }

// Expects name, state and version: "* dev Running 2" gives a default distribution dev with
// WSLVersion 2. The asterisk must go before the split, or it would count as a fourth field. A
// blank line gives ErrEmptyLine, which parseDistrosOutput takes as the end of the list.
base::Result<Distro> parseSingleDistro(std::string_view line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return ErrEmptyLine;
  Distro d;
  d.IsDefault = trimmed[0] == '*';
  std::string_view rest = trimmed;
  if (base::HasPrefix(rest, "* ")) rest.remove_prefix(2);
  std::vector<std::string> fields = base::Fields(rest);
  if (fields.size() != 3) return errs().Errorf("invalid number of fields in line %q", std::string(trimmed));
  auto version = base::ParseInt(fields[2]);
  if (!version.ok()) return errs().Wrap(version.error(), "parsing version number");
  d.Name = fields[0];
  d.State = fields[1];
  d.WSLVersion = *version;
  return d;
}

base::Result<DistroMap> parseDistrosOutput(std::string_view text) {
  DistroMap out;
  std::vector<std::string> lines = base::Split(text, "\n");
  // The first line is skipped as the column header. Empty text has no further line, so it gives an
  // empty map, which ListDistros relies on when nothing is installed.
  for (size_t i = 1; i < lines.size(); i++) {
    auto d = parseSingleDistro(lines[i]);
    if (!d.ok()) {
      if (base::Is(d.error(), ErrEmptyLine)) break;
      return errs().Wrap(d.error(), "encountered malformed line while parsing WSL distro list");
    }
    out[d->Name] = *d;
  }
  return out;
}

std::optional<Distro> wslDistro::DefaultDistro(const DistroMap& distros) {
  for (const auto& [name, d] : distros) {
    if (d.IsDefault) return d;
  }
  return std::nullopt;
}

DistroMap wslDistro::FilterDistros(const DistroMap& distros, const std::function<bool(Distro)>& keep) {
  DistroMap out;
  for (const auto& [name, d] : distros) {
    if (keep(d)) out[name] = d;
  }
  return out;
}

DistroMap wslDistro::WithWSL2PlusOnly(const DistroMap& distros) {
  return FilterDistros(distros, [](const Distro& d) { return d.WSLVersion > 1; });
}

DistroMap wslDistro::WithoutNorvakDesktopDistros(const DistroMap& distros) {
  // Read once, so the whole pass compares against the same names.
  const std::string main = MainDistroName(), data = DataDistroName();
  return FilterDistros(WithWSL2PlusOnly(distros), [&](const Distro& d) { return d.Name != main && d.Name != data; });
}

base::Result<DistroMap> wslDistro::ListDistros(const base::Context& ctx) {
  spanScope span(ctx, "wsl_list_distros");
  // The limit is there for the command, not the parsing. cancel is called on each way out below,
  // and a new return has to do the same.
  auto [tctx, cancel] = base::WithTimeout(span.ctx, std::chrono::seconds(20));
  std::string text;
  {
    spanScope run(tctx, "wsl_get_wsl_distros_output");
    ran r = runWSL(*exec, run.ctx, {"-l", "-v", "--all"});
    if (r.runErr) {
      const auto* exit = base::As<base::ExitError>(r.runErr);
      // Comes before the exit codes are looked at: a command cut short by the deadline also fails,
      // and must not pass for an empty list.
      if (tctx.IsDone()) {
        base::Error err = contextEnded(tctx, r);
        cancel();
        return err;
      }
      // Checked in both streams and ahead of the exit codes, which could otherwise turn a WSL that
      // is not answering into an empty list.
      if (base::Contains(r.err, kServerExecutionFailed) || base::Contains(r.out, kServerExecutionFailed)) {
        cancel();
        return wslexec::ErrWSLNotResponding;
      }
      // -1 (255 here) or 1: WSL has no distribution at all.
      if (exit && (exit->exit_code == 255 || exit->exit_code == 1)) {
        log().Info("Listing WSL distros: WSL has no installed distributions");
      } else {
        base::Error err = errs().Wrap(wslexec::NewWSLCommandError(tctx, *r.cmd, r.out + r.err, r.runErr),
                                      "listing WSL distros");
        cancel();
        return err;
      }
    } else {
      text = r.out;
    }
  }
  cancel();
  return parseDistrosOutput(text);
}

base::Partial<std::string> wslDistro::TerminateDistro(const base::Context& ctx, const std::string& name) {
  spanScope span(ctx, "wsl_terminate_distro");
  ran r = runWSL(*exec, span.ctx, {"--terminate", name});
  if (!r.runErr) return {r.out, {}};
  // Not found counts only when WSL answered at all.
  return {r.out, classify(span.ctx, r, r.out,
                          {{kDistroNotFound, ErrWSLDistroNotFound, true},
                           {kServerExecutionFailed, wslexec::ErrWSLNotResponding, false}})};
}

base::Error wslDistro::UnregisterDistro(const base::Context& ctx, const std::string& name) {
  spanScope span(ctx, "wsl_unregister_distro");
  ran r = runWSL(*exec, span.ctx, {"--unregister", name});
  if (!r.runErr) return {};
  return classify(span.ctx, r, r.out, {{kDistroNotFound, ErrWSLDistroNotFound, true}});
}

base::Partial<std::string> wslDistro::ImportDistro(const base::Context& ctx, const std::string& name,
                                                            const std::string& archive, const std::string& folder) {
  spanScope span(ctx, "wsl_import_distro");
  // The command line takes the folder before the archive, the reverse of this method's parameters.
  ran r = runWSL(*exec, span.ctx, {"--import", name, folder, archive, "--version", "2"});
  if (!r.runErr) return {r.out, {}};
  // A WSL that does not respond outranks a failed virtual machine, which outranks a kernel that is
  // too old.
  return {r.out, classify(span.ctx, r, r.out,
                          {{kKernelUpdateLink, ErrWSLKernelVersionTooLow, false},
                           {kVMCreationFailed, ErrWSLVMCreationFailed, true},
                           {kServerExecutionFailed, wslexec::ErrWSLNotResponding, false}})};
}

base::Partial<std::string> wslDistro::MountVhdx(const base::Context& ctx, const std::string& disk) {
  spanScope span(ctx, "wsl_mount_vhdx");
  const std::string name = baseName(disk);
  // Only the file name is checked: white space in the directories above it does not stop the mount
  // here.
  if (hasWhiteSpace(name)) return {"", errs().Errorf("invalid argument: file %s has whitespaces in its name", name)};
  ran r = runWSL(*exec, span.ctx, {"--mount", "--bare", "--vhd", disk});
  if (!r.runErr) return {r.out, {}};
  return {r.out, classify(span.ctx, r, r.out,
                          {{kFileNotFound, ErrWSLFileNotFound, true},
                           {kDiskAlreadyAttached, ErrWSLDiskAlreadyAttached, true},
                           {kMountingDiskFailed, ErrWSLMountingDiskFailed, true},
                           {kVMCreationFailed, ErrWSLVMCreationFailed, true},
                           {kServerExecutionFailed, wslexec::ErrWSLNotResponding, false}})};
}

// Runs in the disk's directory with the bare file name: for /data/vm/disk.vhdx it is "--unmount
// disk.vhdx" in /data/vm. A disk without a directory part uses the current one. The directory is
// checked first, since the command is started in it.
base::Partial<std::string> wslDistro::UnmountVhdx(const base::Context& ctx, const std::string& disk) {
  spanScope span(ctx, "wsl_unmount_vhdx");
  if (disk.empty()) return {"", errs().New("invalid argument: path cannot be empty")};
  const std::string dir = fs::path(disk).parent_path().string();
  struct stat st;
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int e = errno;
    // A missing path, or a file in the middle of it, counts as not found; other causes, such as
    // denied access, keep their own error.
    if (e != ENOENT && e != ENOTDIR) return {"", errs().Errorf("could not stat dir %s: %w", dir, base::PathErrno("stat", dir, e))};
    return {"", errs().Errorf("could not find dir %s: %w", dir, ErrWSLFileNotFound)};
  }
  if (!S_ISDIR(st.st_mode)) return {"", errs().Errorf("could not find dir %s: %w", dir, ErrWSLFileNotFound)};
  const std::string name = baseName(disk);
  if (hasWhiteSpace(name)) return {"", errs().Errorf("invalid argument: file %s has whitespaces in its name", name)};
  ran r = runWSL(*exec, span.ctx, {"--unmount", name}, dir.empty() ? "." : dir);
  if (!r.runErr) return {r.out, {}};
  return {r.out, classify(span.ctx, r, r.out,
                          {{kFileNotFound, ErrWSLFileNotFound, true},
                           {kVMCreationFailed, ErrWSLVMCreationFailed, true},
                           {kServerExecutionFailed, wslexec::ErrWSLNotResponding, false}})};
}

base::Partial<std::string> wslDistro::RunCommand(const base::Context& ctx, std::vector<std::string> args) {
  spanScope span(ctx, "wsl_run_command");
  ran r = runWSL(*exec, span.ctx, std::move(args));
  if (!r.runErr) return {r.out, {}};
  // The context is checked first, and then the output is dropped; for other failures standard
  // output is returned and standard error is what the message shows.
  if (span.ctx.IsDone()) return {"", contextEnded(span.ctx, r)};
  return {r.out, classify(span.ctx, r, r.err,
                          {{kVMCreationFailed, ErrWSLVMCreationFailed, false},
                           {kServerExecutionFailed, wslexec::ErrWSLNotResponding, false}})};
}

std::unique_ptr<wslexec::WSLCommand> wslDistro::PrepareCommand(const base::Context& ctx, std::vector<std::string> args) {
  spanScope span(ctx, "wsl_prepare_command");
  // Bound to the caller's context: the command outlives this call's span.
  return exec->CommandContext(ctx, std::move(args));
}

// Leaves folder new and empty: whatever it held is deleted first, so callers must be done with the
// content. A later failure does not bring it back, and may leave the new directory behind.
base::Error wslDistro::PrepareDistroDir(const base::Context& ctx, const std::string& folder) {
  spanScope span(ctx, "wsl_prepare_distro_dir");
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errs().Wrapf(base::PathErrno("remove", folder, ec.value()), "removing distro destination dir %q", folder);
  }
  fs::create_directories(folder, ec);
  // Skipped after a failed create, because permissions would reset ec and hide the error. Mode
  // 0750 is full access for the owner, read and enter for the group, and none for others.
  if (!ec) fs::permissions(folder, fs::perms(0750), ec);
  if (ec) return errs().Wrapf(base::PathErrno("mkdir", folder, ec.value()), "creating distro destination dir %q", folder);
  if (auto err = winfs::CheckUTF16(folder)) return errs().Wrapf(err, "converting %q to UTF16", folder);
  // Read once for both checks; a directory with both flags is decompressed and then decrypted.
  auto attrs = winfs::GetFileAttributes(folder);
  if (!attrs.ok()) return errs().Wrapf(attrs.error(), "retrieving attributes for %q", folder);
  if (*attrs & winfs::FILE_ATTRIBUTE_COMPRESSED) {
    if (auto err = winfs::Decompress(folder)) return errs().Wrapf(err, "decompressing %q", folder);
  }
  if (*attrs & winfs::FILE_ATTRIBUTE_ENCRYPTED) {
    if (auto err = winfs::Decrypt(folder)) return errs().Wrapf(err, "decrypting %q", folder);
  }
  return {};
}

IniFile LoadWslConfWithOverrides(const std::string& distro, std::string_view file) {
  // Parsed once; the built-in text has to be valid, since the result is dereferenced without a
  // check. It is returned by value, so a caller may change its copy.
  static const IniFile defaults = *IniFile::Load({kDefaultWslConf});
  if (file.empty()) return defaults;
  auto conf = IniFile::Load({kDefaultWslConf, file});
  if (!conf.ok()) {
    log().Warnf("distro %s has a corrupt or malformed /etc/wsl.conf: '%s': %v", distro, std::string(file), conf.error());
    // One bad line discards the whole file, including the settings read before it.
    return defaults;
  }
  return *conf;
}

base::Result<std::string> GetAutomountRoot(const IniFile& conf) {
  auto cross = conf.Value("automount", "crossDistro");
  // A missing key and a value that ParseIniBool does not know both count as off.
  if (!cross || !ParseIniBool(*cross).value_or(false)) return ErrCrossDistroMountDisabled;
  auto root = conf.Value("automount", "root");
  if (!root) return errs().Wrap(base::Errorf("key \"root\" not exists"), "can't get automount.root key");
  return *root;
}

base::Error EnableCrossDistroMount(IniFile& conf) {
  // Changes conf in memory only; writing it out is up to the caller.
  conf.Set("automount", "crossDistro", "true");
  return {};
}

base::Result<std::string> GetCrossDistroRoot(const IniFile& conf) {
  auto root = GetAutomountRoot(conf);
  if (!root.ok()) return root.error();
  return platform::Clean(*root + "/wsl");
}

// Scans the current user's subkeys for the one whose DistributionName equals distro exactly and
// returns its cleaned BasePath. An unreadable subkey does not stop the search; its error is kept
// and shown only if no match turns up.
base::Result<std::string> DiskLocationFromRegistry(const std::string& distro) {
  static constexpr std::string_view kLxss = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  using platform::RegistryRoot;
  auto lxss = platform::OpenKey(RegistryRoot::CurrentUser, kLxss);
  if (!lxss.ok()) return errs().Errorf("opening registry key %s: %w", kLxss, lxss.error());
  lxss->Close().IgnoreError();  // the snapshot is all that is read
  auto subkeys = platform::ReadSubKeyNames(RegistryRoot::CurrentUser, kLxss);
  if (!subkeys.ok()) return errs().Errorf("reading subkeys of %s: %w", kLxss, subkeys.error());
  std::vector<base::Error> failed;
  for (const std::string& sub : *subkeys) {
    auto key = platform::OpenKey(RegistryRoot::CurrentUser, std::string(kLxss) + "\\" + sub);
    if (!key.ok()) {
      failed.push_back(errs().Errorf("opening registry key %s: %w", sub, key.error()));
      continue;
    }
    auto name = key->GetStringValue("DistributionName");
    auto basePath = key->GetStringValue("BasePath");
    key->Close().IgnoreError();
    if (!name.ok()) {
      failed.push_back(errs().Errorf("reading DistributionName for registry key %s: %w", sub, name.error()));
      continue;
    }
    if (!basePath.ok()) {
      failed.push_back(errs().Errorf("reading BasePath for registry key %s: %w", sub, basePath.error()));
      continue;
    }
    if (*name != distro) continue;
    // Windows paths (with a drive or share) are cleaned as such; host paths here are Linux paths.
    std::string path = *basePath;
    // Drops the 4-character long-path prefix: \\?\C:\wsl\data becomes C:\wsl\data.
    if (base::HasPrefix(path, "\\\\?\\")) path = path.substr(4);
    return platform::WindowsVolumeName(path).empty() ? platform::Clean(path) : platform::WindowsClean(path);
  }
  if (failed.empty()) return errs().Errorf("no %s distribution in the registry (errs: )", distro);
  // Names the failures too, since the subkey looked for may be one that could not be read.
  return errs().Errorf("no %s distribution in the registry (errs: %w)", distro, base::Join(failed));
}

}  // namespace norvak::windows::wsl::wsldistro
