// Start-up: hook threads, the version block, and what the version record says.
#include <regex>
#include <string>

#include "core_fixture.h"
#include "memmgr.h"
#include "nvm.h"
#include "velkor_applications.h"

using velkor::testing::CoreTest;
using StartupTest = CoreTest;

namespace {
int hooks_run = 0;
void hook() { ++hooks_run; }
// At file scope because each hook thread keeps a pointer to its row after velkor_run_startup_hooks
// has returned.
const VelkorInternalOnStartHook kHooks[] = {{hook, 1024}, {hook, 512}, {hook, 2560}};
}  // namespace

TEST_F(StartupTest, HookThreadsAreReapedAndTheirMemoryReturnsToTheHeap) {
  size_t before = 0, after = 0;
  UBaseType_t tasks_before = 0, tasks_after = 0;
  run_in_thread("Main", [&] {
    before = memmgr_get_free_heap();
    // Tasks are counted as well as heap, so a hook thread that lingers is noticed too.
    tasks_before = uxTaskGetNumberOfTasks();
    velkor_run_startup_hooks(kHooks, 3);
    omek_delay_ms(50);  // the hooks run and the reaper collects them
    after = memmgr_get_free_heap();
    tasks_after = uxTaskGetNumberOfTasks();
  });
  EXPECT_EQ(hooks_run, 3);
  EXPECT_EQ(tasks_after, tasks_before);
  EXPECT_EQ(after, before);
  EXPECT_NE(log_.find("[SvcStartup] \x1b[0mRunning 3 startup hooks\r\n"), std::string::npos) << log_;
}

TEST_F(StartupTest, VersionBlockNamesTheBuild) {
  run_in_thread("Main", [] {
    velkor_print_version("Firmware", version_get());
    velkor_print_version("Radio", nullptr);
  });
  // The build's own values vary, so only their shape is matched: a version starting with r, a
  // dashed date, eight hex digits and an optional dirty mark.
  std::regex block(
      "\\[I\\]\\[Velkor\\] \x1b\\[0m\r\n\tFirmware version:\tr[0-9a-z-]+\r\n\tBuild date:\t\t[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "\r\n\tGit Commit:\t\t[0-9a-f]{8} \\(0\\)( \\(dirty\\))?\r\n\tGit Branch:\t\t[^\r]+\r\n");
  EXPECT_TRUE(std::regex_search(log_, block)) << log_;
  EXPECT_NE(log_.find("No build info for Radio\r\n"), std::string::npos);
}

TEST(VersionTest, GettersReadTheGivenRecordOrTheBuildsOwn) {
  Version other = *version_get();
  // Only the copy is changed, so a getter that ignored its argument would return the build's own
  // hash and fail.
  other.git_hash = "0badc0de";
  other.build_is_dirty = true;
  EXPECT_STREQ(version_get_githash(&other), "0badc0de");
  EXPECT_TRUE(version_get_dirty_flag(&other));
  EXPECT_FALSE(version_get_dirty_flag(nullptr));
  EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
  EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
  // A null argument falls back to the record that version_get returns.
  EXPECT_STREQ(version_get_githash(nullptr), version_get()->git_hash);
  EXPECT_EQ(strlen(version_get()->git_hash), 8u);
  EXPECT_EQ(version_get()->magic, 0xBE40);
}

TEST(VelkorTables, TheNvmHookRunsWithItsStack) {
  bool found = false;
  // Searched by callback and not by index, so rows may be added or moved; `found` makes a missing
  // row fail, since the stack check alone would be skipped.
  for (size_t i = 0; i < VELKOR_ON_SYSTEM_START_COUNT; ++i) {
    if (VELKOR_ON_SYSTEM_START[i].callback == nvm_on_system_start) {
      EXPECT_EQ(VELKOR_ON_SYSTEM_START[i].stack_size, 2560u);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}
