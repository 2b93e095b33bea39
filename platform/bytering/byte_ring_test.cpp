// ByteRing against a plain model (a std::deque fed the same operations):
// runs that wrap around the end of the buffer, a full ring taking nothing
// more, pops shorter and longer than what is held, and growing with the
// bytes wrapped.
#include "byte_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

namespace {

using sim::ByteRing;

std::vector<uint8_t> counting(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Everything the ring holds, oldest first, without removing it.
std::vector<uint8_t> contents(const ByteRing& ring) {
  std::vector<uint8_t> out(ring.size() + 1, 0xEE);
  EXPECT_EQ(ring.peek(out.data(), out.size()), ring.size());
  EXPECT_EQ(out.back(), 0xEE) << "peek wrote past what the ring holds";
  out.pop_back();
  return out;
}

TEST(ByteRing, PushAndPopRunsMatchAFifoAcrossTheWrap) {
  struct Step {
    const char* label;
    size_t push;  // bytes offered
    size_t pop;   // bytes asked for afterwards
  };
  // Capacity 10: the steps leave the head at every offset, push runs that
  // end exactly at the buffer's end, cross it, and fill the ring.
  const Step steps[] = {
      {"first run, no wrap", 7, 3},     {"crosses the end", 5, 0},       {"more than the room", 8, 4},
      {"pop all and more", 0, 20},      {"from empty again", 10, 1},     {"one byte into a full-1", 3, 9},
      {"ends exactly at the end", 9, 9}, {"tiny runs", 1, 1},             {"wraps the head", 6, 2},
      {"room exactly", 6, 10},
  };
  ByteRing ring(10);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    std::vector<uint8_t> in = counting(step.push, next);
    size_t room = ring.room();
    size_t took = ring.push(in.data(), in.size());
    ASSERT_EQ(took, std::min(step.push, room));
    model.insert(model.end(), in.begin(), in.begin() + long(took));
    next = uint8_t(next + took);
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(ring.full(), model.size() == ring.capacity());
    if (!ring.empty()) {
      ASSERT_EQ(ring.front(), model.front());
    }

    std::vector<uint8_t> out(step.pop + 1, 0xEE);
    size_t got = ring.pop(out.data(), step.pop);
    ASSERT_EQ(got, std::min(step.pop, model.size()));
    EXPECT_EQ(out[got], 0xEE) << "pop wrote past what it returned";
    std::vector<uint8_t> expected(model.begin(), model.begin() + long(got));
    model.erase(model.begin(), model.begin() + long(got));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(got)), expected);
    EXPECT_EQ(contents(ring), std::vector<uint8_t>(model.begin(), model.end()));
  }
}

TEST(ByteRing, AFullRingTakesNothingUntilBytesLeave) {
  ByteRing ring(4);
  std::vector<uint8_t> in = counting(4, 1);
  ASSERT_EQ(ring.push(in.data(), in.size()), 4u);
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(ring.room(), 0u);
  uint8_t more = 9;
  EXPECT_EQ(ring.push(&more, 1), 0u);
  EXPECT_EQ(contents(ring), in);
  EXPECT_EQ(ring.drop(1), 1u);
  EXPECT_EQ(ring.push(&more, 1), 1u);
  EXPECT_EQ(contents(ring), (std::vector<uint8_t>{2, 3, 4, 9}));
}

TEST(ByteRing, EmptyRingGivesNothingAndDropsNothing) {
  ByteRing ring(3);
  uint8_t out[2] = {0xEE, 0xEE};
  EXPECT_EQ(ring.pop(out, sizeof out), 0u);
  EXPECT_EQ(ring.drop(5), 0u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.push(out, 0), 0u);
  EXPECT_TRUE(ring.empty());
}

TEST(ByteRing, GrowKeepsWrappedBytesInOrder) {
  ByteRing ring(8);
  std::vector<uint8_t> in = counting(8, 0);
  ring.push(in.data(), 6);
  ring.drop(5);                        // head at 5
  ring.push(in.data() + 6, 2);         // ends at the buffer's end
  std::vector<uint8_t> wrapped = counting(4, 100);
  ring.push(wrapped.data(), 4);        // wraps to the start
  std::vector<uint8_t> before = contents(ring);
  ASSERT_EQ(before, (std::vector<uint8_t>{5, 6, 7, 100, 101, 102, 103}));

  ring.grow(4);  // smaller: nothing changes
  EXPECT_EQ(ring.capacity(), 8u);
  ring.grow(20);
  EXPECT_EQ(ring.capacity(), 20u);
  EXPECT_EQ(contents(ring), before);
  std::vector<uint8_t> tail = counting(13, 200);
  EXPECT_EQ(ring.push(tail.data(), tail.size()), 13u);
  EXPECT_TRUE(ring.full());
  before.insert(before.end(), tail.begin(), tail.end());
  EXPECT_EQ(contents(ring), before);
}

TEST(ByteRing, ClearEmptiesAndTheNextRunStartsAfresh) {
  ByteRing ring(5);
  std::vector<uint8_t> in = counting(5, 0);
  ring.push(in.data(), 4);
  ring.drop(3);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.push(in.data(), 5), 5u);
  EXPECT_EQ(contents(ring), in);
}

}  // namespace
