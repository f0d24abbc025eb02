// What the component framework's tests share: small records over a small schema, and a factory
// over an in-memory loader that holds it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/component/testing_loader_test.h"

namespace norvak::corehost::component::testing {

using backend::app::LockableBool;
using settingsloader::ValueType;

struct Embedded {
  std::string NorvakBinInstallPath;
  bool EnableCliHints = false;
};
BOOST_DESCRIBE_STRUCT(Embedded, (), (NorvakBinInstallPath, EnableCliHints))

struct CliRecord : Embedded {
  std::optional<bool> TranslumeEnabled;
};
BOOST_DESCRIBE_STRUCT(CliRecord, (Embedded), (TranslumeEnabled))

struct ListRecord {
  std::optional<std::vector<std::string>> Organisations;
  JSONMap LinuxNorvakdConfiguration;
  LockableBool DisableUpdate;
  int64_t MemoryMiB = 0;
};
BOOST_DESCRIBE_STRUCT(ListRecord, (), (Organisations, LinuxNorvakdConfiguration, DisableUpdate, MemoryMiB))

struct OtherRecord {
  bool AutoStart = false;
};
BOOST_DESCRIBE_STRUCT(OtherRecord, (), (AutoStart))

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::shared_ptr<fakeLoader> loader = std::make_shared<fakeLoader>();
  std::shared_ptr<Factory> f;
};

}  // namespace norvak::corehost::component::testing
