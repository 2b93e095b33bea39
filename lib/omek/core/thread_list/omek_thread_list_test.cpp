// Thread list snapshots in a booted runtime, virtual time.
#include "omek_thread_list.h"

#include <string>

#include "core_fixture.h"

using velkor::testing::CoreTest;

namespace {

using ThreadListTest = CoreTest;

// Returns the first row with this name, or nullptr when there is none. The pointer refers to the
// list's own row, so it must not be used after the list is freed.
OmekThreadListItem* find(OmekThreadList* list, const std::string& name) {
  for (size_t i = 0; i < omek_thread_list_size(list); i++)
    if (name == omek_thread_list_get_at(list, i)->name) return omek_thread_list_get_at(list, i);
  return nullptr;
}

TEST_F(ThreadListTest, IdleTakesAlmostAllOfAnIdleSecondAndForeignTasksAreSystem) {
  // Results sit in statics because the thread body is a captureless lambda. The starting values
  // lie outside what is expected, so a body that never ran fails the checks below.
  static float idle_cpu = -1, own_cpu = -1, first_idle = -1;
  static std::string timer_app, own_app, own_state;
  static size_t timer_heap = 99;
  static uint32_t own_stack = 0;
  static uint8_t own_priority = 0;
  run_in_thread("Top", [] {
    OmekThreadList* list = omek_thread_list_alloc();
    omek_delay_tick(10);  // let the idle task run once, so its counter has started
    ASSERT_TRUE(omek_thread_enumerate(list));
    first_idle = find(list, "(-_-)")->cpu;
    // This thread sleeps for nearly the whole interval between the two snapshots, which leaves
    // that time to the idle task.
    omek_delay_tick(1000);
    ASSERT_TRUE(omek_thread_enumerate(list));
    idle_cpu = find(list, "(-_-)")->cpu;
    own_cpu = find(list, "Top")->cpu;
    // The thread taking the snapshot is the one executing, hence the state "Running" expected
    // below.
    own_state = find(list, "Top")->state;
    own_app = find(list, "Top")->app_id;
    own_stack = find(list, "Top")->stack_size;
    own_priority = find(list, "Top")->priority;
    OmekThreadListItem* timers = find(list, "TimersSrv");
    ASSERT_NE(timers, nullptr);
    timer_app = timers->app_id;
    timer_heap = timers->heap;
    omek_thread_list_free(list);
  });
  EXPECT_EQ(first_idle, 0.0f);  // one snapshot cannot give a share
  EXPECT_GT(idle_cpu, 95.0f);
  EXPECT_LE(idle_cpu, 100.5f);
  EXPECT_LT(own_cpu, 5.0f);
  EXPECT_EQ(own_state, "Running");
  EXPECT_EQ(own_stack, 2048u);
  EXPECT_EQ(own_priority, 16);
  EXPECT_EQ(timer_app, "system");
  EXPECT_EQ(timer_heap, 0u);
  (void)own_app;
}

TEST_F(ThreadListTest, AThreadThatEndedIsDroppedAndRowsKeepTheirOrder) {
  // Both flags start opposite to their expected values, so each must really be written by the
  // thread body.
  static bool present_before = false, present_after = true;
  static size_t before = 0, after = 0;
  run_in_thread("Top", [] {
    OmekThreadList* list = omek_thread_list_alloc();
    OmekThread* t = omek_thread_alloc_ex("Brief", 1024, [](void*) -> int32_t {
      omek_delay_tick(50);
      return 0;
    }, nullptr);
    omek_thread_start(t);
    // Brief sleeps 50 ticks, so after one tick it still exists for the first snapshot.
    omek_delay_tick(1);
    omek_thread_enumerate(list);
    before = omek_thread_list_size(list);
    present_before = find(list, "Brief") != nullptr;
    // Joining waits for Brief to end, so the second snapshot runs after it is gone and freed.
    omek_thread_join(t);
    omek_thread_free(t);
    omek_thread_enumerate(list);
    after = omek_thread_list_size(list);
    present_after = find(list, "Brief") != nullptr;
    omek_thread_list_free(list);
  });
  EXPECT_TRUE(present_before);
  EXPECT_FALSE(present_after);
  EXPECT_EQ(after, before - 1);
}

// One row's two counter readings, the total runtimes given to two successive process calls, and
// the resulting percentage.
struct CpuCase {
  const char* name;
  uint32_t previous, current, runtime_previous, runtime_current;
  float expected;
};
void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }
class ThreadListCpuTest : public CoreTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(ThreadListCpuTest, ShareFromCounters) {
  static CpuCase c;
  static float cpu = -1;
  static size_t remaining = 99;
  c = GetParam();
  run_in_thread("T", [] {
    OmekThreadList* list = omek_thread_list_alloc();
    // The handles are made-up numbers that serve only as row keys here.
    OmekThreadListItem* row = omek_thread_list_get_or_insert(list, reinterpret_cast<OmekThread*>(0x1000));
    OmekThreadListItem* gone = omek_thread_list_get_or_insert(list, reinterpret_cast<OmekThread*>(0x2000));
    gone->tick = 1;
    omek_thread_list_process(list, c.runtime_previous, 2);  // drops both (tick 0 and 1 are not 2)
    // The earlier row was dropped, so its pointer is stale; this fetches a fresh zero-filled one.
    // The call above also left runtime_previous as the baseline for the next.
    row = omek_thread_list_get_or_insert(list, reinterpret_cast<OmekThread*>(0x1000));
    row->counter_previous = c.previous;
    row->counter_current = c.current;
    // Must equal the tick passed to the next call, or this row would be dropped too.
    row->tick = 3;
    omek_thread_list_process(list, c.runtime_current, 3);
    cpu = row->cpu;
    remaining = omek_thread_list_size(list);
    omek_thread_list_free(list);
  });
  EXPECT_EQ(remaining, 1u);
  EXPECT_NEAR(cpu, c.expected, 0.01);
}

// Quarter: (350 - 100) / (2000 - 1000) = 25%. WrappedCounters: unsigned subtraction gives 356 /
// 1024 = 34.765625% across the wrap. A previous counter of 0 gives 0 rather than 50%, and 4999 /
// 1000, about 500%, is reported as 0.
INSTANTIATE_TEST_SUITE_P(
    Counters, ThreadListCpuTest,
    ::testing::Values(CpuCase{"Quarter", 100, 350, 1000, 2000, 25.0f},
                      CpuCase{"WrappedCounters", 0xFFFFFF00u, 0x00000064u, 0xFFFFFC00u, 0x00000000u, 34.765625f},
                      CpuCase{"FirstSnapshotIsZero", 0, 500, 0, 1000, 0.0f},
                      CpuCase{"AboveTwoHundredIsDropped", 1, 5000, 1000, 2000, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
