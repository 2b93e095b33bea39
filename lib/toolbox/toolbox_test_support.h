// Helpers shared by the toolbox's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "board.h"

namespace toolbox_test {

// A heap copy of `text` with nothing after its NUL, so that a read past the
// terminator is caught by the address sanitizer.
inline std::unique_ptr<char[]> exact_copy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// Runs `statement` in a death test and expects the fatal-check report on the
// log UART (sent to standard error) and the halt status.
#define EXPECT_FATAL_CHECK(statement)                                            \
  do {                                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                              \
    EXPECT_EXIT(                                                                 \
        {                                                                        \
          board_log_uart_set_fd(2);                                              \
          statement;                                                             \
        },                                                                       \
        ::testing::ExitedWithCode(1), "omek_check failed");                      \
  } while (0)

}  // namespace toolbox_test
