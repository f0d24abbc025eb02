// The route cases of file sharing, volumes, network debugging, diagnostics, modules and analytics.
#include <gtest/gtest.h>

#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/backend/client_testing.h"
#include "common/pkg/backend/experiments/experiments.h"

namespace norvak::backend {

// Rows that Cases() in client_test.cpp appends to its own through RecordRouteCases. A row gives
// its name, verb, route, the full URI expected, the body expected, the answer served and the call
// to make; Send and Get build the rows whose call merely passes or returns one record. Each call
// must send exactly one request, since the test that runs the rows counts them. Bodies are
// compared as text, so the order of the JSON members matters.
std::vector<Case> SharingRouteCases() {
  return {
      // file sharing and synchronised shares
      Send("ShareDirectory", "POST", "/filesharing/share", R"({"directory":"C:\\src"})", &Client::ShareDirectory,
           filesharing::Share{"C:\\src"}),
      Send("UnshareDirectory", "POST", "/filesharing/unshare", R"({"directory":"D:\\"})", &Client::UnshareDirectory,
           filesharing::Share{"D:\\"}),
      Send("LockDirectory", "POST", "/locks/lock-directory", R"({"containerId":"c1","path":"C:\\data"})",
           &Client::LockDirectory, locks::DirectoryLock{"c1", "C:\\data"}),
      {"CreateSyncwrightFileShare", "POST", "/syncwright/file-shares", "/syncwright/file-shares",
       R"({"hostPath":"C:\\src"})", R"({"fileShareID":"fs1"})",
       [](Client& c, const base::Context& ctx) {
         // The request's second member is left empty and must not show in the body, which holds
         // hostPath alone.
         EXPECT_EQ(Value(c.CreateSyncwrightFileShare(ctx, {"C:\\src", {}})).FileShareID, "fs1");
       }},
      {"GetSyncwrightFileShares", "GET", "/syncwright/file-shares", "/syncwright/file-shares", "",
       R"([{"compression":{"algorithm":""},"ignore":{"paths":["node_modules"],"syntax":"","vcs":true},)"
       R"("permissions":{},"symlink":{"mode":""},"watch":{"mode":"","pollingInterval":0},)"
       R"("alpha":{"connected":true,"path":"C:\\src","protocol":"local","scanned":true,"files":3},)"
       R"("beta":{"connected":false,"path":"/src","protocol":"engine",)"
       R"("stagingProgress":{"path":"a","receivedSize":1,"expectedSize":2,"receivedFiles":1,"expectedFiles":2,)"
       R"("totalReceivedSize":1}},)"
       R"("conflicts":[{"root":"r","alphaChanges":[{"path":"p","old":null,"new":{"kind":"file","digest":"d"}}],)"
       R"("betaChanges":[]}],"creatingVersion":"1","creationTime":"t","identifier":"fs1","paused":false,)"
       R"("status":"watching","version":1}])",
       [](Client& c, const base::Context& ctx) {
         // The answer holds one share with its members filled unevenly, so that present, absent
         // and null values are decoded in one pass.
         auto shares = Value(c.GetSyncwrightFileShares(ctx));
         // ASSERT returns from this lambda only, not from the test that called it. That is enough
         // to protect the index below.
         ASSERT_EQ(shares.size(), 1u);
         const auto& s = shares[0];
         EXPECT_EQ(s.Identifier, "fs1");
         EXPECT_EQ(s.Ignore.Paths, (std::vector<std::string>{"node_modules"}));
         EXPECT_TRUE(s.Alpha.Connected);
         EXPECT_EQ(s.Alpha.Files, 3);
         // Only beta has stagingProgress in the answer; the member is optional, so its presence is
         // asserted before it is read.
         ASSERT_TRUE(s.Beta.StagingProgress.has_value());
         EXPECT_EQ(s.Beta.StagingProgress->ExpectedFiles, 2);
         ASSERT_EQ(s.Conflicts.size(), 1u);
         ASSERT_EQ(s.Conflicts[0].AlphaChanges.size(), 1u);
         // A change records a side that does not exist as null: "old":null must become a null
         // pointer, while "new" points to a decoded entry.
         EXPECT_EQ(s.Conflicts[0].AlphaChanges[0].Old, nullptr);
         // Checked fatally, because the next line follows the pointer.
         ASSERT_NE(s.Conflicts[0].AlphaChanges[0].New, nullptr);
         EXPECT_EQ(s.Conflicts[0].AlphaChanges[0].New->Digest, "d");
       }},
      Get("GetSyncwrightFileSharesConfig", "GET", "/syncwright/file-shares/config",
          R"({"active":true,"compose":{"manageBindMounts":true}})", &Client::GetSyncwrightFileSharesConfig,
          syncwright::FileSharesConfig{true, {true}}),
      // volumes
      {"AddVolumeBackup", "POST", "/volume/data/backup", "/volume/data/backup",
       R"({"backup":{"fileName":"d.tar","path":"C:\\b","type":"FileBackup","image":"","registryImage":""},)"
       R"("overwriteData":true,"recurrence":{"frequency":"weekly","time":"2025-01-01T09:30:00Z","weekDays":[1,3]}})",
       "",
       [](Client& c, const base::Context& ctx) {
         // A weekly schedule: weekDays appears in the body as [1,3], and monthDay, which is not
         // set, is left out.
         volumebackup::BackupSchedule s;
         s.Backup = {"d.tar", "C:\\b", "FileBackup", "", ""};
         s.OverwriteData = true;
         s.Recurrence.Frequency = "weekly";
         // The time is parsed from the same text that the body expects, so the row also checks
         // that the value is written back unchanged.
         s.Recurrence.Time.t = *base::ParseRFC3339("2025-01-01T09:30:00Z");
         s.Recurrence.WeekDays = {1, 3};
         NoError(c.AddVolumeBackup(ctx, "data", s));
       }},
      {"UpdateVolumeBackup", "PUT", "/volume/data/backup", "/volume/data/backup",
       R"({"backup":{"fileName":"","path":"","type":"ImageBackup","image":"img","registryImage":""},)"
       R"("overwriteData":false,"recurrence":{"frequency":"monthly","monthDay":3,"time":"2025-01-01T09:30:00Z"}})",
       "",
       [](Client& c, const base::Context& ctx) {
         // OverwriteData is not assigned here and the body still expects "overwriteData":false, so
         // a false flag is written and not dropped.
         volumebackup::BackupSchedule s;
         s.Backup = {"", "", "ImageBackup", "img", ""};
         // The monthly counterpart: monthDay 3 is written and the empty weekDays is left out. The
         // empty strings of Backup, in contrast, appear in the body as "".
         s.Recurrence = {"monthly", 3, *base::ParseRFC3339("2025-01-01T09:30:00Z"), {}};
         NoError(c.UpdateVolumeBackup(ctx, "data", s));
       }},
      {"ExportVolumeToCloud", "POST", "/volume/export/cloud", "/volume/export/cloud?volume=data",
       R"({"cloudType":"aws","url":"https://b.s3.amazonaws.com"})", "",
       [](Client& c, const base::Context& ctx) {
         // The volume must end up in the query and the braced cloud record in the body; the row
         // fails if the two are mixed up.
         NoError(c.ExportVolumeToCloud(ctx, "data", {"aws", "https://b.s3.amazonaws.com"}));
       }},
      {"ExportVolumeToRegistry", "POST", "/volume/export/registry", "/volume/export/registry?volume=data",
       R"({"reference":"r.io/v:1"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.ExportVolumeToRegistry(ctx, "data", {"", "r.io/v:1"})); }},
      {"ImportVolumeFromRegistry", "POST", "/volume/import/registry", "/volume/import/registry?volume=v+1",
       R"({"base64EncodedAuth":"e30=","reference":"r.io/v:1"})", "",
       [](Client& c, const base::Context& ctx) {
         // The space in "v 1" checks the escaping, as it has to arrive as "+". The first member is
         // sent here as base64EncodedAuth, whereas the export row above leaves it empty and
         // expects it to be missing from the body.
         NoError(c.ImportVolumeFromRegistry(ctx, "v 1", {"e30=", "r.io/v:1"}));
       }},
      Get("GetVolumeProgress", "GET", "/volume/progress", R"({"data":"clone"})", &Client::GetVolumeProgress,
          std::map<std::string, volumebackup::Action>{{"data", "clone"}}),
      // network debugging and the proxy lock
      Get("GetPortForwards", "GET", "/network/port-forwards",
          R"([{"proto":"tcp","mode":"IPv4-only","out_ip":"127.0.0.1","out_port":80,"in_ip":"10.0.0.2","in_port":8080}])",
          &Client::GetPortForwards,
          std::vector<debug::PortForward>{{"tcp", "IPv4-only", "127.0.0.1", 80, "", "10.0.0.2", 8080, "", ""}}),
      {"GetTcpStats", "GET", "/network/tcp", "/network/tcp", "",
       R"({"c1":{"dstIP":"1.2.3.4","dstPort":443,"openAt":"2025-01-01T00:00:00.5Z","openFor":"1m30.25s"}})",
       [](Client& c, const base::Context& ctx) {
         auto all = Value(c.GetTcpStats(ctx));
         // The lookups below use operator[], which would insert a default entry for a missing key,
         // so the key's presence is established first.
         ASSERT_EQ(all.count("c1"), 1u);
         EXPECT_EQ(all["c1"].DstPort, 443);
         // The duration is kept as the text that was received; no conversion to a number takes
         // place.
         EXPECT_EQ(all["c1"].OpenFor, "1m30.25s");
         // Half a second must survive the decoding. It is printed as .5, without trailing zeros,
         // just as the answer has it.
         EXPECT_EQ(base::FormatRFC3339Nano(*all["c1"].OpenAt.t), "2025-01-01T00:00:00.5Z");
       }},
      Send("LockProxy", "POST", "/proxy/lock", R"({"timeout":30000000000})", &Client::LockProxy,
           proxy::Info{30000000000}),
      // diagnostics
      Get("GatherDiagnostics", "POST", "/diagnostics/gather", R"({"id":"ABC/20250314093005","path":"C:\\d.zip"})",
          &Client::GatherDiagnostics, diagnostics::Bundle{"ABC/20250314093005", "C:\\d.zip"}),
      Get("GetDiagnosticsStatus", "GET", "/diagnostics/status", R"({"state":"running"})",
          &Client::GetDiagnosticsStatus, diagnostics::Status{"running"}),
      Send("UploadDiagnostics", "POST", "/diagnostics/upload", R"({"id":"ABC/1","path":"p"})",
           &Client::UploadDiagnostics, diagnostics::Bundle{"ABC/1", "p"}),
      // modules, usage analytics and experiments
      {"GetAvailableUpdates", "GET", "/modules/updates", "/modules/updates", "",
       R"([{"module":{"currentVersion":"1","label":"L","name":"m","source":{"digest":"d","image":"i","type":"t"},)"
       R"("type":"plugin","version":"2"},"type":"update_available"}])",
       [](Client& c, const base::Context& ctx) {
         auto updates = Value(c.GetAvailableUpdates(ctx));
         // Guards updates[0] below. The inner "type" is the module's and the outer one the
         // event's, and the two must not be confused in decoding.
         ASSERT_EQ(updates.size(), 1u);
         EXPECT_EQ(updates[0].Type, "update_available");
         EXPECT_EQ(updates[0].Module.Name, "m");
       }},
      {"GetModuleList", "GET", "/modules", "/modules", "", "{}",
       [](Client& c, const base::Context& ctx) { EXPECT_TRUE(Value(c.GetModuleList(ctx)).Modules.empty()); }},
      Send("IncreaseUsageCount", "POST", "/usage", R"({"command":"run","count":2})", &Client::IncreaseUsageCount,
           analytics::Usage{"run", "", 2, 0, 0, "", ""}),
      {"Track", "POST", "/analytics/track", "/analytics/track", R"({"body":{"n":1},"event":"e"})", "",
       [](Client& c, const base::Context& ctx) { NoError(c.Track(ctx, {{{"n", 1}}, "e"})); }},
      {"UpdateImageUsage", "POST", "/usage/image", "/usage/image",
       R"({"image":"alpine","labels_total":2,"mounts":[{"readOnly":true,"target":"/d","type":"bind"}],"tty":true})",
       "",
       [](Client& c, const base::Context& ctx) {
         // Only four fields are set, and the body expects exactly these: the members left at their
         // defaults are omitted. The mount's own values are written in full, "readOnly" included.
         analytics::ImageUsage u;
         u.Image = "alpine";
         u.LabelsTotal = 2;
         u.Mounts = {{true, "/d", "bind"}};
         u.Tty = true;
         NoError(c.UpdateImageUsage(ctx, u));
       }},
      Send("UpdateNorvakCliUsage", "POST", "/usage/norvak-cli", R"({"flag":"--debug","verbose":true})",
           &Client::UpdateNorvakCliUsage, analytics::NorvakCliUsage{0, "--debug", "", true}),
      {"GetExperiment", "GET", "/experiments", "/experiments?name=onboarding", "",
       R"({"enabled":true,"variables":null})",
       [](Client& c, const base::Context& ctx) {
         // "variables":null must decode to an absent value, which is different from an empty
         // collection of variables.
         auto e = Value(c.GetExperiment(ctx, "onboarding"));
         EXPECT_TRUE(e.Enabled);
         EXPECT_FALSE(e.Variables.has_value());
       }},
      Send("TrackExperiment", "POST", "/experiments/track", R"({"name":"shown"})", &Client::TrackExperiment,
           experiments::Event{"shown", {}})
  };
}

}  // namespace norvak::backend
