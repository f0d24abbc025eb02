// Image, network and volume calls against a real engine API service.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/jsonmessage/jsonmessage.h"
#include "platform/env_testing.h"
#include "base/process.h"

namespace norvak::engineclient::client {
namespace {

namespace image = api::types::image;
namespace network = api::types::network;
namespace volume = api::types::volume;

const base::Context kBg = base::Context::Background();

// Two handles on one engine come from the base fixture: engine_ runs the engine's own commands for
// set-up and outside checks, and client_ makes the API calls under test.
class Engine : public testing::RealEngineTest {
 protected:

  // Every byte of a stream; the stream is closed.
  static std::string Drain(const base::Result<httpclient::Body>& body) {
    EXPECT_TRUE(body.ok()) << body.error().Message();
    // A failed call is recorded as a non-fatal failure and gives an empty string, so a caller that
    // needs the bytes must check the size itself, as the save step does.
    if (!body.ok()) return "";
    auto data = httpclient::ReadAll(**body);
    (*body)->Close().IgnoreError();
    // The stream is already closed here, so a read that failed half way releases it too; only the
    // read result decides what is returned.
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : "";
  }

  static jsonmessage::Source SourceOf(const httpclient::Body& body) {
    // The lambda holds its own copy of the body handle and does not close it. Callers close the
    // body themselves once the display has finished reading.
    return [body](char* buf, size_t cap) -> base::Result<size_t> {
      auto n = body->Read(buf, cap);
      // The end of the body becomes a successful read of zero bytes. Other errors pass through
      // unchanged, so a broken stream is not taken for a finished one.
      if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
      return n;
    };
  }

  // A build context of one file: the build definition holding text.
  static std::string ContextOf(const std::string& text) {
    platform::testing::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before tar reads it.
    std::ofstream(dir.Join("Containerfile")) << text;
    // With -C the entry is stored as plain "Containerfile", without the temporary directory in its
    // name; "-f -" writes the archive to standard output, where Output collects it.
    base::Command tar(kBg, "tar", {"-C", dir.path(), "-cf", "-", "Containerfile"});
    auto [out, err] = tar.Output();
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  std::vector<std::string> TagsOf(const std::string& reference) {
    image::ListOptions options;
    options.Filters.Add("reference", reference);
    auto images = client_->ImageList(kBg, options);
    EXPECT_TRUE(images.ok()) << images.error().Message();
    std::vector<std::string> tags;
    // A failed listing counts as an empty one after the failure is recorded, so the loop needs no
    // case of its own.
    for (const auto& img : images.value_or({})) {
      // The filter selects images, not tags: once an image matches, its whole tag list is added.
      // An image without a tag list adds nothing.
      if (img.RepoTags) tags.insert(tags.end(), img.RepoTags->begin(), img.RepoTags->end());
    }
    // Sorting lets callers compare against a fixed list without relying on the order in which the
    // engine reports images or tags.
    std::sort(tags.begin(), tags.end());
    return tags;
  }

};

TEST_F(Engine, ImagesListInspectTagHistorySaveLoadImportRemovePrune) {
  // The later steps tag, save and remove this one image, so a failed import ends the test at once.
  auto imported = engine_->ImportBusybox("localhost/busybox:latest");
  ASSERT_TRUE(imported.ok()) << imported.error().Message();

  EXPECT_EQ(TagsOf("localhost/busybox"), std::vector<std::string>{"localhost/busybox:latest"});
  EXPECT_TRUE(TagsOf("localhost/none").empty());

  auto [inspect_got, err] = client_->ImageInspectWithRaw(kBg, "localhost/busybox:latest");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(inspect_got.record.ID.empty());
  // The raw text has to be the same answer the record was decoded from, so the decoded ID must
  // occur in it.
  EXPECT_NE(inspect_got.raw.find(inspect_got.record.ID), std::string::npos);

  // A base::Error is true when it holds an error, so ASSERT_FALSE demands success here and in the
  // calls below.
  ASSERT_FALSE(client_->ImageTag(kBg, "localhost/busybox:latest", "localhost/copy:1"));
  // The listing shows every tag of the image that the filter matched.
  EXPECT_EQ(TagsOf("localhost/copy"), (std::vector<std::string>{"localhost/busybox:latest", "localhost/copy:1"}));

  auto history = client_->ImageHistory(kBg, "localhost/copy:1");
  ASSERT_TRUE(history.ok()) << history.error().Message();
  EXPECT_FALSE(history->empty());

  const std::string archive = Drain(client_->ImageSave(kBg, {"localhost/copy:1"}));
  // The archive is loaded back after the tag is removed, so an empty string from a failed Drain
  // must stop the test here.
  ASSERT_GT(archive.size(), 1024u);

  auto removed = client_->ImageRemove(kBg, "localhost/copy:1", {});
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  // The entry is searched for as part of the text, which accepts any extra characters the engine
  // puts around the reference.
  EXPECT_NE(std::find_if(removed->begin(), removed->end(),
                         [](const image::DeleteResponse& d) { return d.Untagged.find("localhost/copy:1") != std::string::npos; }),
            removed->end());
  // Only the second name is gone. The image itself remains under localhost/busybox:latest, which
  // this filter does not match.
  EXPECT_TRUE(TagsOf("localhost/copy").empty());

  auto loaded = client_->ImageLoad(kBg, httpclient::StringBody(archive));
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The engine's own progress stream of the load, shown as plain lines.
  std::ostringstream shown;
  // The display reads until the source reports zero bytes and returns an error found in the
  // stream, so success here covers the load itself and not just the start of the answer.
  EXPECT_FALSE(jsonmessage::DisplayJSONMessagesStream(SourceOf(loaded->Body), shown, 0, false, {}));
  loaded->Body->Close().IgnoreError();  // read to its end
  EXPECT_NE(shown.str().find("Loaded image"), std::string::npos) << shown.str();
  // The load puts the removed tag back on the image that never left, so both names show up
  // together again.
  EXPECT_EQ(TagsOf("localhost/copy"), (std::vector<std::string>{"localhost/busybox:latest", "localhost/copy:1"}));

  base::Error nerr = client_->ImageRemove(kBg, "localhost/no-such-image:1", {}).error();
  EXPECT_TRUE(errdefs::IsNotFound(nerr)) << nerr.Message();
  base::Error merr = client_->ImageInspect(kBg, "localhost/no-such-image:1").error();
  EXPECT_TRUE(errdefs::IsNotFound(merr)) << merr.Message();

  // Nothing is dangling here: the prune succeeds and keeps the tagged images.
  auto report = client_->ImagesPrune(kBg, {});
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_FALSE(TagsOf("localhost/busybox").empty());
}

TEST_F(Engine, ABuildStreamEndingInAnErrorGivesThatError) {
  // podman reads the build definition only from the file name of its own default, not from the
  // name this client sends: the build starts, and its stream ends in the engine's error.
  api::types::ImageBuildOptions opts;
  opts.Tags = {"localhost/broken:1"};
  opts.Norvakfile = "Containerfile";
  auto built = client_->ImageBuild(kBg, httpclient::StringBody(ContextOf("FROM localhost/busybox:latest\n")), opts);
  // The call itself succeeds because the request was accepted; the failure arrives later, inside
  // the stream, and comes out of the display call below.
  ASSERT_TRUE(built.ok()) << built.error().Message();
  std::ostringstream shown;
  base::Error err = jsonmessage::DisplayJSONMessagesStream(SourceOf(built->Body), shown, 0, false, {});
  built->Body->Close().IgnoreError();  // read to the error
  ASSERT_TRUE(err) << shown.str();
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
  // A build that ended in an error must not leave its requested tag behind.
  EXPECT_TRUE(TagsOf("localhost/broken:1").empty());
}

TEST_F(Engine, NetworksCreateInspectListConnectRemovePrune) {
  // Network names and labels are seen by every engine service on the machine, whatever its
  // storage: this test's own names keep it apart from others and from leftovers.
  const std::string net = "f2net-" + std::to_string(::getpid());
  // These options are reused for the duplicate create and for the network that is pruned at the
  // end, so all of them carry the label team=<net>.
  network::CreateOptions create;
  create.Driver = "bridge";
  create.Labels = std::map<std::string, std::string>{{"team", net}};
  auto created = client_->NetworkCreate(kBg, net, create);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_FALSE(created->ID.empty());

  // This engine answers a duplicate name with a server error rather than a conflict.
  base::Error derr = client_->NetworkCreate(kBg, net, create).error();
  ASSERT_TRUE(derr);
  EXPECT_NE(derr.Message().find("already"), std::string::npos) << derr.Message();

  // The blanks around the name are trimmed by the client before the path is built, so the lookup
  // finds the network as if they were absent.
  auto inspect = client_->NetworkInspect(kBg, " " + net + " ", {});
  ASSERT_TRUE(inspect.ok()) << inspect.error().Message();
  EXPECT_EQ(inspect->Name, net);
  EXPECT_EQ(inspect->ID, created->ID);
  EXPECT_EQ(inspect->Driver, "bridge");
  ASSERT_TRUE(inspect->Labels);
  EXPECT_EQ(inspect->Labels->at("team"), net);

  struct ListCase {
    std::string key, value;
    size_t want;
  };
  // The last case has a label key that exists with a value that does not, which shows that the
  // value takes part in the match.
  for (const auto& c : std::vector<ListCase>{{"label", "team=" + net, 1}, {"name", net, 1}, {"label", "team=x", 0}}) {
    network::ListOptions options;
    options.Filters.Add(c.key, c.value);
    auto list = client_->NetworkList(kBg, options);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    EXPECT_EQ(list->size(), c.want) << c.key << "=" << c.value;
  }

  ASSERT_TRUE(engine_->ImportBusybox().ok());
  // The container is only created and not started, which is enough to attach it to a network and
  // detach it again.
  auto container = engine_->Run({"create", "--name", "f2c", "localhost/busybox:latest", "sh"});
  ASSERT_TRUE(container.ok()) << container.error().Message();
  network::EndpointSettings settings;
  settings.Aliases = std::vector<std::string>{"web"};
  EXPECT_FALSE(client_->NetworkConnect(kBg, net, "f2c", &settings));
  // Membership is read through the engine's own command rather than the client, so the connect
  // call is not checked by the code under test. The template prints each network name followed by
  // a blank.
  auto joined = engine_->Run({"inspect", "--format", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}", "f2c"});
  ASSERT_TRUE(joined.ok());
  EXPECT_NE(joined->find(net), std::string::npos) << *joined;
  // Detaching the container leaves the network without members before it is removed further down.
  EXPECT_FALSE(client_->NetworkDisconnect(kBg, net, "f2c", false));
  EXPECT_TRUE(errdefs::IsNotFound(client_->NetworkConnect(kBg, net, "no-such-container", nullptr)));

  EXPECT_TRUE(errdefs::IsNotFound(client_->NetworkRemove(kBg, "no-such-network")));
  base::Error gerr = client_->NetworkInspect(kBg, "no-such-network", {}).error();
  EXPECT_TRUE(errdefs::IsNotFound(gerr)) << gerr.Message();

  ASSERT_FALSE(client_->NetworkRemove(kBg, net));
  auto list = client_->NetworkList(kBg, {});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The unfiltered list may hold networks of other users of the machine, so the check looks for
  // this name and expects no particular count.
  for (const auto& n : *list) EXPECT_NE(n.Name, net);

  auto again = client_->NetworkCreate(kBg, net + "-prune", create);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  api::types::filters::Args label;
  label.Add("label", "team=" + net);
  auto report = client_->NetworksPrune(kBg, label);
  ASSERT_TRUE(report.ok()) << report.error().Message();
  // Exactly one name can be expected because the label contains this process's ID and the first
  // network with that label was removed above.
  EXPECT_EQ(report->NetworksDeleted, std::optional<std::vector<std::string>>({net + "-prune"}));
}

TEST_F(Engine, VolumesCreateInspectListRemovePrune) {
  volume::CreateOptions create;
  create.Name = "f2vol";
  create.Labels = {{"team", "f2"}};
  auto vol = client_->VolumeCreate(kBg, create);
  ASSERT_TRUE(vol.ok()) << vol.error().Message();
  EXPECT_EQ(vol->Name, "f2vol");
  EXPECT_EQ(vol->Driver, "local");
  EXPECT_FALSE(vol->Mountpoint.empty());

  // The trailing blank is trimmed by the client, as with network names.
  auto [inspect_got, ierr] = client_->VolumeInspectWithRaw(kBg, "f2vol ");
  ASSERT_FALSE(ierr) << ierr.Message();
  EXPECT_EQ(inspect_got.record.Name, "f2vol");
  ASSERT_TRUE(inspect_got.record.Labels);
  EXPECT_EQ(inspect_got.record.Labels->at("team"), "f2");
  EXPECT_NE(inspect_got.raw.find("f2vol"), std::string::npos);

  struct ListCase {
    std::string key, value;
    size_t want;
  };
  for (const auto& c : std::vector<ListCase>{{"name", "f2vol", 1}, {"label", "team=f2", 1}, {"label", "team=x", 0}}) {
    volume::ListOptions options;
    options.Filters.Add(c.key, c.value);
    auto list = client_->VolumeList(kBg, options);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    // The list may be absent from the answer when nothing matches; that counts as zero volumes.
    EXPECT_EQ(list->Volumes ? list->Volumes->size() : 0, c.want) << c.key << "=" << c.value;
  }

  ASSERT_FALSE(client_->VolumeRemove(kBg, "f2vol", true));
  base::Error gerr = client_->VolumeInspect(kBg, "f2vol").error();
  EXPECT_TRUE(errdefs::IsNotFound(gerr)) << gerr.Message();
  EXPECT_TRUE(errdefs::IsNotFound(client_->VolumeRemove(kBg, "f2vol", false)));

  // Only the name changes. The label stays in the options, so the prune filter below matches this
  // volume, and f2vol is already gone by then.
  create.Name = "f2prune";
  ASSERT_TRUE(client_->VolumeCreate(kBg, create).ok());
  api::types::filters::Args label;
  label.Add("label", "team=f2");
  auto report = client_->VolumesPrune(kBg, label);
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->VolumesDeleted, std::optional<std::vector<std::string>>({"f2prune"}));
}

}  // namespace
}  // namespace norvak::engineclient::client
