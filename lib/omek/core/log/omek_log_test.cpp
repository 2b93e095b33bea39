// The log's line format, levels and handlers, and the fatal stop's report.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_log.h"
#include "uart_model.h"

#include <fcntl.h>

using velkor::testing::CoreTest;

namespace {

// A POSIX extended regular expression matching `text` literally.
std::string literal(const std::string& text) {
  // EXPECT_EXIT takes a regular expression, so characters with a meaning there get a backslash:
  // "[ISR" becomes "\[ISR".
  std::string out;
  for (char c : text) {
    if (std::string("[]().*+?{}|^$\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Twelve register lines and then lr, as write_report prints them. The values differ from run to
// run, so just their form is matched: lower-case hex without a prefix.
std::string registers_pattern() {
  std::string p = "(" + literal("\r\n\tr") + "[0-9]+" + literal(" : ") + "[0-9a-f]+){12}";
  return p + literal("\r\n\tlr : ") + "[0-9a-f]+";
}

// Only the total is fixed: 205172 is the whole heap region, which the allocator does not round
// down, and 0 stands for a heap not yet set up. Free bytes and watermark depend on use.
std::string heap_pattern(const std::string& total) {
  return literal("\r\n\t     heap total: " + total + "\r\n\t      heap free: ") + "[0-9]+" +
         literal("\r\n\t heap watermark: ") + "[0-9]+" + literal("\r\n\n");
}

// The end of a stop for which omek_crash_handler returned false; the last escape sequence resets
// the red set at the start of the report.
const std::string kHalted = literal("\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n");

}  // namespace

using LogTest = CoreTest;

TEST_F(LogTest, LineHasTickColourLetterTagAndMessage) {
  run_in_thread("Logger", [] {
    omek_delay_tick(41);
    OMEK_LOG_I("Tag", "x=%d", 5);
    OMEK_LOG_E("Wifi", "%s", "bad");
    OMEK_LOG_T("Trace", "hidden at Debug");
  });
  EXPECT_EQ(log_, "41 \x1b[0;32m[I][Tag] \x1b[0mx=5\r\n41 \x1b[0;31m[E][Wifi] \x1b[0mbad\r\n");
}

TEST_F(LogTest, LevelsFilterLinesAndConvertToText) {
  struct Row {
    OmekLogLevel set;
    OmekLogLevel stored;
    const char* name;
    int lines;  // of Error, Warn, Info, Debug, Trace
  };
  // A line passes when its level is not above the stored one: with Warn (3) stored, Error (2) and
  // Warn get through, hence 2 lines. Default is stored as Info yet keeps its own name when
  // converted.
  const Row rows[] = {
      {OmekLogLevelDefault, OmekLogLevelInfo, "default", 3}, {OmekLogLevelNone, OmekLogLevelNone, "none", 0},
      {OmekLogLevelError, OmekLogLevelError, "error", 1},     {OmekLogLevelWarn, OmekLogLevelWarn, "warn", 2},
      {OmekLogLevelInfo, OmekLogLevelInfo, "info", 3},        {OmekLogLevelDebug, OmekLogLevelDebug, "debug", 4},
      {OmekLogLevelTrace, OmekLogLevelTrace, "trace", 5},
  };
  run_in_thread("Logger", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      omek_log_set_level(row.set);
      EXPECT_EQ(omek_log_get_level(), row.stored);
      const char* text = nullptr;
      EXPECT_TRUE(omek_log_level_to_string(row.set, &text));
      EXPECT_STREQ(text, row.name);
      OmekLogLevel parsed;
      EXPECT_TRUE(omek_log_level_from_string(row.name, &parsed));
      EXPECT_EQ(parsed, row.set);
      log_.clear();
      OMEK_LOG_E("t", "e");
      OMEK_LOG_W("t", "w");
      OMEK_LOG_I("t", "i");
      OMEK_LOG_D("t", "d");
      OMEK_LOG_T("t", "t");
      int lines = 0;
      // A log line ends in one \r\n; stepping on by 2 keeps the search from finding the same one
      // again.
      for (size_t p = 0; (p = log_.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
      EXPECT_EQ(lines, row.lines);
    }
    OmekLogLevel parsed;
    const char* text;
    EXPECT_FALSE(omek_log_level_from_string("Info", &parsed));
    EXPECT_FALSE(omek_log_level_to_string(OmekLogLevel(7), &text));
  });
}

TEST_F(LogTest, HandlersAreUniqueAndNewestFirst) {
  static std::string order;
  run_in_thread("Logger", [] {
    auto a = [](const char* d, size_t n, void*) { order += "A" + std::string(d, n) + ";"; };
    auto b = [](const char* d, size_t n, void*) { order += "B" + std::string(d, n) + ";"; };
    EXPECT_TRUE(omek_log_add_handler({a, nullptr}));
    EXPECT_FALSE(omek_log_add_handler({a, nullptr}));
    EXPECT_TRUE(omek_log_add_handler({a, &order}));  // another context: another handler
    EXPECT_TRUE(omek_log_remove_handler({a, &order}));
    EXPECT_FALSE(omek_log_remove_handler({a, &order}));
    EXPECT_TRUE(omek_log_add_handler({b, nullptr}));
    order.clear();
    // The list now has b ahead of a, so B is written first each time. The values cover a hex
    // letter, the single digit of zero and the longest text in each base.
    omek_log_puthex32(0x1A);
    omek_log_putu32(0);
    omek_log_putu32(4294967295u);
    omek_log_puthex32(0xFFFFFFFFu);
  });
  EXPECT_EQ(order, "B1a;A1a;B0;A0;B4294967295;A4294967295;Bffffffff;Affffffff;");
}

TEST_F(LogTest, LinesFromAnInterruptAreDropped) {
  run_in_thread("Logger", [] {
    // omek_log_print_format cannot get the mutex in an interrupt and gives up, while omek_log_puts
    // goes out as long as no thread holds it. The interrupt is raised before the thread starts its
    // own line, so the mutex is free.
    NVIC_SetVector(10, [] {
      OMEK_LOG_E("Isr", "dropped");
      omek_log_puts("raw-from-isr;");
    });
    NVIC_EnableIRQ(10);
    NVIC_SetPendingIRQ(10);
    OMEK_LOG_I("Thread", "kept");
  });
  EXPECT_EQ(log_.find("dropped"), std::string::npos);
  EXPECT_NE(log_.find("raw-from-isr;"), std::string::npos);  // the mutex was free
  EXPECT_NE(log_.find("kept"), std::string::npos);
}

TEST_F(LogTest, LevelAboveTraceIsAFatalCheck) {
  // The threadsafe style runs the test afresh in a child process, so its death does not depend on
  // threads already started in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_thread("Setter", [] { omek_log_set_level(OmekLogLevel(7)); }), ::testing::ExitedWithCode(1),
              literal("[CRASH][Setter] omek_check failed"));
}

// ---------------------------------------------------------------------------
// Crash reports

struct CrashCase {
  // Also becomes the test's name with punctuation and spaces turned into underscores, so labels
  // must still differ after that.
  const char* label;
  const char* thread;
  void (*crash)();
  // A regular expression searched for anywhere in the child's standard error, so a row may give
  // just part of the report.
  std::string expected;
};

class CrashTest : public CoreTest, public ::testing::WithParamInterface<CrashCase> {};
using CrashTestWire = CoreTest;

namespace {
void crash_in_interrupt() {
  // Device interrupts start at exception 16, so vector 38 shows in the IPSR as 16 + 38 = 54.
  NVIC_SetVector(38, [] { omek_crash("from an interrupt"); });  // exception 54: USART0
  NVIC_EnableIRQ(38);
  NVIC_SetPendingIRQ(38);
}

bool crash_inside_handler;
void handler_that_crashes_once(const char*, size_t, void*) {
  if (crash_inside_handler) {
    // Cleared before the check fails: the report is written through this same handler, and a
    // second failure would end in the nested stop instead.
    crash_inside_handler = false;
    omek_check(false);
  }
}

// Fails again on the report's first bytes. As the newest handler it is called first, so the
// original message never gets out; the crashing flag leads to stop_nested, which writes straight
// to the log UART.
void handler_that_always_crashes(const char*, size_t, void*) { omek_check(false); }
}  // namespace

// The table must come after kHalted, since these constants are initialised in order. The interrupt
// row goes from lr straight to the heap because a crash in a handler reports no stack watermark.
// The kernel assertion row relies on FreeRTOS asserting when vTaskDelay is called with the
// scheduler suspended.
const CrashCase kCrashCases[] = {
    {"check in a named thread", "WifiSrv", [] { omek_check(false); },
     literal("\r\n\x1b[0;31m[CRASH][WifiSrv] omek_check failed") + registers_pattern() +
         literal("\r\n\tstack watermark: ") + "[0-9]+" + heap_pattern("205172") + kHalted},
    {"assert", "Checker", [] { omek_assert(1 == 2); },
     literal("[CRASH][Checker] omek_assert failed") + registers_pattern()},
    {"crash with text", "Worker", [] { omek_crash("the text"); },
     literal("[CRASH][Worker] the text") + registers_pattern()},
    {"crash without text", "Worker", [] { omek_crash(nullptr); }, literal("[CRASH][Worker] Fatal Error")},
    {"kernel assertion", "Worker", [] { vTaskDelay(1); vTaskSuspendAll(); vTaskDelay(1); },
     literal("[CRASH][Worker] FreeRTOS Assert")},
    {"crash in an interrupt", "Worker", crash_in_interrupt,
     literal("[CRASH][ISR USART0] from an interrupt") + registers_pattern() + heap_pattern("205172") + kHalted},
    {"crashing thread holds the log mutex", "Writer",
     [] {
       omek_log_add_handler({handler_that_crashes_once, nullptr});
       crash_inside_handler = true;
       // The handler fails while this thread holds the log mutex; omek_log_crash_may_write lets
       // the report through because the owner is the thread that crashed.
       OMEK_LOG_I("Tag", "line being written");
     },
     literal("[CRASH][Writer] omek_check failed") + registers_pattern()},
    {"check inside the crash report", "Writer",
     [] {
       omek_log_add_handler({handler_that_always_crashes, nullptr});
       omek_crash("first");
     },
     literal("[CRASH] during the crash report: omek_check failed")},
};

TEST_P(CrashTest, ReportShowsOriginMessageRegistersAndHeapThenHalts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CrashCase& c = GetParam();
  EXPECT_EXIT(run_in_thread(c.thread, c.crash), ::testing::ExitedWithCode(1), c.expected);
}

// The log UART's wire, to standard error: what the firmware sent through
// the UART model, and only that.
class WireToStderr final : public sim::soc::UartLine {
 public:
  void on_transmit(const uint8_t* data, size_t size) override {
    // write may take fewer bytes than asked, so the rest is tried again; on an error the remainder
    // is given up.
    while (size > 0) {
      ssize_t n = write(2, data, size);
      if (n <= 0) return;
      data += n;
      size -= size_t(n);
    }
  }
  bool clear_to_send() override { return true; }
  bool peer_watches_rts() override { return false; }
};

// With no log handler yet the report goes out on the log UART through the
// hardware abstraction, polling the transmitter with interrupts masked,
// and all of it has left before the halt. The board's direct log sink goes
// to /dev/null here, so only what crossed the UART model is seen.
TEST_F(CrashTestWire, WithoutLogHandlersTheWholeReportLeavesThroughTheLogUart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so attaching the line and dropping the handlers leave this
  // process untouched. Without handlers the report takes the to_board path, and the final $
  // demands that nothing follows the halt text.
  EXPECT_EXIT(
      {
        static WireToStderr wire;
        sim::soc::uart_attach_line(sim::soc::UartPort::kUlpUart, &wire);
        board_log_uart_set_fd(open("/dev/null", O_WRONLY));
        drop_log_handlers();
        run_in_thread("Quiet", [] {
          // Masked before the crash, so no interrupt can help to empty the transmitter.
          __disable_irq();
          omek_crash("over the wire");
        });
      },
      ::testing::ExitedWithCode(1),
      literal("\r\n\x1b[0;31m[CRASH][Quiet] over the wire") + registers_pattern() + literal("\r\n\tstack watermark: ") +
          "[0-9]+" + heap_pattern("205172") + kHalted + "$");
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Uses no fixture, so no task or heap exists: the origin reads main, and the stack watermark and
// heap total are printed as 0. The total is not asked for, because memmgr_get_total_heap asserts
// that the heap is set up.
TEST(EarlyCrashTest, CrashBeforeTheSchedulerAndTheHeapStillReportsAndHalts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        board_log_uart_set_fd(2);
        omek_crash("too early");
      },
      ::testing::ExitedWithCode(1),
      literal("\r\n\x1b[0;31m[CRASH][main] too early") + registers_pattern() + literal("\r\n\tstack watermark: 0") +
          heap_pattern("0") + kHalted);
}
