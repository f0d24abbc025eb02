/*
 * Answers which editor and operating system the host has, and opens a path in that editor.
 * openEditor asks editorCommand for a program and its arguments, then runs them and collects the
 * output. editorCommand picks the form of the path, and makeCmd resolves the program and sends
 * batch files through makeShellCmd, which builds a single command line for the interpreter. The
 * route methods turn failures into a status: 404 when no editor is found, 500 when opening it
 * fails.
 */
#include "common/cmd/corehost/internal/handlers/system/system.h"

#include <cctype>
#include <cstdlib>

#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/exec/exec.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"

namespace norvak::corehost::handlers::system {
namespace {

namespace editors = ::norvak::system::editors;

// What the command interpreter acts on even inside double quotes, or where a quote ends.
constexpr std::string_view kShellMetacharacters = "&|<>^%!()\"\r\n";

}  // namespace

bool isBatchFile(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: in C:\my.cmd\code the dot is at 5 and the
  // separator at 9, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string ext(path.substr(dot));
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == ".bat" || ext == ".cmd";
}

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  if (arg.find_first_of("\"\\") == std::string_view::npos) {
    return blank ? "\"" + std::string(arg) + "\"" : std::string(arg);
  }
  std::string out = blank ? "\"" : "";
  // Counts a run of backslashes without writing it, because how many must be written depends on
  // what follows the run.
  size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      backslashes++;
      continue;
    }
    if (ch == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: a\"b has a
      // run of one, so three are written, giving a\\\"b.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Before any other character backslashes are literal and stay as they are.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += ch;
  }
  out.append(blank ? backslashes * 2 : backslashes, '\\');
  if (blank) out += '"';
  return out;
}

base::Result<editorRun> makeShellCmd(const std::string& batch, const std::vector<std::string>& args) {
  std::vector<std::string> parts{batch};
  parts.insert(parts.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& part : parts) {
    if (part.find_first_of(kShellMetacharacters) != std::string::npos) {
      return base::Errorf("refusing to pass %q to the command interpreter: it holds shell metacharacters", part);
    }
    if (!line.empty()) line += ' ';
    line += quoteArg(part);
  }
  const char* comspec = std::getenv("COMSPEC");
  // An unset or empty COMSPEC falls back to cmd.exe, looked up on the search path.
  std::string interpreter = comspec && *comspec ? comspec : "cmd.exe";
  auto resolved = base::LookPath(interpreter);
  if (!resolved.ok()) return resolved.error();
  // The extra outer quotes are for the interpreter, which can strip the first and last quote after
  // /c; the quotes around the single arguments then remain.
  return editorRun{*resolved, {"/c", "\"" + line + "\""}};
}

base::Result<editorRun> makeCmd(const std::string& program, const std::vector<std::string>& args) {
  auto resolved = base::LookPath(program);
  if (!resolved.ok()) return resolved.error();
  // Tests the resolved path, not the given name, so a bare "code" that resolves to code.cmd is
  // still treated as a batch file.
  if (isBatchFile(*resolved)) return makeShellCmd(*resolved, args);
  return editorRun{*resolved, args};
}

base::Result<editorRun> editorCommand(const editors::Editor& editor, const std::string& path,
                                      const std::string& wslDistro) {
  // Runs first even when a distribution is given, so an editor that cannot be resolved fails
  // before either WSL form is tried.
  auto run = makeCmd(editor.Command, {path});
  if (!run.ok() || wslDistro.empty()) return run;
  // This editor is started inside the distribution through wsl, so the Linux path is passed
  // unchanged.
  if (editor.ID == "vscode") return makeCmd("wsl", {"-d", wslDistro, "code", path});
  std::string share = "\\\\wsl$\\" + wslDistro + path;
  for (char& ch : share) {
    if (ch == '/') ch = '\\';
  }
  return makeCmd(editor.Command, {share});
}

base::Error openEditor(const base::Context& ctx, const editors::Editor& editor, const std::string& path,
                       const std::string& wslDistro) {
  auto run = editorCommand(editor, path, wslDistro);
  if (!run.ok()) return run.error();
  auto cmd = exec::Command(ctx, run->program, run->args);
  if (!cmd.ok()) return cmd.error();
  (*cmd)->Path = run->program;
  auto [output, err] = (*cmd)->CombinedOutput();
  if (err) return base::Errorf("%w - %v", err, output);
  return {};
}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/system/editor", [this](ipc::Session& s) { return getDefaultEditor(s); }, {AllowHost}},
      {Method::POST, "/system/editor", [this](ipc::Session& s) { return openDefaultEditor(s); }, {AllowHost}},
      {Method::GET, "/system/info", [this](ipc::Session& s) { return getSystemInfo(s); }, {AllowAny}},
  };
}

base::Result<backend::system::Editor> Handler::GetDefaultEditor(const base::Context&) {
  auto editor = defaultEditor();
  if (!editor.ok()) return editor.error();
  return backend::system::Editor{editor->ID, editor->Name};
}

base::Result<backend::system::Editor> Handler::OpenDefaultEditor(const base::Context& ctx, const std::string& path,
                                                                 const std::string& wslDistro) {
  auto editor = defaultEditor();
  if (!editor.ok()) return editor.error();
  if (base::Error err = openEditor(ctx, *editor, path, wslDistro)) return base::Errorf("opening editor: %w", err);
  return backend::system::Editor{editor->ID, editor->Name};
}

base::Result<backend::system::HostInfo> Handler::GetSystemInfo(const base::Context&) {
  auto info = osInfo();
  if (!info.ok()) return info.error();
  std::string major = info->Version.Major;
  // Lower-cases the whole text, so "Windows 10 Pro" is reported as "windows 10 pro".
  for (char& ch : major) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return backend::system::HostInfo{"windows", major};
}

base::Error Handler::getDefaultEditor(ipc::Session& s) {
  auto editor = GetDefaultEditor(s.RequestContext());
  if (!editor.ok()) return s.NotFound(editor.error());
  return s.JsonResponse(*editor);
}

base::Error Handler::openDefaultEditor(ipc::Session& s) {
  // Looked up here only to tell a missing editor (404) from one that fails to open (500);
  // OpenDefaultEditor looks it up again for the actual run.
  auto editor = defaultEditor();
  if (!editor.ok()) return s.NotFound(editor.error());
  auto opened = OpenDefaultEditor(s.RequestContext(), s.QueryParam("path"), s.QueryParam("wslDistro"));
  if (!opened.ok()) return s.InternalError(opened.error());
  return s.JsonResponse(*opened);
}

base::Error Handler::getSystemInfo(ipc::Session& s) { return Answer(s, GetSystemInfo(s.RequestContext())); }

}  // namespace norvak::corehost::handlers::system
