// The container calls against a real engine API service.
#include <gtest/gtest.h>

#include <cstring>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/client/hijack.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/stdcopy/stdcopy.h"

namespace norvak::engineclient::client {
namespace {

namespace container = api::types::container;

const base::Context kBg = base::Context::Background();
constexpr const char* kImage = "localhost/f1-busybox:latest";

// A tar archive holding one regular file.
std::string TarOf(const std::string& name, const std::string& content) {
  std::string header(512, '\0');
  auto put = [&](size_t off, const std::string& v) { std::memcpy(&header[off], v.data(), v.size()); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, base::Sprintf("%011o", content.size()));
  put(136, "00000000000");
  put(156, "0");
  put(257, "ustar");
  put(263, "00");
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  put(148, base::Sprintf("%06o", sum));
  header[154] = '\0';
  std::string out = header + content;
  out.append((512 - content.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

// Splits a framed stream into its standard output and standard error.
std::pair<std::string, std::string> Demux(const stdcopy::Reader& src) {
  std::string out, err;
  auto to = [](std::string& s) {
    return [&s](std::string_view d) -> base::Result<size_t> {
      s.append(d);
      return d.size();
    };
  };
  auto r = stdcopy::StdCopy(to(out), to(err), src);
  EXPECT_FALSE(r.err) << r.err.Message();
  return {out, err};
}

stdcopy::Reader BodyReader(const httpclient::Body& body) {
  return [body](char* buf, size_t n) { return body->Read(buf, n); };
}

class ContainerEngine : public testing::RealEngineTest {
 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto id = engine_->ImportBusybox(kImage);
    ASSERT_TRUE(id.ok()) << id.error().Message();
  }

  std::string Create(const std::string& name, std::vector<std::string> cmd, bool open_stdin = false) {
    container::Config config;
    config.Image = kImage;
    config.Cmd = api::types::strslice::StrSlice(cmd.begin(), cmd.end());
    config.Labels = std::map<std::string, std::string>{{"f1", name}};
    config.OpenStdin = config.StdinOnce = config.AttachStdin = open_stdin;
    config.AttachStdout = config.AttachStderr = open_stdin;
    container::HostConfig host;
    host.NetworkMode = container::NetworkMode{"none"};
    auto created = client_->ContainerCreate(kBg, &config, &host, nullptr, nullptr, name);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->ID : "";
  }

  container::WaitResponse Wait(const std::string& id) {
    auto q = client_->ContainerWait(kBg, id, "not-running");
    container::WaitResponse out;
    base::Select(kBg, {base::SelectCase::Recv<container::WaitResponse>(*q.results,
                                                                       [&](auto v) { out = v.value_or(out); }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](auto e) {
                         ADD_FAILURE() << (e ? e->Message() : "closed");
                       })});
    return out;
  }

};

TEST_F(ContainerEngine, LifecycleLogsListAndNotFound) {
  const std::string id = Create("f1-echo", {"sh", "-c", "echo out; echo err 1>&2; exit 3"});
  ASSERT_FALSE(id.empty());

  ASSERT_FALSE(client_->ContainerStart(kBg, " f1-echo ", {}));
  EXPECT_EQ(Wait(id).StatusCode, 3);

  container::LogsOptions logs;
  logs.ShowStdout = logs.ShowStderr = true;
  auto body = client_->ContainerLogs(kBg, "f1-echo", logs);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  auto [out, err] = Demux(BodyReader(*body));
  (*body)->Close().IgnoreError();
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");

  auto inspect = client_->ContainerInspect(kBg, id);
  ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
  ASSERT_TRUE(inspect->ContainerJSONBase && inspect->ContainerJSONBase->State);
  EXPECT_EQ(inspect->ContainerJSONBase->Name, "/f1-echo");
  EXPECT_EQ(inspect->ContainerJSONBase->State->Status, "exited");
  EXPECT_EQ(inspect->ContainerJSONBase->State->ExitCode, 3);

  auto [with_raw_got, raw_err] = client_->ContainerInspectWithRaw(kBg, "f1-echo", false);
  ASSERT_FALSE(raw_err) << raw_err.Message();
  EXPECT_NE(with_raw_got.raw.find(id), std::string::npos);

  struct ListCase {
    std::string filter_key, filter_value;
    bool all;
    size_t want;
  };
  const ListCase lists[] = {{"label", "f1=f1-echo", true, 1},
                            {"label", "f1=other", true, 0},
                            {"name", "f1-echo", false, 0},  // exited: only with All
                            {"status", "exited", true, 1}};
  for (const auto& lc : lists) {
    SCOPED_TRACE(lc.filter_key + "=" + lc.filter_value);
    container::ListOptions options;
    options.All = lc.all;
    options.Filters.Add(lc.filter_key, lc.filter_value);
    auto list = client_->ContainerList(kBg, options);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    ASSERT_EQ(list->size(), lc.want);
    if (lc.want == 1) {
      EXPECT_EQ((*list)[0].ID, id);
    }
  }

  ASSERT_FALSE(client_->ContainerRemove(kBg, id, {}));
  base::Error gone_err = client_->ContainerInspect(kBg, id).error();
  EXPECT_TRUE(errdefs::IsNotFound(gone_err)) << gone_err.Message();
  EXPECT_TRUE(errdefs::IsNotFound(client_->ContainerStart(kBg, "no-such-f1", {})));
}

TEST_F(ContainerEngine, RunningContainerExecArchiveStatsAndPrune) {
  const std::string id = Create("f1-sleeper", {"sleep", "300"});
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(client_->ContainerStart(kBg, id, {}));

  // A file in; the engine serves no path statistics header of ours, the fixture tests cover those.
  ASSERT_FALSE(client_->CopyToContainer(kBg, id, "/tmp", httpclient::StringBody(TarOf("hello.txt", "hello f1\n")),
                                        {}));
  // Exec with its output attached.
  container::ExecOptions exec;
  exec.AttachStdout = exec.AttachStderr = true;
  exec.Cmd = std::vector<std::string>{"sh", "-c", "cat /tmp/hello.txt; echo oops 1>&2"};
  auto exec_id = client_->ContainerExecCreate(kBg, id, exec);
  ASSERT_TRUE(exec_id.ok()) << exec_id.error().Message();
  auto attached = client_->ContainerExecAttach(kBg, exec_id->ID, {});
  ASSERT_TRUE(attached.ok()) << attached.error().Message();
  auto [out, err] = Demux([&](char* buf, size_t n) { return attached->Reader.Read(buf, n); });
  attached->Close();
  EXPECT_EQ(out, "hello f1\n");
  EXPECT_EQ(err, "oops\n");
  auto exec_inspect = client_->ContainerExecInspect(kBg, exec_id->ID);
  ASSERT_TRUE(exec_inspect.ok()) << exec_inspect.error().Message();
  EXPECT_EQ(exec_inspect->ContainerID, id);
  EXPECT_FALSE(exec_inspect->Running);

  base::Error missing_err = client_->ContainerStatPath(kBg, id, "/no/such/file").error();
  EXPECT_TRUE(errdefs::IsNotFound(missing_err)) << missing_err.Message();

  // One statistics sample.
  auto stats = client_->ContainerStatsOneShot(kBg, id);
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  auto sample = httpclient::ReadAll(*stats->Body);
  stats->Body->Close().IgnoreError();
  ASSERT_TRUE(sample.ok());
  base::json::Any parsed = base::json::Any::parse(*sample, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << *sample;

  // A running container is not removed without force, nor pruned.
  EXPECT_TRUE(client_->ContainerRemove(kBg, id, {})) << "remove of a running container";
  ASSERT_FALSE(client_->ContainerKill(kBg, id, "SIGKILL"));
  EXPECT_EQ(Wait(id).StatusCode, 137);
  auto report = client_->ContainersPrune(kBg, {});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  ASSERT_TRUE(report->ContainersDeleted);
  EXPECT_EQ(*report->ContainersDeleted, std::vector<std::string>{id});
}

TEST_F(ContainerEngine, AttachCarriesInputAndOutput) {
  const std::string id = Create("f1-attach", {"sh", "-c", "read x; echo got $x"}, true);
  ASSERT_FALSE(id.empty());
  container::AttachOptions options;
  options.Stream = options.Stdin = options.Stdout = options.Stderr = true;
  auto attached = client_->ContainerAttach(kBg, id, options);
  ASSERT_TRUE(attached.ok()) << attached.error().Message();
  ASSERT_FALSE(client_->ContainerStart(kBg, id, {}));
  const std::string line = "abc\n";
  ASSERT_TRUE(attached->Conn->Write(line.data(), line.size()).ok());
  auto [out, err] = Demux([&](char* buf, size_t n) { return attached->Reader.Read(buf, n); });
  attached->Close();
  EXPECT_EQ(out, "got abc\n");
  EXPECT_EQ(Wait(id).StatusCode, 0);
}

}  // namespace
}  // namespace norvak::engineclient::client
