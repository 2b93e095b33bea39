// Thread life cycle, flags, standard output and the kernel functions, on a
// booted core runtime in virtual time.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek_kernel.h"
#include "omek_stdio.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;
using ThreadTest = CoreTest;

namespace {
// Holds one element per callback call, so a comparison shows where the output was split as well as
// its bytes. Shared between tests, so clear it before use.
std::vector<std::string> writes;
void record(const char* data, size_t size, void*) { writes.emplace_back(data, size); }
}  // namespace

TEST_F(ThreadTest, StandardOutputIsLineBufferedPerThread) {
  struct Row {
    const char* label;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;  // callback calls, the last one at the thread's end
  };
  const std::vector<Row> rows = {
      {"partial then a line", {"abc", "def\n"}, {"abc", "def\n"}},
      {"a line and a rest", {"a\nb"}, {"a\n", "b"}},
      // A write that ends in a line feed flushes what was buffered, then goes
      // out whole: a lone line feed is a call of its own.
      {"byte by byte", {"x", "y", "\n"}, {"xy", "\n"}},
  };
  run_in_thread("Main", [&] {
    for (const Row& row : rows) {
      writes.clear();
      // A plain function pointer cannot capture, so the chunks travel through the context. They
      // live in rows, which outlives the thread because it is joined inside the loop.
      OmekThread* t = omek_thread_alloc_ex("Writer", 1024, [](void* ctx) -> int32_t {
        // The setter acts on the calling thread, so it has to run inside Writer; called from Main
        // it would redirect Main's output.
        omek_thread_set_stdout_callback(record, nullptr);
        for (const std::string& c : *static_cast<const std::vector<std::string>*>(ctx))
          EXPECT_EQ(omek_thread_stdout_write(c.data(), c.size()), c.size());
        return 0;
      }, const_cast<std::vector<std::string>*>(&row.chunks));
      omek_thread_start(t);
      // Joining first matters twice: the last buffered bytes reach record only as the thread ends,
      // and omek_thread_free demands a Stopped thread.
      omek_thread_join(t);
      omek_thread_free(t);
      EXPECT_EQ(writes, row.expected) << row.label;
    }
  });
}

TEST_F(ThreadTest, PrintfWritesThroughTheThreadsOutputAndWithoutOneToTheLog) {
  run_in_thread("Printer", [&] {
    omek_printf("to the log %d\n", 7);
    writes.clear();
    omek_thread_set_stdout_callback(record, nullptr);
    omek_printf("%c%s", 'a', "bc");
    omek_puts("!");
    omek_putchar('z');
    // The z has no line feed behind it and the thread is still running, so without this flush it
    // would be missing from the comparison.
    omek_fflush(OmekStreamStdout);
    // printf writes byte by byte, so its line feed goes out on its own.
    EXPECT_EQ(writes, (std::vector<std::string>{"abc!", "\n", "z"}));
  });
  EXPECT_NE(log_.find("to the log 7\n"), std::string::npos);
}

TEST_F(ThreadTest, StandardInputReadsUnreadBytesThenTheCallback) {
  run_in_thread("Reader", [] {
    EXPECT_EQ(omek_fgetc(OmekStreamStdin), -1);  // no callback: nothing
    omek_thread_set_stdin_callback([](char* buffer, size_t size, OmekWait, void*) -> size_t {
      // Where char is signed, '\xff' is -1, the same as the value for no input, so the reader has
      // to convert it as unsigned to give 255.
      static const char bytes[] = {'\xff', 'q'};
      size_t n = size < 2 ? size : 2;
      memcpy(buffer, bytes, n);
      return n;
    }, nullptr);
    EXPECT_EQ(omek_getchar(), 255);  // byte 0xFF is data, not end of input
    EXPECT_EQ(omek_fgetc(OmekStreamStderr), -1);
  });
}

TEST_F(ThreadTest, JoinReturnsAfterTheReaperAndTheHeapComesBack) {
  size_t before = 0, after = 0;
  OmekThreadState seen = OmekThreadStateRunning;
  run_in_thread("Main", [&] {
    // Both heap readings are taken in Main, around the whole life of Short, so equal values mean
    // that the object and its stack have been given back.
    before = memmgr_get_free_heap();
    OmekThread* t = omek_thread_alloc_ex("Short", 1024, [](void*) -> int32_t { return 42; }, nullptr);
    omek_thread_start(t);
    omek_thread_join(t);
    seen = omek_thread_get_state(t);
    EXPECT_EQ(t->ret, 42);
    omek_thread_free(t);
    after = memmgr_get_free_heap();
  });
  EXPECT_EQ(seen, OmekThreadStateStopped);
  EXPECT_EQ(after, before);
}

TEST_F(ThreadTest, ThreadCanBeStartedAgainAfterItStopped) {
  static int runs = 0;
  run_in_thread("Main", [&] {
    OmekThread* t = omek_thread_alloc_ex("Again", 1024, [](void*) -> int32_t { return ++runs; }, nullptr);
    for (int i = 0; i < 3; ++i) {
      omek_thread_start(t);
      omek_thread_join(t);
    }
    omek_thread_free(t);
  });
  EXPECT_EQ(runs, 3);
}

TEST_F(ThreadTest, FlagsWaitAllCollectsBitsAcrossNotificationsAndClearsThem) {
  uint32_t result = 0, again = 0;
  run_in_thread("Main", [&] {
    OmekThreadId self = omek_thread_get_current_id();
    OmekThread* setter = omek_thread_alloc_ex("Setter", 1024, [](void* id) -> int32_t {
      // The delays put the two flags in different ticks: the wait first gets 0x1, which is not
      // enough for OmekFlagWaitAll, and ends when 0x2 completes 0x3.
      omek_delay_tick(1);
      omek_thread_flags_set(id, 0x1);
      omek_delay_tick(1);
      omek_thread_flags_set(id, 0x2);
      return 0;
    }, self);
    omek_thread_start(setter);
    result = omek_thread_flags_wait(0x3, OmekFlagWaitAll, OmekWaitForever);
    // The first wait cleared both bits, so this poll finds nothing. With a timeout of 0 the result
    // is the resource error, not the timeout error.
    again = omek_thread_flags_wait(0x3, OmekFlagWaitAny, 0);
    omek_thread_join(setter);
    omek_thread_free(setter);
  });
  EXPECT_EQ(result & 0x3, 0x3u);
  EXPECT_EQ(again, OmekFlagErrorResource);
}

TEST_F(ThreadTest, FlagErrorsAreReportedAsValues) {
  static uint32_t in_isr = 0;
  uint32_t timeout = 0, bad_wait = 0, bad_set = 0, bad_bits = 0;
  uint32_t waited_ticks = 0;
  run_in_thread("Main", [&] {
    bad_set = omek_thread_flags_set(nullptr, 1);
    // Bit 31 is outside the flag range 0-30. The error values 0xFFFFFFFC and 0xFFFFFFFA have it
    // set, so they cannot be mistaken for flags.
    bad_bits = omek_thread_flags_set(omek_thread_get_current_id(), 0x80000000u);
    bad_wait = omek_thread_flags_wait(0x80000000u, OmekFlagWaitAny, 0);
    uint32_t start = omek_get_tick();
    timeout = omek_thread_flags_wait(0x4, OmekFlagWaitAny, 10);
    waited_ticks = omek_get_tick() - start;
    // The handler is installed and its line enabled before it is set pending. The result is static
    // because the handler cannot capture.
    NVIC_SetVector(11, [] { in_isr = omek_thread_flags_wait(1, OmekFlagWaitAny, 0); });
    NVIC_EnableIRQ(11);
    NVIC_SetPendingIRQ(11);
  });
  EXPECT_EQ(bad_set, 0xFFFFFFFCu);
  EXPECT_EQ(bad_bits, 0xFFFFFFFCu);
  EXPECT_EQ(bad_wait, 0xFFFFFFFCu);
  EXPECT_EQ(timeout, OmekFlagErrorTimeout);
  EXPECT_EQ(waited_ticks, 10u);
  EXPECT_EQ(in_isr, 0xFFFFFFFAu);
}

TEST_F(ThreadTest, DelaysSleepTheRightNumberOfTicks) {
  struct Row {
    uint32_t ms;
    uint32_t ticks;
  };
  // A delay of n ms above zero takes n + 1 ticks: the current tick is already partly over, so 5 ms
  // needs 6 ticks to last at least 5 ms. Zero does not sleep at all, and omek_delay_tick below
  // adds nothing.
  const Row rows[] = {{0, 0}, {1, 2}, {5, 6}, {100, 101}};
  run_in_thread("Sleeper", [&] {
    for (const Row& row : rows) {
      uint32_t start = omek_get_tick();
      omek_delay_ms(row.ms);
      EXPECT_EQ(omek_get_tick() - start, row.ticks) << row.ms << " ms";
    }
    uint32_t start = omek_get_tick();
    omek_delay_tick(7);
    EXPECT_EQ(omek_get_tick() - start, 7u);
  });
}

// SysTick is an interrupt: masked, the tick count stands still while the
// cycle counter runs on; unmasked, the pending tick brings it up to date.
TEST_F(ThreadTest, DelayWithInterruptsMaskedBusyWaitsOnTheCycleCounter) {
  uint32_t cycles = 0;
  uint32_t ticks_seen = 99;
  uint32_t ticks_after = 0;
  run_in_thread("Spinner", [&] {
    __disable_irq();
    uint32_t start = DWT->CYCCNT;
    uint32_t tick = omek_get_tick();
    omek_delay_ms(3);
    cycles = DWT->CYCCNT - start;
    ticks_seen = omek_get_tick() - tick;
    __enable_irq();
    ticks_after = omek_get_tick() - tick;
  });
  EXPECT_GE(cycles, 3000u * CPU_CYCLES_PER_US);
  EXPECT_LT(cycles, 3100u * CPU_CYCLES_PER_US);
  EXPECT_EQ(ticks_seen, 0u);
  EXPECT_EQ(ticks_after, 3u);
}

TEST_F(ThreadTest, BusyWaitLongerThanTheCycleCounterCanCountIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The division rounds down, so the cycle product still fits in 32 bits: at 64 cycles per us, for
  // example, 67108863 us make 4294967232 cycles. The test expects the check to reject even this.
  EXPECT_EXIT(run_in_thread("Spinner", [] { omek_delay_us(0xFFFFFFFFu / CPU_CYCLES_PER_US); }),
              ::testing::ExitedWithCode(1), "\\[Spinner\\] omek_check failed");
}

TEST_F(ThreadTest, ApplicationIdsComeFromTheCreator) {
  static std::string grandchild_appid;
  std::string own, timer, child_default;
  run_in_thread("Main", [&] {
    own = omek_thread_get_appid(omek_thread_get_current_id());  // created before the scheduler
    timer = omek_thread_get_appid(xTimerGetTimerDaemonTaskHandle());
    OmekThread* child = omek_thread_alloc_ex("Child", 1024, [](void*) -> int32_t {
      OmekThread* g = omek_thread_alloc();
      grandchild_appid = g->appid;
      omek_thread_free(g);
      return 0;
    }, nullptr);
    child_default = child->appid;
    // Replaces the id the child got from Main at allocation. It must come before the start, while
    // the thread is Stopped; g then takes "app1" from its running creator.
    omek_thread_set_appid(child, "app1");
    omek_thread_start(child);
    omek_thread_join(child);
    omek_thread_free(child);
  });
  EXPECT_EQ(own, "driver");
  EXPECT_EQ(timer, "system");
  EXPECT_EQ(child_default, "driver");
  EXPECT_EQ(grandchild_appid, "app1");
}

TEST_F(ThreadTest, KernelLockNestsAndRestores) {
  run_in_thread("Locker", [] {
    EXPECT_EQ(omek_kernel_lock(), 0);
    EXPECT_EQ(omek_kernel_lock(), 1);
    EXPECT_EQ(omek_kernel_restore_lock(1), 1);  // stays suspended, not deeper
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
    // One restore to 0 lets the scheduler run again although the lock was taken twice, so nested
    // callers must hand back the value their own lock returned.
    EXPECT_EQ(omek_kernel_restore_lock(0), 0);
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
    EXPECT_EQ(omek_kernel_restore_lock(5), -1);
    __OmekCriticalInfo info = __omek_critical_enter();
    EXPECT_FALSE(info.from_isr);
    EXPECT_TRUE(omek_kernel_is_irq_or_masked());
    __omek_critical_exit(info);
    EXPECT_FALSE(omek_kernel_is_irq_or_masked());
  });
}

TEST_F(ThreadTest, MisconfigurationIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* label;
    void (*misuse)();
  };
  // Each size breaks one rule only: 262144 is a multiple of 4 but 4 bytes over the limit, and 1001
  // is in range but leaves 1 when divided by 4.
  const Row rows[] = {
      {"stack of 262144 bytes", [] { omek_thread_set_stack_size(omek_thread_alloc(), 262144); }},
      {"stack of 1001 bytes", [] { omek_thread_set_stack_size(omek_thread_alloc(), 1001); }},
      {"configuring a running thread", [] { omek_thread_set_name(omek_thread_get_current(), "x"); }},
      {"joining oneself", [] { omek_thread_join(omek_thread_get_current()); }},
      {"starting without a callback", [] {
         OmekThread* t = omek_thread_alloc();
         // A valid stack size leaves the missing callback as the one reason for the check to fail.
         omek_thread_set_stack_size(t, 512);
         omek_thread_start(t);
       }},
      {"a service that returns", [] {
         omek_thread_start(omek_thread_alloc_service("Svc", 1024, [](void*) -> int32_t { return 0; }, nullptr));
         omek_delay_tick(1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EXIT(run_in_thread("Main", row.misuse), ::testing::ExitedWithCode(1), "CRASH");
  }
  // The loop accepts any text with CRASH in it, so the last case runs again to pin down the
  // message and the thread it names.
  EXPECT_EXIT(run_in_thread("Main", [] {
    omek_thread_start(omek_thread_alloc_service("Svc", 1024, [](void*) -> int32_t { return 0; }, nullptr));
    omek_delay_tick(1);
  }), ::testing::ExitedWithCode(1), "\\[Svc\\] Service threads MUST NOT return");
}

TEST_F(ThreadTest, LargestStackPassesTheChecksAndThenMeetsTheHeapSize) {
  // 262140 bytes is an accepted size; this heap (205172 bytes) cannot hold it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No thread is started, so the failure shows that setting the size already allocates the stack.
  EXPECT_EXIT(run_in_thread("Main", [] { omek_thread_set_stack_size(omek_thread_alloc(), 262140); }),
              ::testing::ExitedWithCode(1), "\\[Main\\] out of memory");
}
