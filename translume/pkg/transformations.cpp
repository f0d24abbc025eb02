/*
 * Runs transformations as containers and manages their images. Convert writes the model to a
 * private run folder, mounts it with the output folder and starts one container per
 * transformation; Create copies the templates out of an existing image to begin a new one.
 * InspectWithPull is the shared way to an image: it asks the engine first and pulls, with
 * credentials from encodeAuth, only when the image is missing. Temporary folders, containers and
 * streams are released by small guard structs whose destructors run on every return path, so each
 * guard is declared right after the thing it owns.
 */
#include "translume/pkg/transformations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/command/container/start.h"
#include "common/pkg/archive/extract.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/jsonmessage/jsonmessage.h"
#include "platform/winfs/winfs.h"
#include "registry/service/service.h"

namespace norvak::translume::pkg {
namespace fs = std::filesystem;
namespace types = engineclient::api::types;
namespace {

// A stream of the command-line object as an ostream, for the progress display.
class outBuf : public std::streambuf {
 public:
  // Sets up no buffer, so single characters go through overflow and blocks through xsputn straight
  // to the stream. Keeps a reference: the stream must outlive this object.
  explicit outBuf(cli::streams::Out& out) : out_(out) {}

 protected:
  int overflow(int c) override {
    if (c == EOF) return 0;
    const char ch = static_cast<char>(c);
    // Write returns an error that is true on failure. EOF here, like the 0 in xsputn, makes the
    // ostream set its error state.
    return out_.Write(std::string_view(&ch, 1)) ? EOF : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return out_.Write(std::string_view(s, static_cast<size_t>(n))) ? 0 : n;
  }

 private:
  cli::streams::Out& out_;
};

bool isDigest(std::string_view d) {
  // The length is tested before the digits: 7 characters of prefix and 64 of hash, 71 in all.
  // Upper-case hex digits are refused.
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return false;
  return std::all_of(d.begin() + 7, d.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// A host folder as the engine is given it: a folder of a drive by its Windows name, as the
// program on the Windows host names it; any other path as it is.
std::string bindSource(const std::string& path) {
  const std::string root = platform::winfs::DrivesRoot();
  // The shortest path that qualifies is the root, a slash and one letter. If the root is "/mnt",
  // "/mnt/c" becomes "C:\" and "/mnt/c/Users/me" becomes "C:\Users\me".
  if (root.empty() || !path.starts_with(root + "/") || path.size() < root.size() + 2) return path;
  std::string rest = path.substr(root.size() + 1);  // "c/Users/me"
  // A drive is exactly one letter, followed by a slash or the end, so "/mnt/cache" is an ordinary
  // folder and stays as it is.
  if (rest.size() < 1 || !std::isalpha(static_cast<unsigned char>(rest[0])) || (rest.size() > 1 && rest[1] != '/')) {
    return path;
  }
  std::string out(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
  out += ":\\";
  if (rest.size() > 2) out += rest.substr(2);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

base::Result<std::string> absolutePath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : fs::path(p), ec);
  if (ec) return base::Errorf("%s: %s", p, ec.message());
  // Works on the text alone, so the path need not exist and links are not followed. From /work,
  // "./out/" gives "/work/out" and an empty path gives "/work"; the loop drops trailing slashes
  // but leaves a lone "/".
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Writes the whole text to a new file of the given mode; a file there already is replaced.
base::Error writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the text
  // never lands in the link's target. The mode applies only when the file is created, less the
  // umask; a file already there keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::PathErrno("open", path, errno);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes done. An interrupted
  // call is repeated, not reported.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close can overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::PathErrno("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::PathErrno("close", path, errno);
  return {};
}

}  // namespace

base::Result<std::string> DefaultTransformation(cli::config::configfile::ConfigFile& config) {
  std::string digest(DefaultTransformationDigest);
  // A digest set in the user's configuration replaces the built-in one; an unset or empty value
  // keeps it. The result has the form name@sha256:..., which fixes the exact image content where a
  // tag could move.
  if (auto set = config.PluginConfig("translume", DigestSetting); set && !set->empty()) {
    if (!isDigest(*set)) {
      return base::Errorf("invalid plugins.translume.%s %q: must be sha256: followed by 64 hex digits", DigestSetting,
                          *set);
    }
    digest = *set;
  }
  return std::string(DefaultTransformationName) + "@" + digest;
}

base::Result<std::string> encodeAuth(const engineclient::reference::Reference& ref,
                                     cli::config::configfile::ConfigFile& config) {
  auto info = registry::service::ParseRepositoryInfo(ref);
  if (!info.ok()) return info.error();
  // Credentials are stored per registry, so the lookup key comes from the registry index of the
  // reference, not from the image name.
  const std::string key = registry::service::GetAuthConfigKey(info->Index);
  auto [auth, err] = config.GetAuthConfig(key);
  if (err) return err;
  return types::registry::EncodeAuthConfig(auth);
}

base::Result<types::image::InspectResponse> InspectWithPull(const base::Context& ctx, cli::command::Cli& cli,
                                                           const std::string& ref) {
  auto client = cli.Client();
  auto inspected = client->ImageInspect(ctx, ref);
  // Only "not found" leads to a pull. A found image returns without touching the registry, and any
  // other error would not be cured by pulling.
  if (inspected.ok() || !engineclient::errdefs::IsNotFound(inspected.error())) return inspected;
  auto named = engineclient::reference::ParseNormalizedNamed(ref);
  if (!named.ok()) return named.error();
  auto auth = encodeAuth(*named, cli.ConfigFile());
  if (!auth.ok()) return auth.error();
  types::image::PullOptions options;
  options.RegistryAuth = *auth;
  auto body = client->ImagePull(ctx, ref, options);
  if (!body.ok()) return body.error();
  struct closer {
    httpclient::Body& b;
    ~closer() { b->Close().IgnoreError(); }  // the pull has been read to its end or has failed
  } closeBody{*body};
  outBuf buf(cli.Out());
  std::ostream out(&buf);
  httpclient::Body stream = *body;
  // Adapts the body to the reader the display expects, where a count of 0 marks the end. Without
  // the change from ErrEOF to 0, a completed pull would come back as an error.
  auto source = [stream](char* p, size_t n) -> base::Result<size_t> {
    auto r = stream->Read(p, n);
    if (!r.ok() && base::Is(r.error(), base::ErrEOF)) return size_t(0);
    return r;
  };
  // A successful ImagePull only opens the progress stream. The pull is followed by reading it to
  // the end, and a failure reported on the way comes out here.
  if (base::Error err = engineclient::jsonmessage::DisplayJSONMessagesStream(
          source, out, static_cast<uintptr_t>(cli.Out().FD()), cli.Out().IsTerminal(), nullptr)) {
    return err;
  }
  // The first inspection found nothing, so the details must be asked for again now that the image
  // is present.
  return client->ImageInspect(ctx, ref);
}

base::Error Convert(const base::Context& ctx, cli::command::Cli& cli, const YAML::Node& model,
                    const std::string& output, const std::string& templates,
                    const std::vector<std::string>& transformations) {
  YAML::Emitter emitter;
  emitter << model;
  if (!emitter.good()) return base::Errorf("cannot encode the model: %s", emitter.GetLastError());
  const std::string text = std::string(emitter.c_str()) + "\n";

  std::string tmpl = (fs::temp_directory_path() / "translume-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this call.
  // The folder is created with mode 0700, for its owner alone; the model may hold secret contents.
  if (!::mkdtemp(tmpl.data())) return base::PathErrno("mkdtemp", tmpl, errno);
  const std::string runDir = tmpl;
  struct removeRunDir {
    std::string dir;
    ~removeRunDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{runDir};
  if (base::Error err = writeNewFile(runDir + "/compose.yaml", text, 0600)) return err;

  auto out = absolutePath(output);
  if (!out.ok()) return out.error();
  // The same mounts serve all the transformations, so a later one finds in /out what the earlier
  // ones wrote. /templates is mounted only if a folder was given.
  std::vector<std::string> binds = {base::Sprintf("%s:%s", bindSource(runDir), "/in"),
                                    base::Sprintf("%s:%s", bindSource(*out), "/out")};
  if (!templates.empty()) {
    auto t = absolutePath(templates);
    if (!t.ok()) return t.error();
    binds.push_back(base::Sprintf("%s:%s", bindSource(*t), "/templates"));
  }
  for (const std::string& image : transformations) {
    // Called for its effect: it makes sure the image is present before the container is created.
    // Only the error is used.
    auto inspected = InspectWithPull(ctx, cli, image);
    if (!inspected.ok()) return inspected.error();
    types::container::Config config;
    config.Image = image;
    types::container::HostConfig host;
    // The engine removes the container once it exits, so no guard is needed here as in Create.
    host.AutoRemove = true;
    host.Binds = binds;
    types::network::NetworkingConfig networking;
    auto created = cli.Client()->ContainerCreate(ctx, &config, &host, &networking, nullptr, "");
    if (!created.ok()) return created.error();
    cli::command::container::StartOptions start;
    // Attached, because the run folder is deleted when this function returns; a detached start
    // could return while the container still needs /in. The containers run one after another, and
    // the first error ends the sequence.
    start.Attach = true;
    start.Containers = {created->ID};
    if (base::Error err = cli::command::container::RunStart(ctx, cli, start)) return err;
  }
  return {};
}

base::Error List(const base::Context& ctx, cli::command::Cli& cli) {
  types::image::ListOptions options;
  options.Filters.Add("label", base::Sprintf("%s=%s", TransformationLabel, TransformationLabelValue));
  auto images = cli.Client()->ImageList(ctx, options);
  if (!images.ok()) return images.error();
  for (const auto& img : *images) {
    // An image can have several tags or none. The first tag is printed, or the ID if there is no
    // tag, so each image takes one line.
    const bool tagged = img.RepoTags && !img.RepoTags->empty();
    const std::string line = (tagged ? img.RepoTags->front() : img.ID) + "\n";
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size()) return base::Errno(errno);
  }
  fflush(stdout);
  return {};
}

base::Error Create(const base::Context& ctx, cli::command::Cli& cli, const std::string& path,
                   const std::string& from) {
  auto target = absolutePath(path);
  if (!target.ok()) return target.error();
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as existing. Nothing already at
  // this path is written into.
  if (::lstat(target->c_str(), &st) == 0) return base::Errorf("output folder %s already exists", *target);
  std::error_code ec;
  fs::create_directories(*target + "/templates", ec);
  if (ec && ec != std::errc::file_exists) {
    return base::Errorf("cannot create output folder: %w", base::Error::New(ec.message()));
  }
  fs::permissions(*target, fs::perms(0744), ec);
  fs::permissions(*target + "/templates", fs::perms(0744), ec);
  if (base::Error err = cli::command::ValidateOutputPath(*target)) return err;

  types::container::Config config;
  // The container is created but never started: it serves only to make the image's files readable
  // through the engine.
  config.Image = from;
  types::container::HostConfig host;
  types::network::NetworkingConfig networking;
  auto client = cli.Client();
  auto created = client->ContainerCreate(ctx, &config, &host, &networking, nullptr, "");
  if (!created.ok()) return created.error();
  struct removeContainer {
    std::shared_ptr<engineclient::client::Client> client;
    std::string id;
    ~removeContainer() {
      types::container::RemoveOptions force;
      force.Force = true;
      // Uses a background context so that the removal is still sent when ctx has been cancelled.
      client->ContainerRemove(base::Context::Background(), id, force).IgnoreError();  // a leftover is harmless
    }
  } remove{client, created->ID};

  auto copied = client->CopyFromContainer(ctx, created->ID, "/templates");
  if (!copied.ok()) return copied.error();
  // Declared after the container's guard and so destroyed before it: the stream is closed first,
  // then the container is removed.
  struct closer {
    httpclient::Body b;
    ~closer() { b->Close().IgnoreError(); }  // read to its end or failed already
  } closeStream{copied->content};
  archive::CopyInfo source;
  source.Path = "/templates";
  source.Exists = true;
  // A mode of 0x800001ED has bit 31 set and is a directory with permissions 0755; 0x1ED alone
  // would be a plain file.
  source.IsDir = (copied->stat.Mode & (1u << 31)) != 0;  // the directory bit of the engine's file modes
  if (base::Error err = archive::CopyTo(copied->content, source, *target)) return err;

  // Written last, once the templates are in place, since its COPY line refers to the templates
  // folder beside it. The label is meant to match the filter that List uses to find
  // transformations.
  return writeNewFile(*target + "/Norvakfile",
                      "FROM norvak/translume-transformer\nLABEL com.norvak.translume=transformation\n"
                      "COPY templates /templates\n",
                      0700);
}

}  // namespace norvak::translume::pkg
