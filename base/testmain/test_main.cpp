// The main of every test binary. The process's tasks stop once the tests are done, while what
// they may still use is alive: function-local statics first used after the task group was made
// (component loggers, caches) are torn down at exit before the group's own exit handler runs.
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testmain/user_data.h"

int main(int argc, char** argv) {
  norvak::testmain::KeepUserDataOut();
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  norvak::base::StopProcessTasks();
  return rc;
}
