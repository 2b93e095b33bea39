// Scheduling rules of the simulated kernel, in virtual time.
#include <alloca.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <unistd.h>
#include <optional>
#include <cerrno>
#include <thread>

#include "cpu.h"
#include "cpu_sim.h"
#include "kernel_fixture.h"

using namespace sim::rtos;
using sim::rtos::testing::KernelTest;

using SchedulerTest = KernelTest;

// Runs small sets of tasks on the simulated kernel and compares the order of their notes, their
// wake ticks and their results with the scheduling rules. The usual path is to spawn tasks, call
// start, which leaves them still, and then drive the clock with run_until, run_for or
// run_until_quiet before reading the log or the captured locals. Handlers and timer callbacks are
// plain function pointers, so what they need sits in statics set beforehand. The derived fixtures
// change the configuration (initial tick, real clock, stall limit, trace), and the death tests run
// their scenario in a child process and match its last message.
TEST_F(SchedulerTest, HigherPriorityTaskReadiedByLowerOneRunsBeforeTheCallReturns) {
  TaskHandle_t high = spawn("high", 10, [&] {
    ulTaskNotifyTakeIndexed(1, pdTRUE, portMAX_DELAY);
    note("high");
  });
  spawn("low", 5, [&] {
    note("low-before");
    xTaskNotifyGiveIndexed(high, 1);
    note("low-after");
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "low-before high low-after");
}

// A runs up to its first taskYIELD, "A A A Ay", then B does the same, and the remaining yields
// alternate. If the tick reads gave up the turn, the first notes would already be mixed.
TEST_F(SchedulerTest, EqualPrioritiesRotateOnlyOnYield) {
  for (const char* name : {"A", "B"}) {
    spawn(name, 5, [this, name] {
      for (int i = 0; i < 3; ++i) {
        note(name);
        xTaskGetTickCount();  // a kernel call is a preemption point, not a turn
      }
      for (int i = 0; i < 2; ++i) {
        note(std::string(name) + "y");
        taskYIELD();
      }
    });
  }
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "A A A Ay B B B By Ay By");
}

TEST_F(SchedulerTest, EqualPrioritiesRotateAtATickBoundary) {
  // A busy-waits on the cycle counter across a tick; B gets the CPU at the
  // first preemption point after the tick changed.
  spawn("A", 5, [this] {
    note_at("A");
    uint32_t start = DWT->CYCCNT;
    // Reading the cycle counter is the preemption point in this loop. The unsigned difference
    // stays right when the counter wraps, and 1500 us crosses the tick boundary at 1000 us once.
    while (DWT->CYCCNT - start < 1500u * CPU_CYCLES_PER_US) {
    }
    note("A-done");
  });
  spawn("B", 5, [this] { note_at("B"); });
  start();
  run_until_quiet(10);
  // A goes behind B when the tick changes, so its last note waits until B has run and deleted
  // itself.
  EXPECT_EQ(log(), "A@0 B@1 A-done");
}

// errno belongs to the task, as with a reentrant C library on the chip:
// another task setting it between two of this task's instructions (a
// switch, an interrupt) does not change what this task reads, whatever
// host threads the contexts run on.
TEST_F(SchedulerTest, EachTaskKeepsItsOwnErrnoAcrossSwitchesAndInterrupts) {
  // Static because the handler is a lambda without captures, which is what the vector table takes.
  static volatile int seen_in_isr;
  NVIC_SetVector(IRQn_Type(9), [] {
    seen_in_isr = errno;
    errno = ERANGE;
  });
  NVIC_SetPriority(IRQn_Type(9), 0x40);
  NVIC_EnableIRQ(IRQn_Type(9));
  spawn("A", 5, [this] {
    errno = EINTR;
    taskYIELD();  // B runs and sets its own
    note("A:" + std::to_string(errno));
    NVIC_SetPendingIRQ(IRQn_Type(9));  // taken at once; the handler sets its own
    note("A:" + std::to_string(errno));
  });
  spawn("B", 5, [this] {
    errno = EDOM;
    taskYIELD();
    note("B:" + std::to_string(errno));
  });
  start();
  run_until_quiet(10);
  const std::string a = "A:" + std::to_string(EINTR);
  // A sets EINTR and yields, B sets EDOM and yields, and A reads EINTR both before and after the
  // handler has set ERANGE. B then still reads its own EDOM.
  EXPECT_EQ(log(), a + " " + a + " B:" + std::to_string(EDOM));
  // The handler must not see the interrupted task's value; what it does see is left open.
  EXPECT_NE(seen_in_isr, EINTR);
}

// L holds the mutex from tick 0 and sleeps until 10. H starts to wait at 5, which lifts L from 1
// to 3, so at tick 10 L runs ahead of M, which wakes at the same tick with priority 2.
TEST_F(SchedulerTest, PriorityInheritanceEndsAnInversion) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&block);
  UBaseType_t inherited = 0;
  TaskHandle_t low = spawn("L", 1, [&] {
    xSemaphoreTake(mutex, portMAX_DELAY);
    vTaskDelay(10);
    // Read before the release, because giving the mutex ends the boost.
    inherited = uxTaskPriorityGet(nullptr);
    note("L-release");
    xSemaphoreGive(mutex);
    note("L-done");
  });
  spawn("H", 3, [&] {
    vTaskDelay(5);
    note("H-wait");
    xSemaphoreTake(mutex, portMAX_DELAY);
    note("H-got");
    xSemaphoreGive(mutex);
  });
  spawn("M", 2, [&] {
    vTaskDelay(10);
    note("M-run");
  });
  start();
  run_until_quiet(100);
  // Without inheritance M-run would come before L-release. After the give L is back at 1, so H and
  // then M run before its last note.
  EXPECT_EQ(log(), "H-wait L-release H-got M-run L-done");
  EXPECT_EQ(inherited, 3u);
  (void)low;
}

// A mutex deleted while its holder still has it must leave the holder's
// chain of held mutexes: the next release walks that chain (under ASan a
// stale entry is a use after free).
TEST_F(SchedulerTest, AMutexDeletedWhileHeldLeavesItsHoldersChain) {
  bool done = false;
  spawn("holder", 5, [&] {
    auto* storage = new StaticSemaphore_t;
    SemaphoreHandle_t doomed = xSemaphoreCreateMutexStatic(storage);
    // A failing ASSERT leaves this lambda alone and not the test, so done stays false and the
    // check at the end catches it.
    ASSERT_EQ(xSemaphoreTake(doomed, 0), pdTRUE);
    vSemaphoreDelete(doomed);
    // The heap storage is freed before the next mutex is used, so a leftover chain entry would
    // point at freed memory.
    delete storage;
    StaticSemaphore_t other_storage;
    SemaphoreHandle_t other = xSemaphoreCreateMutexStatic(&other_storage);
    ASSERT_EQ(xSemaphoreTake(other, 0), pdTRUE);
    // This release is the step that walks the holder's chain.
    ASSERT_EQ(xSemaphoreGive(other), pdTRUE);
    done = true;
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_TRUE(done);
}

// H starts to wait at tick 1 and gives up at 11. L reads its priority at tick 5, while H waits,
// and again at 25, when the boost must be gone although L still holds the mutex.
TEST_F(SchedulerTest, InheritedPriorityIsDroppedWhenTheWaiterTimesOut) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&block);
  UBaseType_t during = 0, after = 0;
  spawn("L", 1, [&] {
    xSemaphoreTake(mutex, portMAX_DELAY);
    vTaskDelay(5);
    during = uxTaskPriorityGet(nullptr);
    vTaskDelay(20);
    after = uxTaskPriorityGet(nullptr);
    xSemaphoreGive(mutex);
  });
  spawn("H", 3, [&] {
    vTaskDelay(1);
    // Ten ticks end at 11, well before L's release at 25, so the take has to fail.
    EXPECT_EQ(xSemaphoreTake(mutex, 10), pdFALSE);
  });
  start();
  run_until_quiet(100);
  EXPECT_EQ(during, 3u);
  EXPECT_EQ(after, 1u);
}

TEST_F(SchedulerTest, NotificationOnIndexTwoDoesNotWakeAWaitOnIndexOne) {
  // Both results start as the opposite of what is expected, so a waiter that never ran would fail
  // the test.
  BaseType_t got1 = pdTRUE, got2 = pdFALSE;
  uint32_t value2 = 0;
  TaskHandle_t waiter = spawn("waiter", 5, [&] {
    // The notification on index 2 arrives at tick 10, in the middle of this wait, which must still
    // last its full 100 ticks.
    got1 = xTaskNotifyWaitIndexed(1, 0, ~0u, nullptr, 100);
    note_at("timeout");
    // A wait of 0 ticks succeeds only if the earlier notification was kept pending. The value is
    // handed out before the exit mask clears it.
    got2 = xTaskNotifyWaitIndexed(2, 0, ~0u, &value2, 0);
  });
  spawn("notifier", 6, [&] {
    vTaskDelay(10);
    xTaskNotifyIndexed(waiter, 2, 0x40, eSetBits);
  });
  start();
  run_until_quiet(1000);
  EXPECT_EQ(got1, pdFALSE);
  EXPECT_EQ(log(), "timeout@100");
  EXPECT_EQ(got2, pdTRUE);
  EXPECT_EQ(value2, 0x40u);
}

// The higher task is already blocked on the semaphore when the give makes it ready. The switch is
// held back until the nesting count returns to zero and vTaskExitCritical reaches its preemption
// point.
TEST_F(SchedulerTest, SwitchRequestedInACriticalSectionHappensAtItsExit) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&block);
  spawn("high", 10, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    note("high");
  });
  spawn("low", 5, [&] {
    taskENTER_CRITICAL();
    xSemaphoreGive(sem);
    note("in-critical");
    taskEXIT_CRITICAL();
    note("after-exit");
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "in-critical high after-exit");
}

TEST_F(SchedulerTest, SwitchRequestedWithInterruptsMaskedHappensWhenTheyAreUnmasked) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&block);
  spawn("high", 10, [&] {
    // One turn for each of the two masks the lower task uses, PRIMASK and BASEPRI.
    for (int i = 0; i < 2; ++i) {
      xSemaphoreTake(sem, portMAX_DELAY);
      note("high");
    }
  });
  spawn("low", 5, [&] {
    __disable_irq();
    xSemaphoreGive(sem);
    note("primask");
    // Lifting the mask is itself where the held switch happens, so "high" is noted before the next
    // line runs.
    __enable_irq();
    __set_BASEPRI(0x14);
    xSemaphoreGive(sem);
    note("basepri");
    __set_BASEPRI(0);
    note("unmasked");
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "primask high basepri high unmasked");
}

TEST_F(SchedulerTest, SwitchRequestedWithTheSchedulerSuspendedHappensAtResume) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&block);
  BaseType_t resumed = pdFALSE;
  spawn("high", 10, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    note("high");
  });
  spawn("low", 5, [&] {
    vTaskSuspendAll();
    xSemaphoreGive(sem);
    note("suspended");
    // xTaskResumeAll returns pdTRUE because the switch to the higher task took place inside the
    // call.
    resumed = xTaskResumeAll();
    note("after-resume");
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "suspended high after-resume");
  EXPECT_EQ(resumed, pdTRUE);
}

namespace {
// File-scope because peripheral_isr takes no argument; a test sets it before enabling the
// interrupt.
SemaphoreHandle_t isr_sem;
uint32_t isr_ipsr;
void peripheral_isr() {
  // IPSR holds the number of the active exception, which shows whether the code really runs in
  // handler mode; in a task it reads 0.
  isr_ipsr = __get_IPSR();
  // Starts false because the give sets it when it wakes a better task and does not clear it
  // otherwise.
  BaseType_t woken = pdFALSE;
  xSemaphoreGiveFromISR(isr_sem, &woken);
  portYIELD_FROM_ISR(woken);
}
}  // namespace

TEST_F(SchedulerTest, InterruptRaisedByAPeripheralThreadRunsInHandlerModeAndWakesATask) {
  static StaticSemaphore_t block;
  isr_sem = xSemaphoreCreateBinaryStatic(&block);
  NVIC_SetVector(7, peripheral_isr);
  NVIC_SetPriority(7, 0x20);
  NVIC_EnableIRQ(7);
  // A value that cannot be mistaken for the expected 0, so a waiter that never woke is noticed.
  uint32_t task_ipsr = 99;
  spawn("waiter", 5, [&] {
    note_at("wait");
    xSemaphoreTake(isr_sem, portMAX_DELAY);
    task_ipsr = __get_IPSR();
    note_at("woken");
  });
  start();
  // Leaves the waiter blocked and the clock at tick 50, which is the tick the wake-up must carry.
  run_until(50);
  // The peripheral holds off virtual time until its interrupt is raised.
  std::optional<sim::cpu::ExternalActivity> busy(std::in_place);
  std::thread peripheral([&] {
    // The interrupt is raised before the hold on virtual time is dropped. In the other order the
    // clock could run on towards 100 first and the note would no longer read woken@50.
    sim::cpu::raise_irq(7);
    busy.reset();
  });
  run_until(100);
  peripheral.join();
  EXPECT_EQ(isr_ipsr, CPU_EXCEPTION_IRQ0 + 7);
  EXPECT_EQ(task_ipsr, 0u);
  EXPECT_EQ(log(), "wait@0 woken@50");
}

// The interrupt becomes pending inside the critical section and is taken at its exit. Its handler
// readies the waiter, whose priority 10 puts "woken" ahead of the masker's own "unmasked".
TEST_F(SchedulerTest, MaskedInterruptWaitsForTheMaskToBeLifted) {
  static StaticSemaphore_t block;
  isr_sem = xSemaphoreCreateBinaryStatic(&block);
  NVIC_SetVector(7, peripheral_isr);
  NVIC_SetPriority(7, 0x20);  // below the kernel's mask level 0x14
  NVIC_EnableIRQ(7);
  spawn("waiter", 10, [&] {
    xSemaphoreTake(isr_sem, portMAX_DELAY);
    note("woken");
  });
  spawn("masker", 5, [&] {
    taskENTER_CRITICAL();
    NVIC_SetPendingIRQ(7);
    note("masked");
    taskEXIT_CRITICAL();
    note("unmasked");
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "masked woken unmasked");
}

namespace {
// Gives the handler access to the fixture's log, since a vector takes no argument.
KernelTest* isr_fixture;
// Adding to the log without a lock works because the interrupted task stands still while the
// handler runs.
void noting_isr() { isr_fixture->note("isr"); }
// Priority 0x08 sits above the kernel's mask level (BASEPRI 0x14).
void arm_noting_irq(IRQn_Type irq, KernelTest* fixture) {
  // Set before the interrupt is enabled, so the handler never finds a stale fixture.
  isr_fixture = fixture;
  NVIC_SetVector(irq, noting_isr);
  NVIC_SetPriority(irq, 0x08);
  NVIC_EnableIRQ(irq);
}
}  // namespace

// 0x08 is numerically below the mask level, so the critical section does not hold it back and
// "isr" is noted before the line after the pend call runs.
TEST_F(SchedulerTest, InterruptAboveTheKernelsMaskRunsInsideACriticalSection) {
  arm_noting_irq(9, this);
  spawn("critical", 5, [&] {
    taskENTER_CRITICAL();
    NVIC_SetPendingIRQ(9);
    note("in-critical");
    taskEXIT_CRITICAL();
    note("after");
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "isr in-critical after");
}

// SysTick is exception 15: a handler installed on it runs in handler mode
// once per tick boundary a busy task crosses; behind a critical section the
// tick waits and is taken in one exception when the section ends; the idle
// CPU sleeps tickless (the ticks it slept through are stepped, no
// exception).
void xPortSysTickHandler(void);  // the RTOS port's tick handler
// Exception numbers are IRQ numbers plus 16, so -1 gives 15.
constexpr IRQn_Type kSysTickIrqn = -1;  // CMSIS number of SysTick
static std::vector<std::string>* g_systick_log;

// Notes the exception number before the port's handler and the tick count after it, so a single
// exception that catches up several ticks can be told from several exceptions.
static void noting_systick() {
  g_systick_log->push_back("exception " + std::to_string(__get_IPSR()));
  xPortSysTickHandler();
  g_systick_log->push_back("tick " + std::to_string(xTaskGetTickCountFromISR()));
}

// The first 2.5 ms cross ticks 1 and 2, with an exception for each. The next 3 ms are masked and
// end at 5.5 ms, so ticks 3 to 5 arrive in one exception at the exit. The sleep from 5 to 15 adds
// none.
TEST_F(SchedulerTest, SysTickIsExceptionFifteenWaitingBehindMasksAndSilentWhileIdle) {
  std::vector<std::string> systicks;
  g_systick_log = &systicks;
  NVIC_SetVector(kSysTickIrqn, noting_systick);
  auto busy_us = [](uint32_t us) {
    uint32_t start = DWT->CYCCNT;
    while (DWT->CYCCNT - start < us * CPU_CYCLES_PER_US) {
    }
  };
  spawn("busy", 5, [&] {
    busy_us(2500);
    note_at("busy");
    taskENTER_CRITICAL();
    busy_us(3000);
    // The count stays at 2 although 5.5 ms have passed, because the tick waits behind the mask.
    note("masked@" + std::to_string(xTaskGetTickCountFromISR()));
    taskEXIT_CRITICAL();
    note_at("unmasked");
    vTaskDelay(10);
    note_at("slept");
  });
  start();
  run_until_quiet(100);
  EXPECT_EQ(log(), "busy@2 masked@2 unmasked@5 slept@15");
  EXPECT_EQ(systicks, (std::vector<std::string>{"exception 15", "tick 1", "exception 15", "tick 2", "exception 15",
                                                "tick 5"}));
}

// The interrupt passes all three masks, and returning from it must not carry out the switch the
// task is still holding back.
TEST_F(SchedulerTest, SwitchMaskedByTheTaskStaysMaskedAcrossAnInterrupt) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&block);
  arm_noting_irq(9, this);
  spawn("high", 10, [&] {
    xSemaphoreTake(sem, portMAX_DELAY);
    note("high");
  });
  struct Mask {
    const char* label;
    void (*mask)();
    void (*unmask)();
  };
  // Three ways to hold off a switch, as pairs of plain functions, so that the same steps can run
  // for each.
  const Mask masks[] = {
      {"BASEPRI", [] { __set_BASEPRI(0x14); }, [] { __set_BASEPRI(0); }},
      {"critical section", [] { taskENTER_CRITICAL(); }, [] { taskEXIT_CRITICAL(); }},
      {"scheduler suspended", [] { vTaskSuspendAll(); }, [] { xTaskResumeAll(); }},
  };
  spawn("low", 5, [&] {
    for (const Mask& m : masks) {
      note(m.label);
      m.mask();
      xSemaphoreGive(sem);  // readies "high"; the switch must wait
      NVIC_SetPendingIRQ(9);
      note("after-isr-still-masked");
      m.unmask();
      note("unmasked");
      // Lets lower-priority work run between rounds, the idle task included, which joins the
      // thread of the "high" that has just deleted itself.
      vTaskDelay(1);
      // The earlier "high" ends after one take, so each round prepares a new one. At priority 10
      // it runs at once and blocks on the semaphore before the next give. The one made in the last
      // round stays blocked and notes nothing.
      spawn("high", 10, [&] {
        xSemaphoreTake(sem, portMAX_DELAY);
        note("high");
      });
    }
  });
  start();
  run_until_quiet(100);
  EXPECT_EQ(log(),
            "BASEPRI isr after-isr-still-masked high unmasked "
            "critical section isr after-isr-still-masked high unmasked "
            "scheduler suspended isr after-isr-still-masked high unmasked");
}

// The priorities set the pace: the holder at 8 takes the mutex first, the waiter at 7 runs into
// its next wait, and the aborter at 6 gets the CPU only while the waiter is blocked. An abort
// therefore returns after the waiter has reached its following wait.
TEST_F(SchedulerTest, AbortDelayEndsEveryKindOfEndlessWaitWithItsFailureValue) {
  static StaticQueue_t qblock;
  static uint8_t qstorage[4];
  static StaticSemaphore_t sblock, mblock;
  static StaticEventGroup_t gblock;
  static StaticStreamBuffer_t bblock;
  static uint8_t bstorage[8];
  QueueHandle_t empty = xQueueCreateStatic(1, 4, qstorage, &qblock);
  SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sblock);
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&mblock);
  EventGroupHandle_t group = xEventGroupCreateStatic(&gblock);
  StreamBufferHandle_t stream = xStreamBufferCreateStatic(sizeof bstorage, 1, bstorage, &bblock);
  struct Wait {
    const char* label;
    std::function<long()> wait;
  };
  uint32_t item = 0;
  const Wait waits[] = {
      {"queue receive", [&] { return long(xQueueReceive(empty, &item, portMAX_DELAY)); }},
      {"queue send", [&] {
         // Fills the single slot without waiting, so that the second send has to block.
         xQueueSend(empty, &item, 0);  // now full
         long r = long(xQueueSend(empty, &item, portMAX_DELAY));
         // Empties the queue again after the aborted send.
         xQueueReset(empty);
         return r;
       }},
      {"semaphore", [&] { return long(xSemaphoreTake(sem, portMAX_DELAY)); }},
      {"mutex", [&] { return long(xSemaphoreTake(mutex, portMAX_DELAY)); }},
      {"notification", [&] { return long(ulTaskNotifyTake(pdTRUE, portMAX_DELAY)); }},
      {"event group", [&] { return long(xEventGroupWaitBits(group, 1, pdTRUE, pdTRUE, portMAX_DELAY)); }},
      {"stream buffer", [&] {
         uint8_t b;
         return long(xStreamBufferReceive(stream, &b, 1, portMAX_DELAY));
       }},
      {"delay", [&] {
         // A delay has no result of its own, so the 0 below merely shows that it came back.
         vTaskDelay(portMAX_DELAY);
         return 0L;
       }},
  };
  std::string results;
  TaskHandle_t waiter = nullptr;
  spawn("holder", 8, [&] {
    // Keeps the mutex for good, so the waiter's take cannot succeed and has to be aborted.
    xSemaphoreTake(mutex, portMAX_DELAY);
    vTaskDelay(portMAX_DELAY);
  });
  waiter = spawn("waiter", 7, [&] {
    for (const Wait& w : waits) results += std::string(w.label) + "=" + std::to_string(w.wait()) + " ";
  });
  spawn("aborter", 6, [&] {
    for (size_t i = 0; i < std::size(waits); ++i) {
      EXPECT_EQ(eTaskGetState(waiter), eBlocked) << waits[i].label;
      EXPECT_EQ(xTaskAbortDelay(waiter), pdPASS) << waits[i].label;
    }
    // The caller is running and not blocked, so there is nothing to abort.
    EXPECT_EQ(xTaskAbortDelay(xTaskGetCurrentTaskHandle()), pdFAIL);  // not blocked
  });
  start();
  run_until_quiet(100);
  EXPECT_EQ(results,
            "queue receive=0 queue send=0 semaphore=0 mutex=0 notification=0 event group=0 stream buffer=0 delay=0 ");
}

// L and P share priority 2, and P is ready from tick 1 on. L is lifted to 5 while H waits, and
// when the give drops it back to 2 it must queue at the tail, behind P, although it was the one
// running.
TEST_F(SchedulerTest, TaskWhoseInheritedPriorityDropsQueuesBehindItsEquals) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&block);
  spawn("P", 2, [&] {
    vTaskDelay(1);
    note("P-runs");
  });
  spawn("L", 2, [&] {
    xSemaphoreTake(mutex, portMAX_DELAY);
    note("L-took");
    uint32_t start = DWT->CYCCNT;  // across tick 1, where H and P wake
    while (DWT->CYCCNT - start < 1500u * CPU_CYCLES_PER_US) {
    }
    xSemaphoreGive(mutex);
    note("L-after-give");
  });
  spawn("H", 5, [&] {
    vTaskDelay(1);
    note("H-wait");
    xSemaphoreTake(mutex, portMAX_DELAY);
    note("H-got");
    xSemaphoreGive(mutex);
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(log(), "L-took H-wait H-got P-runs L-after-give");
}

// The timer task's priority is above the starter's, so commands are handled as they are sent and
// both pended calls come out before a timer fires. The periodic timer fires at 4, 8 and 12, the
// single one at 10, and the stop at 13 comes before 16.
TEST_F(SchedulerTest, TimerTaskRunsTimersAndPendedCallsInOrder) {
  static StaticTimer_t once_block, periodic_block;
  static KernelTest* self;
  // Copied to a static because the callbacks have no captures.
  self = this;
  auto on_timer = [](TimerHandle_t t) { self->note_at(pcTimerGetName(t)); };
  TimerHandle_t once = xTimerCreateStatic("once", 10, pdFALSE, nullptr, on_timer, &once_block);
  TimerHandle_t periodic = xTimerCreateStatic("tick", 4, pdTRUE, nullptr, on_timer, &periodic_block);
  spawn("starter", 5, [&] {
    auto pended = [](void* p, uint32_t n) { self->note(static_cast<const char*>(p) + std::to_string(n)); };
    xTimerPendFunctionCall(pended, (void*)"call", 1, portMAX_DELAY);
    xTimerStart(once, portMAX_DELAY);
    xTimerStart(periodic, portMAX_DELAY);
    xTimerPendFunctionCall(pended, (void*)"call", 2, portMAX_DELAY);
    vTaskDelay(13);
    xTimerStop(periodic, portMAX_DELAY);
  });
  start();
  run_until_quiet(100);
  EXPECT_EQ(log(), "call1 call2 tick@4 tick@8 once@10 tick@12");
}

TEST_F(SchedulerTest, EventGroupSetFromAnInterruptIsCarriedOutByTheTimerTask) {
  static StaticEventGroup_t block;
  static EventGroupHandle_t group;
  group = xEventGroupCreateStatic(&block);
  NVIC_SetVector(9, [] {
    BaseType_t woken = pdFALSE;
    // Setting bits may wake several tasks, so the FromISR form hands the work to the timer task
    // instead of doing it in the handler.
    xEventGroupSetBitsFromISR(group, 0x5, &woken);
    portYIELD_FROM_ISR(woken);
  });
  NVIC_EnableIRQ(9);
  EventBits_t result = 0;
  // Waits for both bits of 0x5 and clears them on return, which is why the result holds 0x5 while
  // the group reads 0 at the end.
  spawn("waiter", 5, [&] { result = xEventGroupWaitBits(group, 0x5, pdTRUE, pdTRUE, portMAX_DELAY); });
  spawn("raiser", 4, [&] { NVIC_SetPendingIRQ(9); });
  start();
  run_until_quiet(10);
  EXPECT_EQ(result, 0x5u);
  EXPECT_EQ(xEventGroupGetBits(group), 0u);
}

TEST_F(SchedulerTest, StreamBufferWakesItsReaderAtTheTriggerLevel) {
  static StaticStreamBuffer_t block;
  // A stream buffer needs one byte of storage more than it can hold: 17 for 16.
  static uint8_t storage[17];
  StreamBufferHandle_t sb = xStreamBufferCreateStatic(16, 4, storage, &block);
  size_t got = 0;
  spawn("reader", 10, [&] {
    uint8_t buf[16];
    // Three bytes stay below the trigger level of 4 and do not wake the reader. The fourth does,
    // and the read returns all four.
    got = xStreamBufferReceive(sb, buf, sizeof buf, portMAX_DELAY);
    note_at("read" + std::to_string(got));
  });
  spawn("writer", 5, [&] {
    xStreamBufferSend(sb, "abc", 3, 0);
    note_at("sent3");
    vTaskDelay(5);
    xStreamBufferSend(sb, "d", 1, 0);
    note_at("sent1");
    uint8_t big[20] = {};
    vTaskDelay(1);
    // The reader is gone and the buffer empty, so a send of 20 bytes without waiting stores 16 and
    // reports that number.
    note("full" + std::to_string(xStreamBufferSend(sb, big, sizeof big, 0)));
  });
  start();
  run_until_quiet(100);
  EXPECT_EQ(log(), "sent3@0 read4@5 sent1@5 full16");
}

// Starts the tick count 16 ticks before it wraps to zero.
class WrapTest : public KernelTest {
  Config config() override {
    Config c = KernelTest::config();
    c.initial_tick = 0xFFFFFFF0u;
    return c;
  }
};

// Starting at 0xFFFFFFF0, wakes are due after 10, 20, 30 and 40 ticks. The second crosses the
// wrap: 0xFFFFFFFA plus 10 is 0x4 in 32 bits, followed by 0xE and 0x18.
TEST_F(WrapTest, DelayUntilKeepsItsPeriodAcrossTheTickWrap) {
  std::vector<TickType_t> wakes;
  spawn("periodic", 5, [&] {
    TickType_t last = xTaskGetTickCount();
    for (int i = 0; i < 4; ++i) {
      xTaskDelayUntil(&last, 10);
      wakes.push_back(xTaskGetTickCount());
    }
  });
  start();
  run_until_quiet(1000);
  EXPECT_EQ(wakes, (std::vector<TickType_t>{0xFFFFFFFAu, 0x4u, 0xEu, 0x18u}));
}

TEST_F(SchedulerTest, VirtualTimeRunsALongDelayWithoutWaitingForIt) {
  spawn("sleeper", 5, [&] {
    vTaskDelay(120000);
    note_at("woke");
  });
  start();
  // The run ends when nothing is left to wait for, so the clock stands at 120000 and not at the
  // limit of 200000.
  EXPECT_EQ(run_until_quiet(200000), RunResult::kQuiet);
  EXPECT_EQ(log(), "woke@120000");
  EXPECT_EQ(ticks_since_start(), 120000u);
}

// The delay of one tick lets both tasks take their first mutex before either asks for the other's.
// From tick 1 each waits for the other without a time-out.
TEST_F(SchedulerTest, DeadlockReportNamesTheBlockedTasksAndTheCycle) {
  static StaticSemaphore_t b1, b2;
  SemaphoreHandle_t m1 = xSemaphoreCreateMutexStatic(&b1);
  SemaphoreHandle_t m2 = xSemaphoreCreateMutexStatic(&b2);
  spawn("Alpha", 5, [&] {
    xSemaphoreTake(m1, portMAX_DELAY);
    vTaskDelay(1);
    xSemaphoreTake(m2, portMAX_DELAY);
  });
  spawn("Beta", 5, [&] {
    xSemaphoreTake(m2, portMAX_DELAY);
    vTaskDelay(1);
    xSemaphoreTake(m1, portMAX_DELAY);
  });
  start();
  // A deadlock counts as quiet, since no time-out is left that could wake a task; the report has
  // to tell the two apart.
  EXPECT_EQ(run_until_quiet(1000), RunResult::kQuiet);
  std::string report = deadlock_report();
  // Matching fragments leaves the rest of the report free to change.
  EXPECT_NE(report.find("\"Alpha\" priority 5 blocked on mutex"), std::string::npos) << report;
  EXPECT_NE(report.find("held by \"Beta\" for ever"), std::string::npos) << report;
  EXPECT_NE(report.find("deadlock: \"Alpha\" -> \"Beta\" -> \"Alpha\""), std::string::npos) << report;
}

// The victim's priority 6 is above the deleter's 5, so it runs inside xTaskCreateStatic and is
// blocked in its delay when it is deleted. Both victims therefore count in runs.
TEST_F(SchedulerTest, DeletedTaskIsReapedAndItsControlBlockCanBeReused) {
  static StaticTask_t tcb;
  static StackType_t stack[128];
  static int runs = 0;
  auto body = [](void*) {
    ++runs;
    vTaskDelay(portMAX_DELAY);
  };
  spawn("deleter", 5, [&] {
    TaskHandle_t first = xTaskCreateStatic(body, "victim", 128, nullptr, 6, stack, &tcb);
    vTaskDelete(first);
    // Checked before the second creation, which writes a live control block into the same buffer.
    EXPECT_EQ(eTaskGetState(first), eDeleted);
    TaskHandle_t second = xTaskCreateStatic(body, "victim", 128, nullptr, 6, stack, &tcb);
    // The handle is the buffer's address, so reusing the buffer gives the same handle, now for a
    // different task.
    EXPECT_EQ(second, first);
    note(std::to_string(uxTaskGetNumberOfTasks()));
    vTaskDelete(second);
  });
  start();
  run_until_quiet(10);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log(), "4");  // idle, timers, the deleter and the second victim
}

TEST_F(SchedulerTest, SystemStateListsEveryTaskWithItsNameAndStack) {
  spawn("a-task-name-of-31-characters-xx", 7, [&] {
    // volatile keeps the writes, so 16 KiB of stack are really touched, far more than the 256
    // words the fixture declares.
    volatile uint8_t big[16 * 1024];
    for (auto& b : big) b = 1;
    vTaskDelay(portMAX_DELAY);
  });
  spawn("quiet", 7, [&] { vTaskDelay(portMAX_DELAY); });
  start();
  run_until_quiet(10);
  std::vector<TaskStatus_t> status(8);
  UBaseType_t n = 0;
  // The test's thread is not a task, so it needs with_cpu to be allowed to call the kernel.
  with_cpu([&] { n = uxTaskGetSystemState(status.data(), status.size(), nullptr); });
  // Drops the unfilled entries, whose null names must not be turned into strings below.
  status.resize(n);
  std::map<std::string, TaskStatus_t> by_name;
  for (auto& s : status) by_name[s.pcTaskName] = s;
  // The two tasks from here plus the idle and timer tasks.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name.count("(-_-)") && by_name.count("TimersSrv"));
  EXPECT_EQ(by_name["TimersSrv"].uxCurrentPriority, 30u);
  auto& big = by_name["a-task-name-of-31-characters-xx"];
  auto& quiet = by_name["quiet"];
  EXPECT_EQ(big.eCurrentState, eBlocked);
  EXPECT_LT(big.usStackHighWaterMark, quiet.usStackHighWaterMark);
  EXPECT_LE(quiet.usStackHighWaterMark, 256u);
}

// The stack figures mean the firmware's stack: a task near its size shows
// it, and one past its size (an overflow on the chip) is reported.
TEST_F(SchedulerTest, StackFiguresFollowTheTasksOwnSizeAndWarnPastIt) {
  struct Row {
    const char* name;
    size_t touched_bytes;
  };
  // One row stays well inside the 4 KiB stack, the other goes to eight times its size.
  static const Row rows[] = {{"modest", 1024}, {"hungry", 32 * 1024}};
  constexpr uint32_t kWords = 1024;  // 4 KiB, as the firmware gives a service
  static StaticTask_t tcbs[2];
  static StackType_t stacks[2][kWords];
  TaskHandle_t handles[2];
  for (int i = 0; i < 2; ++i) {
    handles[i] = xTaskCreateStatic(
        [](void* arg) {
          const Row* row = static_cast<const Row*>(arg);
          std::vector<uint8_t> unused;  // keeps the frame honest
          volatile uint8_t* area = static_cast<volatile uint8_t*>(alloca(row->touched_bytes));
          // One write in every 16 bytes is enough to mark the whole area as used, and volatile
          // keeps the writes.
          for (size_t b = 0; b < row->touched_bytes; b += 16) area[b] = uint8_t(b);
          vTaskDelay(portMAX_DELAY);
        },
        rows[i].name, kWords, const_cast<Row*>(&rows[i]), 5, stacks[i], &tcbs[i]);
  }
  start();
  run_until_quiet(10);
  UBaseType_t modest = 0, hungry = 0;
  ::testing::internal::CaptureStderr();
  // The queries run while stderr is captured, so the warning about the overrun ends up in the
  // string checked below.
  with_cpu([&] {
    modest = uxTaskGetStackHighWaterMark(handles[0]);
    hungry = uxTaskGetStackHighWaterMark(handles[1]);
    uxTaskGetStackHighWaterMark(handles[1]);  // said once
  });
  std::string warnings = ::testing::internal::GetCapturedStderr();
  // 1 KiB of use takes 256 of the 1024 words, so more than half must remain even with the call
  // frames added.
  EXPECT_GT(modest, kWords / 2);
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer sets a thread up deep inside its first park, which is
  // then taken for the kernel's own overhead and hides small uses.)
  EXPECT_LT(modest, kWords - 32);  // its 1 KiB shows
#endif
  // 32 KiB used of 4 KiB leaves nothing, and the figure stops at 0 instead of wrapping.
  EXPECT_EQ(hungry, 0u);
  EXPECT_NE(warnings.find("task \"hungry\" used about"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("modest"), std::string::npos) << warnings;
  // Looks for a second warning after the first: two queries of the same task must warn once.
  EXPECT_EQ(warnings.find("used about", warnings.find("used about") + 1), std::string::npos) << warnings;
}

// In virtual time a busy-wait on the cycle counter advances the clock, while ordinary code such as
// the start of "sleepy" costs nothing. So "busy" is charged about 2000 us and "sleepy" exactly 0.
TEST_F(SchedulerTest, RunTimeCountersChargeBusyWaitsToTheTaskAndSleepToIdle) {
  spawn("busy", 7, [&] {
    uint32_t start = DWT->CYCCNT;
    while (DWT->CYCCNT - start < 2000u * CPU_CYCLES_PER_US) {
    }
    vTaskDelay(portMAX_DELAY);
  });
  spawn("sleepy", 6, [&] { vTaskDelay(5000); });
  start();
  run_until(10000);
  std::vector<TaskStatus_t> status(8);
  uint32_t total = 0;
  UBaseType_t n = 0;
  with_cpu([&] { n = uxTaskGetSystemState(status.data(), status.size(), &total); });
  std::map<std::string, uint32_t> run_time;
  for (UBaseType_t i = 0; i < n; ++i) run_time[status[i].pcTaskName] = status[i].ulRunTimeCounter;
  // 10000 ticks of 1000 us each.
  EXPECT_EQ(total, 10000000u);
  EXPECT_GE(run_time["busy"], 2000u);
  EXPECT_LT(run_time["busy"], 2100u);
  EXPECT_EQ(run_time["sleepy"], 0u);
  // The shares add up to the whole, so no microsecond is lost or charged twice; "sleepy" can be
  // left out because it has 0.
  EXPECT_EQ(run_time["busy"] + run_time["(-_-)"] + run_time["TimersSrv"], total);
}

// ---------------------------------------------------------------------------
// The real clock: a host stall between two instructions is not firmware time.

class RealClockTest : public KernelTest {
  Config config() override {
    Config c;
    c.clock = ClockMode::kReal;
    return c;
  }
};

TEST_F(RealClockTest, AHostStallBetweenTwoCycleCounterReadsIsNotFirmwareTime) {
  // Atomic because the test's thread polls it while the task runs on another host thread.
  std::atomic<bool> done{false};
  uint32_t seen_us = UINT32_MAX;
  int64_t stall_us = 0;
  int64_t lag_before_us = 0;
  spawn("poller", 5, [&] {
    vTaskDelay(1);
    lag_before_us = int64_t(host_lag_us());  // what the host's wake-up latency left
    uint32_t before = DWT->CYCCNT;
    auto host_before = std::chrono::steady_clock::now();
    usleep(2000);  // the host deschedules this thread for 2 ms (or more, on a loaded host)
    // The read may first take SysTick in handler mode (another host thread),
    // whose host latency is part of the stall.
    seen_us = (DWT->CYCCNT - before) / CPU_CYCLES_PER_US;
    // Measured on the host's own clock after the second counter read, so the stall covers
    // everything that lies between the two reads.
    stall_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - host_before)
                   .count();
    done = true;
    // Keeps the task alive but blocked, so it no longer touches the test's variables.
    vTaskDelay(portMAX_DELAY);
  });
  start();
  while (!done) usleep(1000);
  // Only what the stall took beyond the lag bound shows: nothing, unless the
  // host held the thread off for more than the 10 ms (less the lag there
  // already was).
  int64_t excess_us = std::max<int64_t>(0, lag_before_us + stall_us - int64_t(configSIM_REAL_CLOCK_LAG_US));
  EXPECT_LE(int64_t(seen_us), excess_us + 1000)
      << "host stall " << stall_us << " us, lag before " << lag_before_us << " us";
}

// ---------------------------------------------------------------------------
// Misuse is an assertion, never a hang.

class MisuseDeathTest : public KernelTest {};

TEST_F(MisuseDeathTest, BlockingIsAnAssertionWhereItIsNotAllowed) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // fork of a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* label;
    void (*misuse)();
  };
  static StaticSemaphore_t block;
  // Static so that the capture-free misuse functions can reach it; it is created anew inside each
  // death statement.
  static SemaphoreHandle_t sem;
  const Case cases[] = {
      {"in a critical section", [] { taskENTER_CRITICAL(); vTaskDelay(1); }},
      {"with the scheduler suspended", [] { vTaskSuspendAll(); xSemaphoreTake(sem, 5); }},
      {"after deletion", [] { vSemaphoreDelete(sem); xSemaphoreTake(sem, 0); }},
      {"in an interrupt", [] {
         NVIC_SetVector(5, [] { vTaskDelay(1); });
         NVIC_EnableIRQ(5);
         NVIC_SetPendingIRQ(5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(
        {
          sem = xSemaphoreCreateBinaryStatic(&block);
          spawn("misuser", 5, c.misuse);
          start();
          run_until_quiet(10);
        },
        "FreeRTOS Assert");
  }
}

// Calls that are not interrupt-safe enter a task-level critical section on
// the chip, which asserts in handler mode.
TEST_F(MisuseDeathTest, CallsThatAreNotInterruptSafeAssertInAnInterrupt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* label;
    void (*isr)();
  };
  static StaticEventGroup_t gblock;
  static EventGroupHandle_t group;
  const Case cases[] = {
      {"task notify", [] { xTaskNotifyGive(xTaskGetIdleTaskHandle()); }},
      {"event group set", [] { xEventGroupSetBits(group, 1); }},
      {"task-level critical section", [] { taskENTER_CRITICAL(); }},
      {"scheduler suspend", [] { vTaskSuspendAll(); }},
      {"task resume", [] { vTaskResume(xTaskGetIdleTaskHandle()); }},
  };
  // Passes the current case to the vector's lambda, which cannot capture it.
  static void (*isr)();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    isr = c.isr;
    EXPECT_DEATH(
        {
          group = xEventGroupCreateStatic(&gblock);
          NVIC_SetVector(5, [] { isr(); });
          NVIC_EnableIRQ(5);
          spawn("raiser", 5, [] { NVIC_SetPendingIRQ(5); });
          start();
          run_until_quiet(10);
        },
        "FreeRTOS Assert");
  }
}

// Uses the real clock and sets the stall limit to one second, so the test for a spinning task ends
// quickly.
class StallDeathTest : public KernelTest {
  Config config() override {
    Config c;
    c.clock = ClockMode::kReal;
    c.stall_seconds = 1;
    return c;
  }
};

TEST_F(StallDeathTest, ATaskSpinningWithoutAPreemptionPointIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn("spinner", 5, [] {
          // volatile keeps the endless loop from being optimised away.
          volatile uint32_t n = 0;
          for (;;) n = n + 1;  // no kernel call, no register: nothing can preempt it
        });
        start();
        for (;;) pause();
      },
      "stall: \"spinner\" has held the CPU");
}

// Two wakes take about 3 seconds, and both sleeps are longer than the limit. If an idle CPU
// counted as a stall, the process would end before SUCCEED.
TEST_F(StallDeathTest, AnIdleDeviceIsNotAStall) {
  std::atomic<int> wakes{0};
  spawn("sleeper", 5, [&] {
    for (;;) {
      vTaskDelay(1500);  // longer than the watchdog's second
      ++wakes;
    }
  });
  start();
  while (wakes < 2) usleep(10000);
  SUCCEED();
}

TEST_F(MisuseDeathTest, KernelCallFromAPeripheralThreadIsASimulatorError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn("idle-ish", 5, [] { vTaskDelay(portMAX_DELAY); });
        start();
        run_until_quiet(10);
        std::thread([] { xTaskGetTickCount(); }).join();
      },
      "a host thread that is not a task called the kernel");
}

// ---------------------------------------------------------------------------
// Determinism: the same virtual-time scenario gives the same switch trace.

class TraceTest : public KernelTest {
 protected:
  // Read by configure alone, so a changed delay_seed_ has no effect until configure(config()) runs
  // again.
  Config config() override {
    Config c = KernelTest::config();
    c.trace = true;
    c.host_delay_seed = delay_seed_;
    return c;
  }

 protected:
  uint32_t delay_seed_ = 0;
  // Runs one fixed mix of queue, timer and semaphore traffic up to tick 200 and returns its trace.
  // The static blocks are used again by the next run, so the kernel is shut down and configured
  // anew before returning.
  std::string run_scenario() {
    static StaticQueue_t qblock;
    static uint8_t qstorage[4 * sizeof(uint32_t)];
    static StaticTimer_t tblock;
    static StaticSemaphore_t sblock;
    QueueHandle_t q = xQueueCreateStatic(4, sizeof(uint32_t), qstorage, &qblock);
    SemaphoreHandle_t sem = xSemaphoreCreateCountingStatic(3, 0, &sblock);
    // Static copy for the timer callback, which has no captures.
    static SemaphoreHandle_t timer_sem;
    timer_sem = sem;
    TimerHandle_t t = xTimerCreateStatic("t", 7, pdTRUE, nullptr, [](TimerHandle_t) { xSemaphoreGive(timer_sem); },
                                         &tblock);
    spawn("producer", 6, [=] {
      xTimerStart(t, portMAX_DELAY);
      for (uint32_t i = 0; i < 20; ++i) {
        xQueueSend(q, &i, portMAX_DELAY);
        // Sleeps after items 0, 3, 6 and so on up to 18, so the queue is sometimes empty and
        // sometimes filling.
        if (i % 3 == 0) vTaskDelay(2);
      }
    });
    spawn("consumer", 5, [=] {
      uint32_t v;
      while (xQueueReceive(q, &v, 50) == pdPASS) taskYIELD();
    });
    spawn("ticker", 5, [=] {
      // The timer gives every 7 ticks, so the fifth take succeeds around tick 35 and the timer is
      // then stopped.
      for (int i = 0; i < 5; ++i) xSemaphoreTake(sem, portMAX_DELAY);
      xTimerStop(t, portMAX_DELAY);
    });
    start();
    run_until(200);
    // Taken before shutdown, while the kernel still has it.
    std::string out = trace();
    shutdown();
    configure(config());
    return out;
  }
};

TEST_F(TraceTest, TwoRunsOfTheSameScenarioGiveTheSameTraceByteForByte) {
  std::string first = run_scenario();
  std::string second = run_scenario();
  // Guards against two empty or nearly empty traces passing as equal.
  EXPECT_GT(std::count(first.begin(), first.end(), '\n'), 40);
  EXPECT_NE(first.find("producer -> consumer"), std::string::npos) << first;
  EXPECT_EQ(first, second);
}

TEST_F(TraceTest, HostThreadsDelayedAtRandomChangeNeitherTheTraceNorTheEndTick) {
  std::string plain = run_scenario();
  // A delay changes how soon a host thread gets going, not which task the kernel picks, so trace
  // and end tick must match the run without delays.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    delay_seed_ = seed;
    // The previous run left the kernel configured with the old seed, so it is configured again to
    // pick up the new one.
    configure(config());
    EXPECT_EQ(run_scenario(), plain);
  }
}

TEST_F(SchedulerTest, StartLeavesEverythingStillUntilTheFirstRun) {
  // Repeated because a task that started too early would depend on host timing and might not show
  // in a single round.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    log_.clear();
    spawn("eager", 5, [this] {
      note("ran");
      uint32_t start = DWT->CYCCNT;  // 2 ms of busy-waiting moves the clock
      while (DWT->CYCCNT - start < 2000u * CPU_CYCLES_PER_US) {
      }
      vTaskDelay(portMAX_DELAY);
    });
    start();
    bool ran = true;
    // The log has no lock, so it is read while holding the CPU.
    with_cpu([&] { ran = !log_.empty(); });
    EXPECT_FALSE(ran);
    EXPECT_EQ(ticks_since_start(), 0u);
    EXPECT_EQ(run_for(10), RunResult::kReachedTick);
    EXPECT_EQ(ticks_since_start(), 10u);
    // run_for counts from the current tick: 10 and then 5 end at 15.
    EXPECT_EQ(run_for(5), RunResult::kReachedTick);
    EXPECT_EQ(ticks_since_start(), 15u);
    EXPECT_EQ(log(), "ran");
    shutdown();
    // Leaves a configured kernel for the next round and, after the last one, for TearDown.
    configure(config());
  }
}

// ---------------------------------------------------------------------------
// Faults in firmware code reach the fault hook.

TEST_F(MisuseDeathTest, NullPointerAccessInATaskReachesTheFaultHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        cpu_set_fault_hook([](CpuFault fault, uintptr_t address) {
          char line[64];  // in a signal handler: no stdio
          int n = snprintf(line, sizeof line, "fault %d at %lu\n", int(fault), static_cast<unsigned long>(address));
          (void)!write(2, line, size_t(n));
          // Ends the process at once, without exit handlers, which do not belong in a signal
          // handler.
          _exit(3);
        });
        spawn("crasher", 5, [] { *static_cast<volatile int*>(reinterpret_cast<void*>(0x10)) = 1; });
        start();
        run_until_quiet(10);
      },
      "fault 0 at 16");
}

// Uses no fixture, because the mutex has to work before there is a running scheduler. Two takes
// need two gives: the holder is known in between, is null after the second give, and a third give
// fails.
TEST(BootTest, RecursiveMutexNestsBeforeTheSchedulerStarts) {
  static StaticSemaphore_t block;
  SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutexStatic(&block);
  ASSERT_EQ(xSemaphoreTakeRecursive(m, portMAX_DELAY), pdPASS);
  // The wait without end cannot block here, since the mutex is already held by the same caller.
  ASSERT_EQ(xSemaphoreTakeRecursive(m, portMAX_DELAY), pdPASS);
  EXPECT_NE(xSemaphoreGetMutexHolder(m), nullptr);
  EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
  EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
  EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
  EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);
}
