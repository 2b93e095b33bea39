// The record registry on a booted core runtime in virtual time: opening
// before and after creation, time-outs, holders, destroying, and the fatal
// checks.
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_record_test_support.h"
#include "omek_thread.h"
#include "rtos_sim.h"

using record_test::join;
using record_test::start;
using velkor::testing::CoreTest;
using RecordTest = CoreTest;

namespace {
// Only the addresses matter. Two distinct objects let a test tell which publication an open
// returned, and give a non-null starting value to results that must end up null.
int instance_a, instance_b;
}  // namespace

TEST_F(RecordTest, OpenBlocksUntilAnotherThreadCreatesTheRecordAndReturnsItThen) {
  void* opened = nullptr;
  bool returned = false;
  uint32_t returned_at = 0, created_at = 0;
  // Starts at the failing value, so the test passes only if Main really sampled `returned` before
  // creating the record.
  bool returned_before_create = true;
  run_in_thread("Main", [&] {
    std::function<void()> opener = [&] {
      opened = omek_record_open("intercom");
      returned_at = omek_get_tick();
      returned = true;
    };
    // The thread gets the address of `opener`, so that object must outlive it. The join below
    // comes before the lambda's locals go out of scope.
    OmekThread* t = start("Opener", &opener);
    // Gives the opener time to add the entry, count itself and block on the Ready bit. Without
    // this delay the create could come first and the open would have nothing to wait for.
    omek_delay_tick(100);
    returned_before_create = returned;
    created_at = omek_get_tick();
    omek_record_create("intercom", &instance_a);
    join(t);
    // Main closes what the opener thread opened. Holders are counted per entry, not per thread, so
    // the hold outlives the thread that took it.
    omek_record_close("intercom");
  });
  EXPECT_FALSE(returned_before_create);
  EXPECT_TRUE(returned);
  EXPECT_EQ(opened, &instance_a);
  // Virtual time makes exact equality possible: being woken by the create costs no tick.
  EXPECT_EQ(returned_at, created_at);
}

TEST_F(RecordTest, OpenAfterCreationReturnsAtOnce) {
  void* opened = nullptr;
  uint32_t waited = 1;
  run_in_thread("Main", [&] {
    omek_record_create("input", &instance_b);
    uint32_t start_tick = omek_get_tick();
    // The create set Ready with no one waiting. The bit stays set, so this wait is satisfied
    // immediately even with an unlimited timeout.
    opened = omek_record_open("input");
    waited = omek_get_tick() - start_tick;
    omek_record_close("input");
  });
  EXPECT_EQ(opened, &instance_b);
  EXPECT_EQ(waited, 0u);
}

// While one thread waits for "a", another thread works on "b" (and on "a"
// itself without waiting). Had the waiter kept the registry mutex, the other
// thread would block for ever and never finish.
TEST_F(RecordTest, WaitingForOneRecordNeverHoldsTheRegistryLock) {
  void* got_a = nullptr;
  bool a_returned = false, a_returned_early = true;
  // The fields start at values the expectations below reject, so a worker that never ran or
  // stopped halfway cannot pass.
  struct {
    bool done = false;
    uint32_t ticks = 1;
    void* opened_b = nullptr;
    bool b_exists = false, b_destroyed = false, a_exists = true;
    void* a_polled = &instance_b;
  } other;
  run_in_thread("Main", [&] {
    std::function<void()> waiter = [&] {
      got_a = omek_record_open("a");
      a_returned = true;
    };
    OmekThread* w = start("WaiterA", &waiter);
    omek_delay_tick(1);  // the waiter is now blocked on "a"
    std::function<void()> worker = [&] {
      uint32_t t0 = omek_get_tick();
      omek_record_create("b", &instance_b);
      other.opened_b = omek_record_open("b");
      omek_record_close("b");
      other.b_exists = omek_record_exists("b");
      // Succeeds because the one open of "b" has been closed. The thread still counted on "a" has
      // no influence, since each entry has its own count.
      other.b_destroyed = omek_record_destroy("b");
      // The waiter has already put "a" in the list, but an entry counts as existing only once it
      // is created.
      other.a_exists = omek_record_exists("a");
      // A zero timeout polls. The holder count of "a" goes from 1 to 2 and back to 1, so the
      // failed poll gives back its own hold and leaves the waiter's in place.
      other.a_polled = omek_record_open_ex("a", 0);
      other.ticks = omek_get_tick() - t0;
      other.done = true;
    };
    OmekThread* o = start("OtherB", &worker);
    // Joining the worker before "a" is created is the actual proof: it got through its registry
    // calls while the other thread was still blocked.
    join(o);
    a_returned_early = a_returned;
    omek_record_create("a", &instance_a);
    join(w);
    // Pairs with the waiter's open. The worker's poll timed out and must not be closed.
    omek_record_close("a");
  });
  EXPECT_TRUE(other.done);
  EXPECT_EQ(other.ticks, 0u);
  EXPECT_EQ(other.opened_b, &instance_b);
  EXPECT_TRUE(other.b_exists);
  EXPECT_TRUE(other.b_destroyed);
  EXPECT_FALSE(other.a_exists);
  EXPECT_EQ(other.a_polled, nullptr);
  EXPECT_FALSE(a_returned_early);
  EXPECT_EQ(got_a, &instance_a);
}

TEST_F(RecordTest, CreateReleasesEveryWaitingOpenerAtOnceAndEachIsAHolder) {
  constexpr int kOpeners = 3;
  void* opened[kOpeners] = {};
  uint32_t returned_at[kOpeners] = {};
  uint32_t created_at = 0;
  std::vector<bool> destroyed_after_closes;
  run_in_thread("Main", [&] {
    std::function<void()> bodies[kOpeners];
    OmekThread* threads[kOpeners];
    for (int i = 0; i < kOpeners; ++i) {
      // `i` is captured by value because the loop moves on before the thread runs. The functions
      // live in an array so that their addresses stay valid until the joins.
      bodies[i] = [&, i] {
        opened[i] = omek_record_open("status_lights");
        returned_at[i] = omek_get_tick();
      };
      threads[i] = start("Opener", &bodies[i]);
    }
    omek_delay_tick(20);
    created_at = omek_get_tick();
    omek_record_create("status_lights", &instance_a);
    for (OmekThread* t : threads) join(t);
    // Three holders: destroying is refused until the last one closed.
    for (int i = 0; i < kOpeners; ++i) {
      // The holder count is 3, 2 and 1 on the passes of this loop, so each destroy is refused.
      // After the last close it is 0 and the destroy below succeeds, giving false, false, false,
      // true.
      destroyed_after_closes.push_back(omek_record_destroy("status_lights"));
      omek_record_close("status_lights");
    }
    destroyed_after_closes.push_back(omek_record_destroy("status_lights"));
  });
  for (int i = 0; i < kOpeners; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(opened[i], &instance_a);
    // Had the first opener to wake cleared the Ready bit, the others would still be waiting. Equal
    // ticks show that a single set released them together.
    EXPECT_EQ(returned_at[i], created_at);
  }
  EXPECT_EQ(destroyed_after_closes, (std::vector<bool>{false, false, false, true}));
}

TEST_F(RecordTest, OpenWithATimeoutReturnsNullWhenTheRecordDoesNotAppearInTime) {
  struct Row {
    const char* label;
    uint32_t timeout;
    int32_t create_after;  // ticks after the open began; -1: never in time
    bool expect_data;
    uint32_t expect_waited;
  };
  // In the last two rows the wait ends at the creation tick, not at the limit: created after 5
  // with a timeout of 10 waits 5. A creation after 9 is the latest that still falls before the
  // limit.
  const Row rows[] = {
      {"timeout 0, never created", 0, -1, false, 0},
      {"timeout 1, never created", 1, -1, false, 1},
      {"timeout 10, never created", 10, -1, false, 10},
      {"timeout 10, created after 5", 10, 5, true, 5},
      {"timeout 10, created after 9", 10, 9, true, 9},
  };
  struct Result {
    void* opened = &instance_b;
    uint32_t waited = 0;
    bool exists_after = true;
    bool destroyed = false;
  };
  // The registry keeps the pointer it is given, which string literals satisfy. A separate name per
  // row keeps the rows independent.
  static const char* const names[] = {"r0", "r1", "r2", "r3", "r4"};
  std::vector<Result> results(std::size(rows));
  run_in_thread("Main", [&] {
    for (size_t i = 0; i < std::size(rows); ++i) {
      const Row& row = rows[i];
      Result& r = results[i];
      const char* name = names[i];
      std::function<void()> creator = [&] {
        omek_delay_tick(uint32_t(row.create_after));
        omek_record_create(name, &instance_a);
      };
      // A negative `create_after` starts no thread, so the conversion to unsigned in the creator
      // never sees -1.
      OmekThread* c = row.create_after >= 0 ? start("Creator", &creator) : nullptr;
      uint32_t t0 = omek_get_tick();
      r.opened = omek_record_open_ex(name, row.timeout);
      r.waited = omek_get_tick() - t0;
      // The creator refers to locals of this loop pass, so it has to finish before the pass ends.
      if (c) join(c);
      r.exists_after = omek_record_exists(name);
      // This test publishes no null data under a name before opening it, so a null result can only
      // mean a time-out, which must not be closed.
      if (r.opened) omek_record_close(name);
      // A timed-out open left no holder behind: a later create succeeds and
      // the record can then be destroyed at once.
      if (!r.exists_after) omek_record_create(name, &instance_b);
      // Both paths arrive here with a created record and no holder: either the successful open was
      // closed, or the record was created just above after a time-out. A hold leaked by the
      // time-out would make this return false.
      r.destroyed = omek_record_destroy(name);
    }
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(results[i].opened, rows[i].expect_data ? &instance_a : nullptr);
    EXPECT_EQ(results[i].waited, rows[i].expect_waited);
    EXPECT_EQ(results[i].exists_after, rows[i].expect_data);
    EXPECT_TRUE(results[i].destroyed);
  }
}

// "network" is published with null data: it only tells that the IP stack
// runs. Opening it blocks before and returns null after, as a holder.
TEST_F(RecordTest, RecordWithNullDataBlocksBeforeCreationAndReturnsNullAfter) {
  bool returned = false, returned_early = true, exists_before = true, exists_after = false;
  void* opened = &instance_a;
  bool destroyed_while_held = true, destroyed_after_close = false;
  run_in_thread("Main", [&] {
    std::function<void()> opener = [&] {
      opened = omek_record_open("network");
      returned = true;
    };
    OmekThread* t = start("Opener", &opener);
    omek_delay_tick(50);
    returned_early = returned;
    exists_before = omek_record_exists("network");
    // The opener is released by the Ready bit, not by the pointer becoming non-null, so null data
    // wakes it as well.
    omek_record_create("network", nullptr);
    join(t);
    exists_after = omek_record_exists("network");
    // Refused because an open that returned null after success still counts as a holder and needs
    // its close.
    destroyed_while_held = omek_record_destroy("network");
    omek_record_close("network");
    destroyed_after_close = omek_record_destroy("network");
  });
  EXPECT_FALSE(returned_early);
  EXPECT_FALSE(exists_before);
  EXPECT_TRUE(returned);
  EXPECT_EQ(opened, nullptr);
  EXPECT_TRUE(exists_after);
  EXPECT_FALSE(destroyed_while_held);
  EXPECT_TRUE(destroyed_after_close);
}

TEST_F(RecordTest, NamesAreComparedByContentNotByAddress) {
  // An array is an object of its own, whereas two equal string literals may share one address and
  // would then prove nothing.
  static char copy[] = "device_info";  // another address, same text
  void* opened = nullptr;
  bool other_exists = true;
  run_in_thread("Main", [&] {
    omek_record_create("device_info", &instance_a);
    opened = omek_record_open(copy);
    // One character short of the real name: a match on a common prefix is not enough.
    other_exists = omek_record_exists("device_inf");
    // Closes through the literal what was opened through the copy; both texts lead to the same
    // entry.
    omek_record_close("device_info");
  });
  EXPECT_EQ(opened, &instance_a);
  EXPECT_FALSE(other_exists);
}

TEST_F(RecordTest, ExistsOnlyBetweenCreateAndDestroy) {
  std::vector<std::pair<std::string, bool>> seen;
  run_in_thread("Main", [&] {
    seen.emplace_back("never named", omek_record_exists("ble"));
    // The time-out uncounts the holder but leaves the entry in the list, not created. The create
    // below then fills that entry instead of adding another.
    omek_record_open_ex("ble", 3);
    seen.emplace_back("only waited for", omek_record_exists("ble"));
    omek_record_create("ble", &instance_a);
    seen.emplace_back("created", omek_record_exists("ble"));
    omek_record_destroy("ble");
    seen.emplace_back("destroyed", omek_record_exists("ble"));
  });
  const std::vector<std::pair<std::string, bool>> expected = {
      {"never named", false}, {"only waited for", false}, {"created", true}, {"destroyed", false}};
  EXPECT_EQ(seen, expected);
}

TEST_F(RecordTest, DestroyedNameCanBeCreatedAgainWithNewData) {
  void* first = nullptr;
  void* second = nullptr;
  bool refused = false, destroyed = false;
  run_in_thread("Main", [&] {
    omek_record_create("cli", &instance_a);
    first = omek_record_open("cli");
    refused = !omek_record_destroy("cli");
    // Refused means unchanged: the holder still closes normally.
    omek_record_close("cli");
    destroyed = omek_record_destroy("cli");
    // The successful destroy removed the entry, so this create adds a fresh one. Without the
    // destroy it would be a fatal check.
    omek_record_create("cli", &instance_b);
    second = omek_record_open("cli");
    omek_record_close("cli");
  });
  EXPECT_EQ(first, &instance_a);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(second, &instance_b);
}

TEST_F(RecordTest, HolderCountReachesItsLimitAndComesBack) {
  bool destroyed_while_held = true, destroyed_after = false;
  run_in_thread("Main", [&] {
    omek_record_create("nvm", &instance_a);
    // 65535 is the largest count the 16-bit field holds. The limit is tested before counting, so
    // the last open sees 65534, passes and brings the count to 65535.
    for (uint32_t i = 0; i < 65535; ++i) omek_record_open("nvm");
    destroyed_while_held = omek_record_destroy("nvm");
    for (uint32_t i = 0; i < 65535; ++i) omek_record_close("nvm");
    destroyed_after = omek_record_destroy("nvm");
  });
  EXPECT_FALSE(destroyed_while_held);
  EXPECT_TRUE(destroyed_after);
}

TEST_F(RecordTest, CreateOpenCloseDestroyCyclesGiveTheHeapBack) {
  size_t before = 0, after = 0;
  run_in_thread("Main", [&] {
    std::function<void()> opener = [] {
      omek_record_open("wifi");
      omek_record_close("wifi");
    };
    // Thread objects and the first use of every path are outside the
    // measured window.
    OmekThread* t = omek_thread_alloc_ex("Opener", 2048, [](void* body) -> int32_t {
      (*static_cast<std::function<void()>*>(body))();
      return 0;
    }, &opener);
    // The thread object is already allocated here and is freed only after the second measurement,
    // so it weighs equally on both sides.
    before = memmgr_get_free_heap();
    for (int cycle = 0; cycle < 3; ++cycle) {
      omek_thread_start(t);  // adds the entry by waiting for it
      // Lets the opener block first, so that the entry is added by an open and the create finds it
      // already there.
      omek_delay_tick(1);
      omek_record_create("wifi", &instance_a);
      // The opener closes its hold before it ends. Destroying before this join could find the
      // record still held and be refused.
      omek_thread_join(t);
      EXPECT_TRUE(omek_record_destroy("wifi"));
      EXPECT_EQ(omek_record_open_ex("sl_info", 2), nullptr);  // an entry left by a time-out
      // Destroy accepts only a created record, so the entry left by the time-out is first created,
      // with null data, and can then be freed.
      omek_record_create("sl_info", nullptr);
      EXPECT_TRUE(omek_record_destroy("sl_info"));
    }
    omek_delay_tick(5);  // the reaper has deleted the last run's task
    after = memmgr_get_free_heap();
    omek_thread_free(t);
  });
  EXPECT_EQ(after, before);
}

// --- near the tick wrap ----------------------------------------------------

class RecordNearTickWrapTest : public CoreTest {
 protected:
  void SetUp() override {
    board_log_uart_set_fd(2);
    sim::rtos::Config config;
    config.clock = sim::rtos::ClockMode::kVirtual;
    // The counter starts at 0xFFFFFFFB, five ticks before it wraps to 0, so a wait of 10 ticks is
    // bound to cross the wrap. The configuration is applied before omek_init boots the core.
    config.initial_tick = 0xFFFFFFFFu - 4;
    sim::rtos::configure(config);
    omek_init();
    OmekThread* init = omek_thread_alloc_ex("Init", 1024, [](void*) -> int32_t {
      omek_background();
      return 0;
    }, nullptr);
    omek_thread_start(init);
  }
};

TEST_F(RecordNearTickWrapTest, OpenTimeoutAcrossTheTickWrapLastsItsTicks) {
  uint32_t start_tick = 0, end_tick = 0;
  void* opened = &instance_a;
  run_in_thread("Main", [&] {
    start_tick = omek_get_tick();
    opened = omek_record_open_ex("input_events", 10);
    end_tick = omek_get_tick();
  });
  EXPECT_GT(start_tick, end_tick) << "the wait did not cross the wrap";
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFFB to 5 it gives 10.
  EXPECT_EQ(end_tick - start_tick, 10u);
  EXPECT_EQ(opened, nullptr);
}

// --- fatal checks ------------------------------------------------------------

TEST_F(RecordTest, MisuseIsFatal) {
  // In this style the child process runs the test anew from its start, so a row meets a freshly
  // booted registry and not what an earlier row left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* label;
    // A plain function pointer accepts only lambdas without captures, which is why the rows use
    // the instances at namespace scope.
    void (*misuse)();
    const char* report;
  };
  const Row rows[] = {
      {"creating a name twice", [] {
         omek_record_create("intercom", &instance_a);
         omek_record_create("intercom", &instance_b);
       }, "\\[Main\\] omek_check failed"},
      {"creating a null-data name twice", [] {
         omek_record_create("network", nullptr);
         // The stored pointer is still null here, so only the separate `created` flag can catch
         // the second create.
         omek_record_create("network", nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"closing once more than opened", [] {
         omek_record_create("intercom", &instance_a);
         omek_record_open("intercom");
         omek_record_close("intercom");
         omek_record_close("intercom");
       }, "\\[Main\\] Closed more times than opened"},
      {"closing after an open that timed out", [] {
         omek_record_open_ex("intercom", 10);
         // The timed-out open left its entry behind, so the lookup succeeds and the stop comes
         // from the holder count being 0. A name never seen fails earlier, on the lookup, with the
         // other message.
         omek_record_close("intercom");
       }, "\\[Main\\] Closed more times than opened"},
      {"closing a name never seen", [] { omek_record_close("nobody"); }, "\\[Main\\] omek_check failed"},
      {"destroying a name never seen", [] { omek_record_destroy("nobody"); }, "\\[Main\\] omek_check failed"},
      {"destroying a name only waited for", [] {
         omek_record_open_ex("intercom", 1);
         // The entry is found, but it was never created, and destroy checks for both.
         omek_record_destroy("intercom");
       }, "\\[Main\\] omek_check failed"},
      {"create with a null name", [] { omek_record_create(nullptr, &instance_a); }, "\\[Main\\] omek_check failed"},
      {"open with a null name", [] { omek_record_open(nullptr); }, "\\[Main\\] omek_check failed"},
      {"open_ex with a null name", [] { omek_record_open_ex(nullptr, 0); }, "\\[Main\\] omek_check failed"},
      {"close with a null name", [] { omek_record_close(nullptr); }, "\\[Main\\] omek_check failed"},
      {"exists with a null name", [] { omek_record_exists(nullptr); }, "\\[Main\\] omek_check failed"},
      {"destroy with a null name", [] { omek_record_destroy(nullptr); }, "\\[Main\\] omek_check failed"},
      {"opening from an interrupt", [] {
         omek_record_create("intercom", &instance_a);
         // The record is ready and the timeout is 0, so nothing would have to wait. The stop comes
         // from taking the registry mutex, which is refused in an interrupt.
         NVIC_SetVector(11, [] { omek_record_open_ex("intercom", 0); });
         NVIC_EnableIRQ(11);
         NVIC_SetPendingIRQ(11);
         omek_delay_tick(1);
       }, "\\[CRASH\\]\\[ISR [^]]*\\] omek_check failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EXIT(run_in_thread("Main", row.misuse), ::testing::ExitedWithCode(1), row.report);
  }
}

TEST_F(RecordTest, OpeningMoreThan65535TimesWithoutClosingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_thread("Main", [] {
    omek_record_create("intercom", &instance_a);
    for (uint32_t i = 0; i < 65535; ++i) omek_record_open("intercom");
    // The marker has to appear in the output ahead of the failure, so a check that fired during
    // the permitted opens would not match the pattern.
    OMEK_LOG_I("Test", "opened 65535 times");
    // The count is now 65535 and no longer below the limit. Counting one more would wrap the
    // 16-bit field to 0 and make a held record look free.
    omek_record_open("intercom");
  }), ::testing::ExitedWithCode(1), "opened 65535 times.*\\[Main\\] omek_check failed");
}

// No fixture: nothing has booted, so the registry does not exist.
TEST(RecordUninitialised, UsingTheRegistryBeforeItsInitIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test matches its pattern against standard error, descriptor 2, and there is no
  // fixture here to direct the log there.
  board_log_uart_set_fd(2);
  struct Row {
    const char* label;
    void (*use)();
  };
  const Row rows[] = {
      {"create", [] { omek_record_create("intercom", &instance_a); }},
      {"open", [] { omek_record_open_ex("intercom", 0); }},
      {"close", [] { omek_record_close("intercom"); }},
      {"exists", [] { omek_record_exists("intercom"); }},
      {"destroy", [] { omek_record_destroy("intercom"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The calls run directly on the process's main thread, without a scheduler. They stop on the
    // null registry pointer, which is checked before the name and before the mutex is touched.
    EXPECT_EXIT(row.use(), ::testing::ExitedWithCode(1), "\\[CRASH\\]\\[main\\] omek_check failed");
  }
}
