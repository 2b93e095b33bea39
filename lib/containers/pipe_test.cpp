// The pipe in a booted runtime, virtual time: blocking transfers, the broken
// state seen from both sides, and the event-loop callbacks.
#include "pipe.h"

#include <string>

#include "core_fixture.h"
#include "memmgr.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_kernel.h"
#include "omek_stdio.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;

namespace {

using PipeTest = CoreTest;

// Thread bodies here are captureless lambdas, as a plain callback pointer needs, so the tests hand
// them their side through statics; the caller joins and frees the returned thread.
struct Worker {
  static OmekThread* start(const char* name, OmekThreadCallback body, void* context) {
    OmekThread* t = omek_thread_alloc_ex(name, 2048, body, context);
    omek_thread_start(t);
    return t;
  }
};

// Alice asks for 16 bytes and gets only 3 after about 30 ticks, so she goes on waiting until Bob
// frees his side some 500 ticks later. Her return with 3 shows that the break ends the wait
// without losing what came.
TEST_F(PipeTest, FreeingBobWakesABlockedReceiverWithWhatCameBefore) {
  static size_t got = 0;
  static uint32_t returned_at = 0, freed_at = 0;
  static char buffer[16];
  run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(64, 1);
    static PipeSide* bob = p.bobs_side;
    OmekThread* t = Worker::start("Bob", [](void*) -> int32_t {
      omek_delay_tick(30);
      pipe_send(bob, "abc", 3);
      omek_delay_tick(500);
      freed_at = omek_get_tick();
      EXPECT_EQ(pipe_state(bob), PipeStateOpen);
      pipe_free(bob);
      return 0;
    }, nullptr);
    got = pipe_receive(p.alices_side, buffer, sizeof buffer);
    returned_at = omek_get_tick();
    EXPECT_EQ(pipe_state(p.alices_side), PipeStateBroken);
    omek_thread_join(t);
    omek_thread_free(t);
    pipe_free(p.alices_side);
  });
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_GE(returned_at, freed_at);
  // One state-check period of 100 ticks may have just begun when Bob frees, plus one tick of
  // slack.
  EXPECT_LE(returned_at - freed_at, 101u);
}

TEST_F(PipeTest, BytesSentBeforeTheFreeAreStillReceivedThenTheReadIsShort) {
  static std::string received;
  // Starts at 99 so that the final 0 must come from the second read.
  static size_t second = 99;
  run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(16, 1);
    pipe_send(p.bobs_side, "hello", 5);
    pipe_free(p.bobs_side);
    EXPECT_EQ(pipe_state(p.alices_side), PipeStateBroken);
    char buf[5];
    received.assign(buf, pipe_receive(p.alices_side, buf, 5));
    second = pipe_receive(p.alices_side, buf, 1);
    EXPECT_EQ(pipe_send(p.alices_side, "x", 1), 1u);  // room left: the bytes are taken, nobody reads them
    pipe_free(p.alices_side);
  });
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(second, 0u);
}

// Forty bytes through 8 bytes of room need several passes, so both the sending and the receiving
// loop have to resume at the right offset for the text to arrive in order.
TEST_F(PipeTest, ASendLargerThanTheBufferFlowsThroughAReader) {
  static std::string out;
  run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(8, 1);
    static PipeSide* bob = p.bobs_side;
    OmekThread* t = Worker::start("Bob", [](void*) -> int32_t {
      char buf[40];
      out.assign(buf, pipe_receive(bob, buf, sizeof buf));
      return 0;
    }, nullptr);
    EXPECT_EQ(pipe_send(p.alices_side, "0123456789012345678901234567890123456789", 40), 40u);
    omek_thread_join(t);
    omek_thread_free(t);
    pipe_free(p.bobs_side);
    pipe_free(p.alices_side);
  });
  EXPECT_EQ(out, "0123456789012345678901234567890123456789");
}

TEST_F(PipeTest, StdioOfAThreadGoesThroughThePipe) {
  static std::string out;
  static int read_back = 0;
  run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(64, 1);
    static PipeSide* bob = p.bobs_side;
    // Sent before Bob starts, so his omek_getchar finds its byte waiting.
    pipe_send(p.alices_side, "Q", 1);
    OmekThread* t = Worker::start("Bob", [](void*) -> int32_t {
      pipe_install_as_stdio(bob);
      read_back = omek_getchar();
      omek_printf("n=%d\r\n", 42);
      return 0;
    }, nullptr);
    omek_thread_join(t);
    omek_thread_free(t);
    char buf[64];
    // Only the count already present is asked for: Bob's side is still open, so a request for all
    // 64 bytes would block for good.
    size_t n = pipe_bytes_available(p.alices_side);
    out.assign(buf, pipe_receive(p.alices_side, buf, n));
    pipe_free(p.bobs_side);
    pipe_free(p.alices_side);
  });
  EXPECT_EQ(read_back, 'Q');
  EXPECT_EQ(out, "n=42\r\n");
}

// Broken callbacks: level-triggered keeps firing while the pipe stays
// broken, Edge fires once; clearing unsubscribes.
struct BrokenCase {
  const char* name;
  OmekEventLoopEvent flags;
  bool clear_after_first;
  int min_calls;
  int max_calls;
};
// GoogleTest finds this by overload and prints the row's name in failures instead of raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
class PipeBrokenTest : public CoreTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(PipeBrokenTest, CallbackCount) {
  static BrokenCase c;
  static int calls;
  static void* pipe_loop;
  c = GetParam();
  // Statics outlive one parameter's run, so the row and the count are set anew for each.
  calls = 0;
  run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(16, 1);
    OmekEventLoop* loop = omek_event_loop_alloc();
    pipe_attach_to_event_loop(p.alices_side, loop);
    pipe_set_callback_context(p.alices_side, loop);
    pipe_loop = loop;
    static PipeSide* alice = p.alices_side;
    pipe_set_broken_callback(p.alices_side, [](PipeSide* side, void*) {
      calls++;
      // Bounds the level-triggered row, which keeps firing while the pipe is broken, at exactly
      // five calls.
      if (calls == 5) omek_event_loop_stop(static_cast<OmekEventLoop*>(pipe_loop));
      if (c.clear_after_first) pipe_set_broken_callback(side, nullptr, OmekEventLoopEvent(0));
    }, c.flags);
    // Freed before the loop runs, so the token is already gone when polling starts; the Edge row
    // must still see its one call.
    pipe_free(p.bobs_side);
    OmekEventLoopTimer* stop = omek_event_loop_timer_alloc(loop, [](void* l) {
      omek_event_loop_stop(static_cast<OmekEventLoop*>(l));
    }, OmekEventLoopTimerTypeOnce, loop);
    // The Edge and cleared rows make one call and never reach 5, so this timer is what ends their
    // loop.
    omek_event_loop_timer_start(stop, 20);
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(stop);
    // Detach has to come before both frees: it unsubscribes through the loop, and pipe_free checks
    // that no loop is attached.
    pipe_detach_from_event_loop(alice);
    omek_event_loop_free(loop);
    pipe_free(alice);
  });
  EXPECT_GE(calls, c.min_calls);
  EXPECT_LE(calls, c.max_calls);
}

INSTANTIATE_TEST_SUITE_P(Flags, PipeBrokenTest,
                         ::testing::Values(BrokenCase{"Level", OmekEventLoopEvent(0), false, 5, 5},
                                           BrokenCase{"Edge", OmekEventLoopEventFlagEdge, false, 1, 1},
                                           BrokenCase{"LevelClearedInCallback", OmekEventLoopEvent(0), true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipeTest, DataArrivedFiresOnBytesAndAgainAfterResubscribing) {
  static int calls = 0;
  run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(16, 1);
    OmekEventLoop* loop = omek_event_loop_alloc();
    pipe_attach_to_event_loop(p.alices_side, loop);
    pipe_set_callback_context(p.alices_side, loop);
    // Takes one byte per call and stops the loop when none is left, so "ab" gives two calls under
    // level triggering and the later "c" a third.
    auto drain = [](PipeSide* side, void* l) {
      char c;
      pipe_receive(side, &c, 1);
      calls++;
      if (pipe_bytes_available(side) == 0) omek_event_loop_stop(static_cast<OmekEventLoop*>(l));
    };
    pipe_set_data_arrived_callback(p.alices_side, drain, OmekEventLoopEvent(0));
    pipe_send(p.bobs_side, "ab", 2);
    omek_event_loop_run(loop);
    EXPECT_EQ(calls, 2);
    pipe_set_data_arrived_callback(p.alices_side, nullptr, OmekEventLoopEvent(0));
    pipe_set_data_arrived_callback(p.alices_side, drain, OmekEventLoopEvent(0));
    pipe_send(p.bobs_side, "c", 1);
    omek_event_loop_run(loop);
    EXPECT_EQ(calls, 3);
    pipe_detach_from_event_loop(p.alices_side);
    omek_event_loop_free(loop);
    pipe_free(p.alices_side);
    pipe_free(p.bobs_side);
  });
  EXPECT_EQ(calls, 3);
}

// Whichever thread frees second has to release the shared objects; equal free heap before and
// after five rounds shows that nothing was left behind.
TEST_F(PipeTest, BothSidesFreedFromTwoThreadsReleaseEverythingOnce) {
  static size_t before = 0, after = 0;
  run_in_thread("Alice", [] {
    before = memmgr_get_free_heap();
    for (int round = 0; round < 5; round++) {
      PipeSideBundle p = pipe_alloc(32, 1);
      static PipeSide* bob;
      // Assigned apart from the declaration: a static's initializer runs once, so from the second
      // round on it would leave the freed side of round one here.
      bob = p.bobs_side;
      OmekThread* t = Worker::start("Bob", [](void*) -> int32_t {
        pipe_free(bob);
        return 0;
      }, nullptr);
      pipe_free(p.alices_side);
      omek_thread_join(t);
      omek_thread_free(t);
    }
    after = memmgr_get_free_heap();
  });
  EXPECT_EQ(before, after);
}

using PipeDeathTest = CoreTest;

// OmekEventLoopEventIn trips the mask check in check_setter, since the setter picks the direction
// itself. The exit code and the thread name in the message tell this failure from others; the
// threadsafe style runs the body in a re-executed process.
TEST_F(PipeDeathTest, MisuseIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_thread("Alice", [] {
    PipeSideBundle p = pipe_alloc(16, 1);
    OmekEventLoop* loop = omek_event_loop_alloc();
    pipe_attach_to_event_loop(p.alices_side, loop);
    pipe_set_broken_callback(p.alices_side, [](PipeSide*, void*) {}, OmekEventLoopEventIn);
  }), ::testing::ExitedWithCode(1), "\\[Alice\\] omek_check failed");
}

}  // namespace
