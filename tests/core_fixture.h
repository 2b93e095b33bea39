// A booted core runtime in virtual time, for tests of the runtime itself:
// the log is captured (and also written to standard error, where death tests
// look for crash reports), an "Init" thread runs the thread reaper, and
// bodies run in threads of the runtime.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "board.h"
#include "omek.h"
#include "omek_log.h"
#include "omek_thread.h"
#include "rtos_sim.h"

namespace velkor::testing {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_log_uart_set_fd(2);
    sim::rtos::Config config;
    config.clock = sim::rtos::ClockMode::kVirtual;
    configure_kernel(config);
    sim::rtos::configure(config);
    omek_init();
    omek_log_set_level(OmekLogLevelDebug);
    omek_log_add_handler(OmekLogHandler{&CoreTest::capture, this});
    // Until a fixture hands the log to the hardware abstraction's log UART
    // (whose wire is standard error too: see hand_log_to_hal).
    omek_log_add_handler(OmekLogHandler{&CoreTest::to_stderr, nullptr});
    OmekThread* init = omek_thread_alloc_ex("Init", 1024, [](void*) -> int32_t {
      omek_background();
      return 0;
    }, nullptr);
    omek_thread_start(init);
  }

  void TearDown() override { sim::rtos::shutdown(); }

  // Lets a fixture adjust the simulated kernel before it boots (for example
  // its initial tick, to run near the 32-bit tick wrap).
  virtual void configure_kernel(sim::rtos::Config& config) { (void)config; }

  // Starts the scheduler with `body` in a new thread of the runtime named
  // `name`, and lets the system run until it is quiet (or `limit` ticks
  // passed). Once per test; more threads are started from the body. A body
  // still running at the limit fails the test: the checks it had not reached
  // would otherwise pass unseen.
  void run_in_thread(const char* name, std::function<void()> body, uint64_t limit = 100000) {
    body_ = std::move(body);
    OmekThread* t = omek_thread_alloc_ex(name, 2048, [](void* self) -> int32_t {
      auto* test = static_cast<CoreTest*>(self);
      test->body_();
      test->body_finished_.store(true);
      return 0;
    }, this);
    omek_thread_set_state_callback(t, [](OmekThread* thread, OmekThreadState state, void*) {
      if (state == OmekThreadStateStopped) omek_thread_free(thread);
    });
    ASSERT_FALSE(started_) << "run_in_thread runs once per test";
    started_ = true;
    omek_thread_start(t);
    sim::rtos::start();
    sim::rtos::run_until_quiet(limit);
    EXPECT_TRUE(body_finished_.load()) << "thread \"" << name << "\" was still running after " << limit
                                       << " ticks: the rest of its checks never ran";
  }

  // For fixtures that bring up the hardware abstraction's log UART: from now
  // on the log reaches standard error through it alone, so failure output
  // shows each line once.
  static void hand_log_to_hal() { omek_log_remove_handler(OmekLogHandler{&CoreTest::to_stderr, nullptr}); }

  // No log handler at all (as before the log is set up): what is written
  // goes nowhere but where the firmware itself sends it.
  void drop_log_handlers() {
    omek_log_remove_handler(OmekLogHandler{&CoreTest::capture, this});
    hand_log_to_hal();
  }

  std::string log_;

 private:
  static void to_stderr(const char* data, size_t size, void*) {
    while (size > 0) {
      ssize_t n = write(2, data, size);
      if (n <= 0) return;
      data += n;
      size -= size_t(n);
    }
  }
  static void capture(const char* data, size_t size, void* self) {
    static_cast<CoreTest*>(self)->log_.append(data, size);
  }
  std::function<void()> body_;
  std::atomic<bool> body_finished_{false};
  bool started_ = false;
};

}  // namespace velkor::testing
