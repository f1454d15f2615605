/*
 * Registers, before main runs, a test environment that deletes the folders listed by TempDir after
 * the last test, ignoring removal errors.
 */
#include "DriveTestSupport.h"

namespace kel::test {
namespace {

class RemoveTempDirs final : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    for (const std::string& dir : TempDirs()) std::filesystem::remove_all(dir, ignored);
  }
};

::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new RemoveTempDirs);

}  // namespace
}  // namespace kel::test
