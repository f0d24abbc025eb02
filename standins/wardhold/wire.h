// The service's request and answer records as the stand-in reads and writes them. They are the
// stand-in's own, not the client's: a key the client spells wrong then fails the client's tests
// instead of passing on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/describe.h"

namespace norvak::wardhold::wire {

// Counts and sizes start at 0, so a key missing from the request looks the same as an explicit 0.
struct CreateSettings {
  int64_t Cpus = 0;
  std::string DataFolder;
  int64_t DiskSizeMiB = 0;
  int64_t MemoryMiB = 0;
};
// A new field must be added to this list as well as to the struct, and its JSON key to the tags
// below; code that walks the description does not see a member left out of it.
BOOST_DESCRIBE_STRUCT(CreateSettings, (), (Cpus, DataFolder, DiskSizeMiB, MemoryMiB))
NORVAK_TAGS(CreateSettings, {"Cpus", R"(json:"cpus")"}, {"DataFolder", R"(json:"dataFolder")"},
            {"DiskSizeMiB", R"(json:"diskSizeMiB")"}, {"MemoryMiB", R"(json:"memoryMiB")"})

struct DestroySettings {
  std::string DataFolder;
  // Stays false when the request does not name it.
  bool KeepDisk = false;
};
BOOST_DESCRIBE_STRUCT(DestroySettings, (), (DataFolder, KeepDisk))
NORVAK_TAGS(DestroySettings, {"DataFolder", R"(json:"dataFolder")"}, {"KeepDisk", R"(json:"keepDisk")"})

struct DiskMove {
  std::string OldDir;
  std::string NewDir;
};
// These keys are capitalised, unlike the lower-case ones of the create and destroy settings.
BOOST_DESCRIBE_STRUCT(DiskMove, (), (OldDir, NewDir))
NORVAK_TAGS(DiskMove, {"OldDir", R"(json:"OldDir")"}, {"NewDir", R"(json:"NewDir")"})

struct StartSettings {
  // The start route binds and records these settings, but they do not affect its answer: that
  // depends on the host description alone.
  std::string DaemonJSON;
  std::string UserCertsDir;
  int64_t OverrideWindowsNorvakdPort = 0;
  std::string OverrideProxyExclude;
  bool Stage = false;
};
BOOST_DESCRIBE_STRUCT(StartSettings, (),
                      (DaemonJSON, UserCertsDir, OverrideWindowsNorvakdPort, OverrideProxyExclude, Stage))
NORVAK_TAGS(StartSettings, {"DaemonJSON", R"(json:"daemonJSON")"}, {"UserCertsDir", R"(json:"userCertsDir")"},
            {"OverrideWindowsNorvakdPort", R"(json:"overrideWindowsNorvakdPort")"},
            {"OverrideProxyExclude", R"(json:"overrideProxyExclude")"}, {"Stage", R"(json:"stage")"})

struct DownloadPolicy {
  bool Stage = false;
  std::string HTTPProxy;
  std::string AppVersion;
  std::string UserID;
  // Decides by being empty or not whether a policy is stored. The download handler replaces it
  // before recording, so its text must not be copied into another field.
  std::string Token;
};
BOOST_DESCRIBE_STRUCT(DownloadPolicy, (), (Stage, HTTPProxy, AppVersion, UserID, Token))
NORVAK_TAGS(DownloadPolicy, {"Stage", R"(json:"Stage")"}, {"HTTPProxy", R"(json:"HTTPProxy")"},
            {"AppVersion", R"(json:"AppVersion")"}, {"UserID", R"(json:"UserID")"}, {"Token", R"(json:"Token")"})

struct Feature {
  // Looked up as an exact, case-sensitive key in the host's feature map. Description plays no part
  // in that and is returned as it came.
  std::string Name;
  std::string Description;
};
BOOST_DESCRIBE_STRUCT(Feature, (), (Name, Description))
NORVAK_TAGS(Feature, {"Name", R"(json:"Name")"}, {"Description", R"(json:"Description")"})

struct MissingFeatures {
  // A feature goes in at most one of the lists; an enabled one is in neither.
  std::vector<Feature> NotAvailable;
  std::vector<Feature> NotEnabled;
};
BOOST_DESCRIBE_STRUCT(MissingFeatures, (), (NotAvailable, NotEnabled))
NORVAK_TAGS(MissingFeatures, {"NotAvailable", R"(json:"NotAvailable")"}, {"NotEnabled", R"(json:"NotEnabled")"})

struct CheckVirtualization {
  // The default host fills this record by position, {true, false, "", true}. Exchanging the first
  // two fields would still compile but change the answer.
  bool VmmsServiceAvailable = false;
  bool VmmsServiceAlreadyRunning = false;
  std::string VmmsServiceError;
  bool HypervisorPresent = false;
};
BOOST_DESCRIBE_STRUCT(CheckVirtualization, (),
                      (VmmsServiceAvailable, VmmsServiceAlreadyRunning, VmmsServiceError, HypervisorPresent))
NORVAK_TAGS(CheckVirtualization, {"VmmsServiceAvailable", R"(json:"VmmsServiceAvailable")"},
            {"VmmsServiceAlreadyRunning", R"(json:"VmmsServiceAlreadyRunning")"},
            {"VmmsServiceError", R"(json:"VmmsServiceError")"}, {"HypervisorPresent", R"(json:"HypervisorPresent")"})

// The signing routes' records: byte fields travel as base64 texts.
struct SignRequest {
  // The caller's bytes alone; the signing prefix is added by the service and does not travel.
  std::vector<uint8_t> Data;
};
BOOST_DESCRIBE_STRUCT(SignRequest, (), (Data))
NORVAK_TAGS(SignRequest, {"Data", R"(json:"data")"})

struct SignResponse {
  // 64 raw bytes, which take 88 characters in padded base64.
  std::vector<uint8_t> Signature;
  // The 34 bytes of "v1" and the public key. A client sends them back unchanged when it asks for
  // verification.
  std::vector<uint8_t> Key;
};
BOOST_DESCRIBE_STRUCT(SignResponse, (), (Signature, Key))
NORVAK_TAGS(SignResponse, {"Signature", R"(json:"signature")"}, {"Key", R"(json:"key")"})

struct VerifyRequest {
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Signature;
  // Must equal the service's own key in all 34 bytes, prefix included; otherwise the request is
  // refused before Signature is looked at.
  std::vector<uint8_t> Key;
};
BOOST_DESCRIBE_STRUCT(VerifyRequest, (), (Data, Signature, Key))
NORVAK_TAGS(VerifyRequest, {"Data", R"(json:"data")"}, {"Signature", R"(json:"signature")"},
            {"Key", R"(json:"key")"})

}  // namespace norvak::wardhold::wire
