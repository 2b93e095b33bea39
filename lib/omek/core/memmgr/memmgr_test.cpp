// Unit tests of the firmware heap. The allocator is linked alone: the lock
// layer and the fatal stop are stand-ins defined here. The stand-in lock
// counts suspensions and can claim to be in an interrupt; the stand-in fatal
// stop throws, so a test can say "this call stops with 'out of memory'".
//
// Every test starts from a heap whose bytes are all 0xA5, so a zero read
// back was written by the allocator. Figures of the 32-bit block layout
// (8-byte header) are checked literally on the ILP32 build and skipped on
// the 64-bit build, where the header is 16 bytes; the other tests derive
// their figures from the header size and run on both.

#include "memmgr.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "memmgr_internal.h"
#include "omek_check.h"

namespace {

struct LockStandIn {
  bool in_interrupt = false;
  int depth = 0;
  int suspensions = 0;
  bool resumed_without_suspend = false;
};
LockStandIn lock;

// Thrown by value, with the depth copied at the moment of the stop, so a test can still tell
// whether the scheduler was suspended after the stack has unwound.
struct FatalStop {
  std::string text;
  int depth;  // scheduler suspension depth when the stop happened
};

// The first three comparisons are of pointers, not characters: they recognise the crash constants
// by identity. They must come before the last line, which reads any other message as a C string.
std::string stop_text(const char* message) {
  if (message == OMEK_CRASH_MESSAGE_FATAL_ERROR) return "Fatal Error";
  if (message == OMEK_CRASH_MESSAGE_ASSERT) return "omek_assert failed";
  if (message == OMEK_CRASH_MESSAGE_CHECK) return "omek_check failed";
  return message;
}

}  // namespace

bool memmgr_lock_in_interrupt(void) { return lock.in_interrupt; }

// The two counters answer different questions: depth falls again on resume and shows balance,
// while suspensions keeps growing within a test and shows that a call took the lock at all.
void memmgr_lock_suspend(void) {
  ++lock.depth;
  ++lock.suspensions;
}

// An unmatched resume is recorded and leaves depth at 0. Letting depth go to -1 would allow a
// later extra suspend to cancel it out and hide the imbalance from the check at the end of the
// test.
void memmgr_lock_resume(void) {
  if (lock.depth == 0) {
    lock.resumed_without_suspend = true;
    return;
  }
  --lock.depth;
}

// Throwing satisfies noreturn, since control does not come back to the allocator. Nothing resumes
// the scheduler on the way out, so a stop raised under suspension leaves lock.depth above 0 until
// the lock is reset.
extern "C" [[noreturn]] void __omek_crash_implementation(const char* message) {
  throw FatalStop{stop_text(message), lock.depth};
}

namespace {

constexpr bool kIlp32 = sizeof(void*) == 4;
// The block header: a pointer and a size_t, padded to the 8-byte alignment.
constexpr size_t kHeader = (sizeof(void*) + sizeof(size_t) + 7) / 8 * 8;
// The highest bit of size_t, 0x80000000 on a 32-bit build. The tests use it in two ways: as a
// request size that must be refused, and as the allocated mark inside a header's size field.
constexpr size_t kTopBit = (size_t)1 << (sizeof(size_t) * 8 - 1);
constexpr uint8_t kDirt = 0xA5;
// Differs from every stop message, so comparing it with an expected message fails with readable
// text when an action finishes normally.
constexpr const char* kNoStop = "(no fatal stop)";

// What a request costs when the allocator hands out no surplus: header added, then rounded up to
// 8. With an 8-byte header, 8 gives (8 + 8 + 7) / 8 * 8 = 16 and 9 gives 24. A hole whose
// remainder is too small to split costs more than this, and a request near SIZE_MAX would wrap
// here.
size_t block_for(size_t request) { return (request + kHeader + 7) / 8 * 8; }

// Turns a payload pointer into the address of its block's header, which is the address the listing
// prints and the one from which block sizes are counted.
uintptr_t header_of(const void* p) { return (uintptr_t)p - kHeader; }

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

// A length of 0 yields true. The realloc tests rely on that when a block shrinks or keeps its size
// and there is no new tail to inspect.
bool all_equal(const void* p, size_t length, uint8_t value) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + length, [value](uint8_t x) { return x == value; });
}

// The text of the fatal stop `action` ended in, or kNoStop.
std::string stop_of(const std::function<void()>& action, int* depth = nullptr) {
  // Catches FatalStop and nothing else, so an unrelated exception still fails the test. The depth
  // is written just when a stop happened; a caller's initial value survives a normal finish.
  try {
    action();
  } catch (const FatalStop& stop) {
    if (depth) *depth = stop.depth;
    return stop.text;
  }
  return kNoStop;
}

struct Line {
  std::string format;
  uintptr_t address;
  unsigned long size;
  size_t free_heap;  // memmgr_get_free_heap() while the line was printed
  int depth;         // suspension depth while the line was printed
};
// Global because the print callback has no context argument through which a recorder could be
// passed.
std::vector<Line> lines;

// The arguments are taken in the order and with the types of the listing's format, a pointer and
// then an unsigned long; another type in va_arg would be undefined behaviour. The vector grows on
// the C++ library's heap, not the firmware one, so recording a line does not alter the free figure
// it samples.
int record_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  void* address = va_arg(args, void*);
  unsigned long size = va_arg(args, unsigned long);
  va_end(args);
  lines.push_back(Line{format, (uintptr_t)address, size, memmgr_get_free_heap(), lock.depth});
  return 0;
}

// Clears the recorder first and returns a copy, so a test can keep one listing and compare it with
// a later one.
std::vector<Line> list_free_blocks() {
  lines.clear();
  memmgr_heap_printf_free_blocks(record_line);
  return lines;
}

// A heap that has never been used.
class MemmgrCold : public ::testing::Test {
 protected:
  // The lock is replaced together with the heap, so a claimed interrupt or a depth left by an
  // earlier test cannot make the first call of this one stop.
  void SetUp() override {
    lock = LockStandIn{};
    memmgr_heap_reset(kDirt);
  }
};

// A heap set up by one allocation and back to a single free block, with its
// start and end learnt from that allocation.
class Memmgr : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  // Checks balance after each test of this fixture. A test that ends with a stop under suspension,
  // or with the interrupt flag set, has to put the lock back itself.
  void TearDown() override {
    EXPECT_EQ(lock.depth, 0);
    EXPECT_FALSE(lock.resumed_without_suspend);
  }

  // On a fresh heap first fit places the probe in the lowest block, so its header is the start of
  // the heap. Freeing it merges everything into one block, whose size is then the distance to the
  // end marker. The probe leaves two traces: the minimum-free mark is already block_for(1) below
  // the full figure, and the first few bytes no longer hold the dirt pattern.
  void Restart() {
    // Must come before the probe: with in_interrupt still set from a previous row, omek_malloc
    // would stop here instead of allocating.
    lock = LockStandIn{};
    memmgr_heap_reset(kDirt);
    void* probe = omek_malloc(1);
    heap_start_ = header_of(probe);
    omek_free(probe);
    initial_free_ = memmgr_get_free_heap();
    heap_end_ = heap_start_ + initial_free_;
  }

  // The lowest valid payload lies one header above the first block, and the end marker's address
  // is excluded.
  bool InHeap(const void* p) const {
    return (uintptr_t)p >= heap_start_ + kHeader && (uintptr_t)p < heap_end_;
  }

  uintptr_t heap_start_ = 0;  // header of the first block
  uintptr_t heap_end_ = 0;    // the end marker
  // Free bytes of the empty heap, headers included. The largest request that can succeed is
  // therefore one header less.
  size_t initial_free_ = 0;
};

// --- Set-up and figures ----------------------------------------------------

TEST_F(MemmgrCold, StatisticsBeforeTheFirstAllocationAreZeroAndTotalIsAnAssertion) {
  EXPECT_EQ(memmgr_get_free_heap(), 0u);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), 0u);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), 0u);
  // Also shows that the three reads above did not set the heap up; if one had, this would return a
  // size instead of stopping.
  EXPECT_EQ(stop_of([] { memmgr_get_total_heap(); }), "omek_assert failed");
  EXPECT_EQ(stop_of([] { xPortGetTotalHeapSize(); }), "omek_assert failed");
}

TEST_F(MemmgrCold, FreeBeforeTheFirstAllocationIsAFatalCheck) {
  // Declared as uint64_t so that the pointer is 8-aligned and the address range is what gets it
  // refused. Using element 2 leaves 16 bytes in front, room for a header of either layout within
  // the array.
  static uint64_t outside[4];
  EXPECT_EQ(stop_of([] { omek_free(&outside[2]); }), "omek_check failed");
}

TEST_F(MemmgrCold, FirstAllocationSetsUpTheRegionOn32BitLayout) {
  if (!kIlp32) GTEST_SKIP() << "figures of the 32-bit block layout";
  void* p = omek_malloc(1);
  EXPECT_EQ(memmgr_get_total_heap(), 205172u);
  // 205172 bytes less the 4 that do not make an aligned header position and
  // the 8-byte end marker leave 205160; one byte costs a 16-byte block.
  EXPECT_EQ(memmgr_get_free_heap(), 205160u - 16u);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), 205160u - 16u);
  omek_free(p);
  EXPECT_EQ(memmgr_get_free_heap(), 205160u);
  // The free figure has recovered the 16 bytes, but the minimum keeps the mark set while the block
  // was out.
  EXPECT_EQ(memmgr_get_minimum_free_heap(), 205160u - 16u);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), 205160u);
}

TEST_F(MemmgrCold, ListingSetsUpAnUnusedHeapAndShowsOneBlock) {
  // The listing allocates its own table, and that allocation sets the heap up. The one line
  // expected is the tail left behind the table.
  std::vector<Line> listed = list_free_blocks();
  ASSERT_EQ(listed.size(), 1u);
  size_t full = memmgr_get_free_heap();
  void* p = omek_malloc(1);
  // Both sides are the address of the end marker. The listed tail runs up to it, and once the
  // table is freed the heap is again one block of `full` bytes beginning at p's header.
  EXPECT_EQ(listed[0].address + listed[0].size, header_of(p) + full);
  EXPECT_EQ(listed[0].size, listed[0].free_heap);
  omek_free(p);
}

TEST_F(Memmgr, TotalHeapIsTheRegionSizeOnEveryBuild) {
  EXPECT_EQ(memmgr_get_total_heap(), 205172u);
  EXPECT_EQ(xPortGetTotalHeapSize(), 205172u);
  EXPECT_EQ(heap_start_ % 8, 0u);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), initial_free_);
}

TEST_F(Memmgr, BlockSizesOn32BitLayout) {
  if (!kIlp32) GTEST_SKIP() << "figures of the 32-bit block layout";
  struct Row {
    size_t request;
    size_t block;
  };
  // The pairs sit on both sides of the rounding step: 8 + 8 is exactly 16, while 9 + 8 = 17 goes
  // up to 24. Likewise 1000 + 8 = 1008 is already a multiple of 8, and 100 + 8 = 108 becomes 112.
  const Row rows[] = {{1, 16}, {4, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}, {1000, 1008}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    void* p = omek_malloc(row.request);
    EXPECT_EQ(initial_free_ - memmgr_get_free_heap(), row.block);
    omek_free(p);
  }
}

TEST_F(Memmgr, BlocksAreHeaderPlusRequestRoundedToEightAndFollowEachOther) {
  const size_t requests[] = {1, 2, 7, 8, 9, 15, 16, 17, 100, 1000, 4096};
  for (size_t request : requests) {
    SCOPED_TRACE(request);
    void* p = omek_malloc(request);
    EXPECT_EQ((uintptr_t)p % 8, 0u);
    EXPECT_EQ(header_of(p), heap_start_);
    EXPECT_EQ(initial_free_ - memmgr_get_free_heap(), block_for(request));
    void* next = omek_malloc(1);
    // The second block's header must begin exactly where the first block ends, which proves the
    // size by position as well as by the counter.
    EXPECT_EQ(header_of(next), heap_start_ + block_for(request));
    // p is freed while its neighbour is still allocated, so freeing next has to join a free block
    // on each side to restore the single block that the next round assumes.
    omek_free(p);
    omek_free(next);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
  }
}

TEST_F(Memmgr, WholeHeapCanBeTakenByOneBlock) {
  // The request plus its header equals the free block exactly: 205152 + 8 = 205160 on the 32-bit
  // layout. Nothing remains to split off, so the free list becomes empty and the next request must
  // stop.
  void* p = omek_malloc(initial_free_ - kHeader);
  EXPECT_EQ(header_of(p), heap_start_);
  EXPECT_EQ(memmgr_get_free_heap(), 0u);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), 0u);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), 0u);
  EXPECT_TRUE(all_equal(p, initial_free_ - kHeader, 0));
  EXPECT_EQ(stop_of([] { omek_malloc(1); }), "out of memory");
  omek_free(p);
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
}

// --- First fit, splitting, coalescing --------------------------------------

TEST_F(Memmgr, FirstFitTakesTheLowestHoleThatIsLargeEnough) {
  // The 8-byte blocks allocated between a, b, c and the tail are never freed; they keep the three
  // holes from merging with one another or with the tail.
  void* a = omek_malloc(64);
  omek_malloc(8);
  void* b = omek_malloc(128);
  omek_malloc(8);
  void* c = omek_malloc(256);
  void* last = omek_malloc(8);
  // The payload address a request gets when no hole fits: the free tail's header follows the last
  // block, and the payload follows that header.
  void* tail = (void*)(header_of(last) + block_for(8) + kHeader);
  omek_free(a);
  omek_free(b);
  omek_free(c);
  const size_t free_with_holes = memmgr_get_free_heap();

  struct Row {
    const char* label;
    size_t request;
    void* expected;
  };
  // With an 8-byte header the holes measure 72, 136 and 264 bytes. A request for 65 needs (65 + 8
  // + 7) / 8 * 8 = 80, so it passes over the 72-byte hole to b; 257 needs 272 and reaches the
  // tail.
  const Row rows[] = {
      {"smaller than the first hole", 32, a}, {"exactly the first hole", 64, a},
      {"just over the first hole", 65, b},    {"exactly the second hole", 128, b},
      {"just over the second hole", 129, c},  {"exactly the third hole", 256, c},
      {"larger than every hole", 257, tail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    void* p = omek_malloc(row.request);
    EXPECT_EQ(p, row.expected);
    omek_free(p);
    // Freeing must rejoin any piece split off the hole, otherwise the next row would meet
    // different holes.
    EXPECT_EQ(memmgr_get_free_heap(), free_with_holes);
  }
}

TEST_F(Memmgr, SplitsOnlyWhenTheRemainderExceedsTwoHeaders) {
  struct Row {
    size_t remainder;
    bool split;
  };
  // On the 32-bit layout the hole is 208 bytes. A remainder of 16 is not above two headers, so a
  // request for 184 bytes takes all 208. A remainder of 24 is above it, so a request for 176 takes
  // 184 and leaves a 24-byte block.
  const Row rows[] = {{0, false},          {kHeader, false},          {2 * kHeader, false},
                      {2 * kHeader + 8, true}, {4 * kHeader, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.remainder);
    Restart();
    void* hole = omek_malloc(200);
    omek_malloc(8);  // keeps the hole apart from the tail
    const size_t hole_size = block_for(200);
    omek_free(hole);
    const size_t before = memmgr_get_free_heap();

    void* p = omek_malloc(hole_size - row.remainder - kHeader);
    ASSERT_EQ(p, hole);
    // Without a split the block keeps the surplus, and the counter must drop by the whole hole.
    // Charging just the rounded request would make the later free return more than was taken.
    EXPECT_EQ(before - memmgr_get_free_heap(), row.split ? hole_size - row.remainder : hole_size);
    // What was cut off is a block of its own, the next first fit.
    void* rest = omek_malloc(row.split ? row.remainder - kHeader : 1);
    // After a split this request fits the cut-off piece exactly and lands in it. Without one, the
    // single byte has to come from the tail beyond the guard block, so the addresses differ.
    EXPECT_EQ(header_of(rest) == header_of(p) + hole_size - row.remainder, row.split);
    omek_free(rest);
    omek_free(p);
    EXPECT_EQ(memmgr_get_free_heap(), before);
  }
}

TEST_F(Memmgr, FreedNeighboursCoalesceInEitherOrder) {
  enum { A, B, C };
  struct Row {
    const char* label;
    std::vector<int> frees;
    std::vector<int> merged;  // the blocks expected to form one, lowest first
  };
  const Row rows[] = {
      {"A then B: B joins the free block before it", {A, B}, {A, B}},
      {"B then A: A absorbs the free block after it", {B, A}, {A, B}},
      {"C then B", {C, B}, {B, C}},
      {"A, C, then B: B joins both neighbours", {A, C, B}, {A, B, C}},
      {"C, A, then B", {C, A, B}, {A, B, C}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    // This block and the one allocated after the three keep the group away from the start of the
    // heap and from the tail, so a merge can come only from the blocks under test.
    omek_malloc(16);
    const size_t sizes[] = {24, 40, 56};
    void* blocks[3];
    for (int i = 0; i < 3; ++i) blocks[i] = omek_malloc(sizes[i]);
    omek_malloc(16);
    const size_t before = memmgr_get_free_heap();

    size_t merged_size = 0;
    for (int i : row.frees) omek_free(blocks[i]);
    for (int i : row.merged) merged_size += block_for(sizes[i]);
    EXPECT_EQ(memmgr_get_free_heap(), before + merged_size);

    // Only a merged block can hold this much below the tail.
    void* p = omek_malloc(merged_size - kHeader);
    // For A and B on the 32-bit layout the sizes are 32 + 48 = 80, so the request is 72. Had they
    // stayed separate, neither could hold it and the block would come from the tail at a different
    // address.
    EXPECT_EQ(p, blocks[row.merged.front()]);
    omek_free(p);
  }
}

TEST_F(Memmgr, BlocksThatAreNotNeighboursStayApart) {
  void* a = omek_malloc(24);
  void* b = omek_malloc(40);
  void* c = omek_malloc(56);
  void* last = omek_malloc(16);
  omek_free(a);
  omek_free(c);
  // b is still allocated between the two holes. On the 32-bit layout they are 32 and 64 bytes, and
  // this request needs 96: their sum is enough, but neither alone is, so it must go to the tail
  // behind `last`.
  void* p = omek_malloc(block_for(24) + block_for(56) - kHeader);
  EXPECT_EQ(header_of(p), header_of(last) + block_for(16));
  omek_free(p);
  // Closes the gap between a and c, so one free has to join both sides. Freeing `last` then ties
  // that block to the tail.
  omek_free(b);
  omek_free(last);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), initial_free_);
}

TEST_F(Memmgr, FreeingTheBlocksBeforeTheTailMergesThemIntoIt) {
  void* a = omek_malloc(300);
  void* b = omek_malloc(500);
  const size_t tail = memmgr_heap_get_max_free_block();
  EXPECT_EQ(tail, initial_free_ - block_for(300) - block_for(500));
  // b borders the tail and must absorb it; a then absorbs the result. The largest block grows by
  // exactly one block each time, headers included.
  omek_free(b);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), tail + block_for(500));
  omek_free(a);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), initial_free_);
}

TEST_F(Memmgr, MaxFreeBlockIsTheLargestHoleHeaderIncluded) {
  void* hole = omek_malloc(1000);
  omek_malloc(8);
  // Leave a tail smaller than the hole.
  size_t eat = memmgr_get_free_heap() - block_for(200) - kHeader;
  // No hole exists at this point, so the free figure is the tail alone. On the 32-bit layout this
  // leaves 208 bytes, below the 1008-byte hole freed next, which moves the maximum from the last
  // block in the list to the first.
  omek_malloc(eat);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), block_for(200));
  omek_free(hole);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), block_for(1000));
}

TEST_F(Memmgr, FragmentedHeapStopsWhenNoSingleBlockFits) {
  void* hole = omek_malloc(1000);
  omek_malloc(8);
  const size_t tail = 64;
  // The 64 bytes left over exceed two headers on both layouts, so they are split off and stay free
  // instead of being handed out with this block.
  omek_malloc(memmgr_get_free_heap() - tail - kHeader);
  omek_free(hole);
  const size_t request = block_for(1000) + 32 - kHeader;
  // Confirms that there are enough free bytes in total, so the stop below is due to fragmentation.
  // On the 32-bit layout 1008 + 64 = 1072 bytes are free and 1040 are needed, but the largest
  // block has 1008.
  ASSERT_GE(memmgr_get_free_heap(), block_for(request));
  EXPECT_EQ(stop_of([request] { omek_malloc(request); }), "out of memory");
  EXPECT_EQ(memmgr_get_free_heap(), block_for(1000) + tail);
}

// --- Statistics --------------------------------------------------------------

TEST_F(MemmgrCold, StatisticsOfASequenceOn32BitLayout) {
  if (!kIlp32) GTEST_SKIP() << "figures of the 32-bit block layout";
  void* one = omek_malloc(1);
  EXPECT_EQ(memmgr_get_free_heap(), 205144u);
  void* hundred = omek_malloc(100);
  EXPECT_EQ(memmgr_get_free_heap(), 205032u);
  void* small = omek_malloc(24);
  // Adds up from 205160: less 16, 112 and 32 bytes for the three blocks gives 205000, the lowest
  // point of the sequence and hence the minimum expected to the end.
  EXPECT_EQ(memmgr_get_free_heap(), 205000u);
  omek_free(hundred);
  EXPECT_EQ(memmgr_get_free_heap(), 205112u);
  // First fit reuses the 112-byte hole; the 48 bytes left are split off.
  void* fifty = omek_malloc(50);
  EXPECT_EQ(fifty, hundred);
  EXPECT_EQ(memmgr_get_free_heap(), 205048u);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), 205000u);
  omek_free(one);
  omek_free(small);
  omek_free(fifty);
  EXPECT_EQ(memmgr_get_free_heap(), 205160u);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), 205000u);
}

TEST_F(Memmgr, StatisticsFollowASequenceOfAllocationsAndFrees) {
  struct Step {
    bool allocate;
    int slot;
    size_t size;  // of the allocation
  };
  // Every allocation here leaves a remainder worth splitting off (or fits a
  // hole exactly), so each block costs exactly its header-plus-rounded size.
  const Step steps[] = {{true, 0, 1},    {true, 1, 100}, {true, 2, 24}, {false, 1, 0},
                        {true, 3, 5000}, {true, 1, 64},  {false, 0, 0}, {false, 3, 0},
                        {true, 4, 7},    {false, 2, 0},  {false, 1, 0}, {false, 4, 0}};
  void* slots[5] = {};
  size_t slot_sizes[5] = {};
  size_t live = 0;
  size_t minimum = memmgr_get_minimum_free_heap();
  EXPECT_EQ(minimum, initial_free_ - block_for(1));  // the fixture's probe
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    if (step.allocate) {
      slots[step.slot] = omek_malloc(step.size);
      slot_sizes[step.slot] = step.size;
      live += block_for(step.size);
    } else {
      omek_free(slots[step.slot]);
      live -= block_for(slot_sizes[step.slot]);
    }
    // The expected minimum is worked out from the live total, independently of the allocator's
    // counter. A free raises the candidate and so cannot move the mark.
    minimum = std::min(minimum, initial_free_ - live);
    EXPECT_EQ(memmgr_get_free_heap(), initial_free_ - live);
    EXPECT_EQ(xPortGetFreeHeapSize(), memmgr_get_free_heap());
    EXPECT_EQ(memmgr_get_minimum_free_heap(), minimum);
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), minimum);
  }
  EXPECT_EQ(live, 0u);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), initial_free_);
}

TEST_F(Memmgr, MinimumEverFreeKeepsTheLowestMark) {
  void* big = omek_malloc(10000);
  const size_t low = initial_free_ - block_for(10000);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), low);
  omek_free(big);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), low);
  void* small = omek_malloc(100);
  EXPECT_EQ(memmgr_get_minimum_free_heap(), low);
  void* bigger = omek_malloc(20000);
  // The mark drops again only because 112 + 20008 bytes (32-bit layout) are out at once, more than
  // the earlier 10008. The small block alone did not reach that.
  EXPECT_EQ(memmgr_get_minimum_free_heap(), initial_free_ - block_for(100) - block_for(20000));
  omek_free(small);
  omek_free(bigger);
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
}

// --- Zero-fill and wiping ----------------------------------------------------

TEST_F(Memmgr, AllocationIsZeroOverDirtyMemory) {
  // The blocks are kept until the end, so they lie one after another and each later one comes from
  // memory that still holds the dirt pattern.
  const size_t requests[] = {1, 7, 8, 64, 1000, 50000};
  std::vector<void*> kept;
  for (size_t request : requests) {
    SCOPED_TRACE(request);
    void* p = omek_malloc(request);
    // The whole usable area, rounding slack included.
    EXPECT_TRUE(all_equal(p, block_for(request) - kHeader, 0));
    // Past the block comes the free tail's header, then its first payload
    // byte, still dirt: zeroing stayed inside the block.
    EXPECT_EQ(bytes(p)[block_for(request)], kDirt);
    kept.push_back(p);
  }
  for (void* p : kept) omek_free(p);
}

TEST_F(Memmgr, AllocationZeroesTheHeaderLeftInsideAMergedBlock) {
  void* a = omek_malloc(24);
  void* b = omek_malloc(24);
  omek_malloc(8);
  memset(a, 0xFF, 24);
  memset(b, 0xFF, 24);
  omek_free(a);
  omek_free(b);
  // b's header is still in memory inside the merged block.
  ASSERT_FALSE(all_equal((void*)header_of(b), kHeader, 0));
  // Takes the merged block whole. On the 32-bit layout that is 64 - 8 = 56 bytes of payload, with
  // b's old header at offset 24; clearing only the bytes once used as payload would leave it
  // visible.
  void* merged = omek_malloc(block_for(24) * 2 - kHeader);
  ASSERT_EQ(merged, a);
  EXPECT_TRUE(all_equal(merged, block_for(24) * 2 - kHeader, 0));
  omek_free(merged);
}

TEST_F(Memmgr, CallocReturnsTheZeroedProduct) {
  omek_malloc(16);  // keeps the block off memory the fixture has touched
  const size_t before = memmgr_get_free_heap();
  void* p = omek_calloc(10, 12);
  EXPECT_EQ(before - memmgr_get_free_heap(), block_for(120));
  EXPECT_TRUE(all_equal(p, 120, 0));
  omek_free(p);
}

TEST_F(Memmgr, FreeWipesTheReleasedPayloadAndNothingElse) {
  struct Row {
    const char* label;
    bool previous_free;  // the block merges into a free block before it
    bool next_free;      // the block absorbs a free block after it
  };
  const Row rows[] = {{"between allocated neighbours", false, false},
                      {"merging into the free block before it", true, false},
                      {"absorbing the free block after it", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    void* guard_before = omek_malloc(16);
    void* before = omek_malloc(32);
    void* p = omek_malloc(100);
    void* after = omek_malloc(32);
    void* guard_after = omek_malloc(16);
    // Each block gets its own non-zero pattern, so a wipe that runs too far shows up as zeros in a
    // neighbour and the failing check tells which side was hit.
    memset(guard_before, 0x11, 16);
    memset(before, 0x22, 32);
    memset(p, 0x5A, 100);
    memset(after, 0x33, 32);
    memset(guard_after, 0x44, 16);
    if (row.previous_free) omek_free(before);
    if (row.next_free) omek_free(after);

    omek_free(p);
    // Covers the rounding slack as well: 104 bytes on the 32-bit layout for the 100 requested.
    EXPECT_TRUE(all_equal(p, block_for(100) - kHeader, 0));
    EXPECT_TRUE(all_equal(guard_before, 16, 0x11));
    EXPECT_TRUE(all_equal(guard_after, 16, 0x44));
    // A neighbour freed earlier has had its own pattern wiped, so it is compared only in the rows
    // where it is still allocated.
    if (!row.previous_free) {
      EXPECT_TRUE(all_equal(before, 32, 0x22));
    }
    if (!row.next_free) {
      EXPECT_TRUE(all_equal(after, 32, 0x33));
    }
  }
}

TEST_F(Memmgr, ANewBlockOverFreedMemoryIsZero) {
  void* p = omek_malloc(64);
  memset(p, 0x5A, 64);
  omek_free(p);
  void* q = omek_malloc(64);
  // The address must be the same, or the zero check would say nothing about reused memory.
  ASSERT_EQ(q, p);
  EXPECT_TRUE(all_equal(q, 64, 0));
  omek_free(q);
}

// --- Listing -----------------------------------------------------------------

TEST_F(Memmgr, ListingShowsEveryFreeBlockInAddressOrder) {
  // Holes of one-byte blocks: too small for the listing's own table, which
  // therefore comes from the tail.
  void* holes[3];
  void* guards[3];
  for (int i = 0; i < 3; ++i) {
    holes[i] = omek_malloc(1);
    guards[i] = omek_malloc(1);
  }
  // Freed in the order 2, 0, 1 so that address order in the listing cannot be mere order of
  // freeing. The guards between the holes keep the three from merging.
  omek_free(holes[2]);
  omek_free(holes[0]);
  omek_free(holes[1]);
  const size_t free_before = memmgr_get_free_heap();
  const uintptr_t tail_start = header_of(guards[2]) + block_for(1);

  std::vector<Line> listed = list_free_blocks();
  // Three holes plus what remains of the tail once the table has been cut from it.
  ASSERT_EQ(listed.size(), 4u);
  // The table's cost is measured, not assumed: the free figure before the listing less the one
  // sampled while a line was printed. The table is thus still allocated during printing.
  const size_t table_block = free_before - listed[0].free_heap;
  EXPECT_GT(table_block, 0u);
  size_t sum = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].format, "A %p S %lu\r\n");
    EXPECT_EQ(listed[i].depth, 0) << "printed with the scheduler suspended";
    EXPECT_EQ(listed[i].free_heap, free_before - table_block);
    if (i < 3) {
      EXPECT_EQ(listed[i].address, header_of(holes[i]));
      EXPECT_EQ(listed[i].size, block_for(1));
    }
    sum += listed[i].size;
  }
  // The table came off the front of the tail, so the tail's header is listed that much higher
  // while its end stays at the end marker.
  EXPECT_EQ(listed[3].address, tail_start + table_block);
  EXPECT_EQ(listed[3].address + listed[3].size, heap_end_);
  EXPECT_EQ(sum, free_before - table_block);
  // The table is released afterwards, and a second listing is the same.
  EXPECT_EQ(memmgr_get_free_heap(), free_before);
  std::vector<Line> again = list_free_blocks();
  ASSERT_EQ(again.size(), listed.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].address, listed[i].address);
    EXPECT_EQ(again[i].size, listed[i].size);
  }
}

// --- Pool --------------------------------------------------------------------

TEST_F(Memmgr, PoolIsEmptySoPoolAllocationComesFromTheHeap) {
  EXPECT_EQ(memmgr_pool_get_free(), 0u);
  EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
  omek_malloc(16);
  const size_t before = memmgr_get_free_heap();
  void* p = memmgr_alloc_from_pool(48);
  EXPECT_TRUE(InHeap(p));
  EXPECT_EQ(before - memmgr_get_free_heap(), block_for(48));
  EXPECT_TRUE(all_equal(p, 48, 0));
  omek_free(p);
  EXPECT_EQ(memmgr_get_free_heap(), before);
}

// --- realloc, strdup, free(NULL) ---------------------------------------------

TEST_F(Memmgr, ReallocKeepsTheContentsAndZeroesTheRest) {
  struct Row {
    const char* label;
    size_t from;
    size_t to;
  };
  const Row rows[] = {
      {"grow 4 to 64", 4, 64},          {"grow 1 to 9", 1, 9},
      {"grow 100 to 5000", 100, 5000},  {"same size", 32, 32},
      {"shrink 64 to 4", 64, 4},        {"shrink 5000 to 100", 5000, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    omek_malloc(16);  // keeps the blocks off memory the fixture has touched
    const size_t before = memmgr_get_free_heap();
    uint8_t* p = bytes(omek_malloc(row.from));
    // Multiplying by an odd number makes neighbouring bytes differ and repeats only after 256
    // bytes, so a copy shifted by a few bytes would be noticed.
    for (size_t i = 0; i < row.from; ++i) p[i] = (uint8_t)(i * 7 + 1);

    uint8_t* q = bytes(omek_realloc(p, row.to));
    ASSERT_NE(q, nullptr);
    const size_t kept = std::min(row.from, row.to);
    bool contents_kept = true;
    for (size_t i = 0; i < kept; ++i) contents_kept = contents_kept && q[i] == (uint8_t)(i * 7 + 1);
    EXPECT_TRUE(contents_kept);
    // In the 1 to 9 row, bytes past the first also include the old block's slack, which is copied
    // along. They read as zero because the old block was zero-filled when it was allocated.
    EXPECT_TRUE(all_equal(q + kept, row.to - kept, 0));
    // Measured against the figure before the first allocation, so just the new block may be
    // missing. An old block still held would add its own size.
    EXPECT_EQ(before - memmgr_get_free_heap(), block_for(row.to)) << "the old block is freed";
    omek_free(q);
    EXPECT_EQ(memmgr_get_free_heap(), before);
  }
}

TEST_F(Memmgr, ReallocToZeroFreesAndReturnsNull) {
  void* p = omek_malloc(40);
  EXPECT_EQ(omek_realloc(p, 0), nullptr);
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
  // With both arguments empty, the zero size has to decide. Treating the NULL pointer first would
  // turn the call into omek_malloc(0), which is a fatal stop.
  EXPECT_EQ(omek_realloc(nullptr, 0), nullptr);
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
}

TEST_F(Memmgr, ReallocOfNullAllocates) {
  omek_malloc(16);
  const size_t before = memmgr_get_free_heap();
  void* p = omek_realloc(nullptr, 24);
  EXPECT_TRUE(InHeap(p));
  EXPECT_EQ(before - memmgr_get_free_heap(), block_for(24));
  EXPECT_TRUE(all_equal(p, 24, 0));
  omek_free(p);
}

TEST_F(Memmgr, StrdupCopiesTheTextWithItsTerminator) {
  const std::string texts[] = {"", "a", "hello world", std::string(300, 'x')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const size_t before = memmgr_get_free_heap();
    char* copy = omek_strdup(text.c_str());
    EXPECT_TRUE(InHeap(copy));
    EXPECT_NE(copy, text.c_str());
    EXPECT_EQ(memcmp(copy, text.c_str(), text.size() + 1), 0);
    // The terminator counts towards the request: "hello world" has 11 characters, asks for 12
    // bytes and takes 24 on the 32-bit layout.
    EXPECT_EQ(before - memmgr_get_free_heap(), block_for(text.size() + 1));
    omek_free(copy);
  }
}

TEST_F(Memmgr, FreeOfNullDoesNothing) {
  EXPECT_EQ(stop_of([] { omek_free(nullptr); }), kNoStop);
  EXPECT_EQ(stop_of([] { vPortFree(nullptr); }), kNoStop);
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
}

TEST_F(Memmgr, PortNamesAreTheSameHeap) {
  void* p = pvPortMalloc(100);
  EXPECT_TRUE(InHeap(p));
  EXPECT_EQ(initial_free_ - memmgr_get_free_heap(), block_for(100));
  EXPECT_TRUE(all_equal(p, 100, 0));
  vPortFree(p);
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
}

// --- Fatal stops -------------------------------------------------------------

TEST_F(Memmgr, EveryFatalStopHasItsMessage) {
  static uint64_t outside_static[4];
  struct Row {
    const char* label;
    std::function<void()> action;
    const char* stop;
    int depth;  // suspension depth expected at the stop
  };
  // The calloc rows need the overflow found before the product is used. In 32 bits, 0x10000001 *
  // 16 wraps to 16, which would succeed as a tiny block, and 0x80000000 * 2 wraps to 0, which
  // would be reported as "malloc(0)". Asking for all the free bytes fails because the header comes
  // on top.
  const Row rows[] = {
      {"malloc(0)", [] { omek_malloc(0); }, "malloc(0)", 0},
      {"calloc(0, 8)", [] { omek_calloc(0, 8); }, "malloc(0)", 0},
      {"calloc(8, 0)", [] { omek_calloc(8, 0); }, "malloc(0)", 0},
      {"pool(0)", [] { memmgr_alloc_from_pool(0); }, "malloc(0)", 0},
      {"malloc(SIZE_MAX)", [] { omek_malloc(SIZE_MAX); }, "out of memory", 0},
      {"malloc of the top bit alone", [] { omek_malloc(kTopBit); }, "out of memory", 0},
      {"malloc of every free byte (no room for the header)",
       [this] { omek_malloc(initial_free_); }, "out of memory", 0},
      {"pvPortMalloc(SIZE_MAX)", [] { pvPortMalloc(SIZE_MAX); }, "out of memory", 0},
      {"calloc whose product wraps to 16",
       [] { omek_calloc(SIZE_MAX / 16 + 2, 16); }, "out of memory", 0},
      {"calloc whose product wraps to 0", [] { omek_calloc(SIZE_MAX / 2 + 1, 2); },
       "out of memory", 0},
      {"realloc to SIZE_MAX", [] { omek_realloc(omek_malloc(8), SIZE_MAX); },
       "out of memory", 0},
      {"strdup(NULL)", [] { omek_strdup(nullptr); }, "omek_check failed", 0},
      {"listing without a print function",
       [] { memmgr_heap_printf_free_blocks(nullptr); }, "omek_check failed", 0},

      {"malloc in an interrupt", [] { lock.in_interrupt = true; omek_malloc(16); },
       "memmgt in ISR", 0},
      {"calloc in an interrupt", [] { lock.in_interrupt = true; omek_calloc(2, 8); },
       "memmgt in ISR", 0},
      {"realloc in an interrupt",
       [] {
         void* p = omek_malloc(8);
         // Set after the allocation; otherwise omek_malloc would produce the same message and the
         // row would pass without reaching realloc.
         lock.in_interrupt = true;
         omek_realloc(p, 64);
       },
       "memmgt in ISR", 0},
      {"pool in an interrupt",
       [] { lock.in_interrupt = true; memmgr_alloc_from_pool(16); }, "memmgt in ISR", 0},
      {"strdup in an interrupt", [] { lock.in_interrupt = true; omek_strdup("x"); },
       "memmgt in ISR", 0},
      {"pvPortMalloc in an interrupt",
       [] { lock.in_interrupt = true; pvPortMalloc(16); }, "memmgt in ISR", 0},
      {"free in an interrupt",
       [] {
         void* p = omek_malloc(8);
         lock.in_interrupt = true;
         omek_free(p);
       },
       "memmgt in ISR", 0},
      {"free(NULL) in an interrupt", [] { lock.in_interrupt = true; omek_free(nullptr); },
       "memmgt in ISR", 0},
      {"vPortFree in an interrupt",
       [] {
         void* p = pvPortMalloc(8);
         lock.in_interrupt = true;
         vPortFree(p);
       },
       "memmgt in ISR", 0},
      {"listing in an interrupt",
       [] { lock.in_interrupt = true; memmgr_heap_printf_free_blocks(record_line); },
       "memmgt in ISR", 0},
      {"largest free block in an interrupt",
       [] { lock.in_interrupt = true; memmgr_heap_get_max_free_block(); }, "memmgt in ISR", 0},

      {"free of a stack variable",
       [] {
         uint64_t local[2] = {};
         omek_free(&local[1]);
       },
       "omek_check failed", 0},
      {"free of a static variable", [] { omek_free(&outside_static[2]); },
       "omek_check failed", 0},
      {"free below the first payload",
       [this] { omek_free((void*)(heap_start_ + kHeader - 8)); }, "omek_check failed", 0},
      {"free of the end marker", [this] { omek_free((void*)heap_end_); },
       "omek_check failed", 0},
      {"free past the end marker", [this] { omek_free((void*)(heap_end_ + kHeader)); },
       "omek_check failed", 0},
      {"free of a misaligned pointer into a block",
       [] { omek_free(bytes(omek_malloc(64)) + 1); }, "omek_check failed", 0},
      {"realloc of a pointer outside the heap",
       [] { omek_realloc(&outside_static[2], 16); }, "omek_check failed", 0},

      {"free twice",
       [] {
         // The second free passes the range and alignment checks, since p is still an address in
         // the heap. It is the cleared allocated mark that stops it.
         void* p = omek_malloc(32);
         omek_free(p);
         omek_free(p);
       },
       "FreeRTOS Assert", 0},
      {"free of an interior pointer", [] { omek_free(bytes(omek_malloc(64)) + 32); },
       "FreeRTOS Assert", 0},
      {"realloc of a freed block",
       [] {
         void* p = omek_malloc(32);
         omek_free(p);
         omek_realloc(p, 64);
       },
       "FreeRTOS Assert", 0},

      // The size is the header's second field: overwrite it, keeping the
      // allocated mark, as a buffer underrun from the block before would.
      {"free of a block whose size was overwritten with a huge one",
       [this] {
         // The size field is the word just before the payload on both layouts. Keeping the top bit
         // lets the block pass the allocated check, so the size check is what stops it. That
         // happens with the scheduler suspended, hence depth 1.
         void* p = omek_malloc(32);
         *(size_t*)(bytes(p) - sizeof(size_t)) = kTopBit | (initial_free_ * 2);
         omek_free(p);
       },
       "omek_assert failed", 1},
      {"free of a block whose size was overwritten with less than a header",
       [] {
         // A size of 4 is smaller than either header, so the block could not even contain its own
         // header.
         void* p = omek_malloc(32);
         *(size_t*)(bytes(p) - sizeof(size_t)) = kTopBit | 4;
         omek_free(p);
       },
       "omek_assert failed", 1},
      {"free of a block whose size was overwritten with a misaligned one",
       [] {
         // 40 + 4 = 44 on the 32-bit layout: larger than a header and well inside the heap, so its
         // alignment is the one thing left to refuse.
         void* p = omek_malloc(32);
         *(size_t*)(bytes(p) - sizeof(size_t)) = kTopBit | (block_for(32) + 4);
         omek_free(p);
       },
       "omek_assert failed", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Rows leave blocks allocated, the interrupt flag set or the scheduler suspended, so each one
    // needs a new lock state and heap.
    Restart();
    // No real depth is negative, so an action that does not stop fails the depth comparison too.
    int depth = -1;
    EXPECT_EQ(stop_of(row.action, &depth), row.stop);
    EXPECT_EQ(depth, row.depth);
  }
  // The last row stops at depth 1, and the fixture's closing check would otherwise report that as
  // an imbalance.
  lock = LockStandIn{};
}

TEST_F(Memmgr, FailedAllocationLeavesTheHeapAsItWas) {
  struct Row {
    const char* label;
    std::function<void()> action;
  };
  const Row rows[] = {
      {"malloc(0)", [] { omek_malloc(0); }},
      {"malloc(SIZE_MAX)", [] { omek_malloc(SIZE_MAX); }},
      {"calloc overflow", [] { omek_calloc(SIZE_MAX / 16 + 2, 16); }},
      {"malloc larger than the heap", [] { omek_malloc(300000); }},
  };
  void* kept = omek_malloc(500);
  const size_t free_before = memmgr_get_free_heap();
  const size_t minimum_before = memmgr_get_minimum_free_heap();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const int suspensions = lock.suspensions;
    EXPECT_NE(stop_of(row.action), kNoStop);
    EXPECT_EQ(lock.depth, 0) << "the scheduler is resumed before the stop";
    // Holds even for malloc(0) and the calloc overflow, so these errors too are raised after a
    // suspend and resume, not by an early exit in front of the lock.
    EXPECT_GT(lock.suspensions, suspensions);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
    // A refused request must not touch the low mark either; subtracting first and undoing it later
    // would leave the mark too low.
    EXPECT_EQ(memmgr_get_minimum_free_heap(), minimum_before);
  }
  omek_free(kept);
  EXPECT_EQ(memmgr_heap_get_max_free_block(), initial_free_);
}

// --- Locking -----------------------------------------------------------------

TEST_F(Memmgr, EveryHeapOperationSuspendsTheSchedulerAndResumesIt) {
  struct Row {
    const char* label;
    std::function<void()> action;
  };
  const Row rows[] = {
      {"malloc", [] { omek_malloc(8); }},
      {"calloc", [] { omek_calloc(2, 8); }},
      {"realloc", [] { omek_realloc(omek_malloc(8), 64); }},
      {"free", [] { omek_free(omek_malloc(8)); }},
      {"strdup", [] { omek_strdup("text"); }},
      {"pvPortMalloc", [] { pvPortMalloc(8); }},
      {"vPortFree", [] { vPortFree(pvPortMalloc(8)); }},
      {"pool", [] { memmgr_alloc_from_pool(8); }},
      {"largest free block", [] { memmgr_heap_get_max_free_block(); }},
      {"listing", [] { list_free_blocks(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const int suspensions = lock.suspensions;
    row.action();
    // Compared as greater, not equal to one more, because some rows make several heap calls: the
    // free row allocates first, and the listing allocates and frees its table.
    EXPECT_GT(lock.suspensions, suspensions);
    EXPECT_EQ(lock.depth, 0);
    EXPECT_FALSE(lock.resumed_without_suspend);
  }
}

TEST_F(Memmgr, FreeStopsForAForeignPointerWithoutSuspending) {
  static uint64_t outside[4];
  const int suspensions = lock.suspensions;
  EXPECT_EQ(stop_of([] { omek_free(&outside[2]); }), "omek_check failed");
  // The range check uses the pointer value alone and comes before the lock, so a foreign pointer
  // causes no suspension at all.
  EXPECT_EQ(lock.suspensions, suspensions);
}

TEST_F(Memmgr, AllocationWithTheSchedulerAlreadySuspendedNests) {
  memmgr_lock_suspend();
  void* p = omek_malloc(32);
  // Still 1, not 0: the allocator undoes just its own suspension and leaves the caller's in place.
  EXPECT_EQ(lock.depth, 1);
  omek_free(p);
  EXPECT_EQ(lock.depth, 1);
  memmgr_lock_resume();
  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
}

// --- Balance -----------------------------------------------------------------

// A seeded mix of every allocating call and free, each block filled with its
// own byte and checked whole when it goes: overlapping blocks or a wrong
// split show up as a foreign byte. Every block gives back on free exactly
// what it took, and at the end the heap is one free block again.
TEST_F(Memmgr, WorkloadReturnsTheHeapToItsStart) {
  struct Live {
    uint8_t* p;
    size_t size;
    // Kept per block because it can exceed block_for(size) when a hole was handed out unsplit; the
    // matching free must return this amount.
    size_t taken;  // free bytes the allocation consumed
    uint8_t tag;
  };
  // The standard fixes the output of mt19937 for a given seed, and the sizes are taken with %
  // instead of a library distribution, whose results may differ between libraries. A failing step
  // can therefore be repeated.
  std::mt19937 random(917);
  std::vector<Live> live;
  uint8_t next_tag = 1;

  auto check_and_release = [&](size_t index) {
    // Copied out because the entry is erased from the vector at the end while its fields are still
    // needed for the checks.
    Live block = live[index];
    EXPECT_TRUE(all_equal(block.p, block.size, block.tag)) << "block of " << block.size;
    const size_t before = memmgr_get_free_heap();
    omek_free(block.p);
    EXPECT_EQ(memmgr_get_free_heap() - before, block.taken);
    EXPECT_TRUE(all_equal(block.p, block.size, 0));
    live.erase(live.begin() + index);
  };

  for (int step = 0; step < 3000; ++step) {
    const uint32_t choice = random() % 8;
    // Choices 0 to 4 allocate, 5 reallocates, 6 and 7 free. With 48 blocks live, an allocating
    // choice frees one instead, which bounds the load: even 48 blocks of 2500 bytes are about
    // 120000 bytes plus headers, less than the region.
    if (live.size() < 48 && (live.empty() || choice < 5)) {
      const size_t size = 1 + random() % (choice == 0 ? 2500 : 200);
      const size_t before = memmgr_get_free_heap();
      void* p = nullptr;
      switch (random() % 4) {
        case 0: p = omek_malloc(size); break;
        case 1: p = omek_calloc(1, size); break;
        case 2: p = pvPortMalloc(size); break;
        default: p = memmgr_alloc_from_pool(size); break;
      }
      const size_t taken = before - memmgr_get_free_heap();
      ASSERT_TRUE(InHeap(p));
      ASSERT_GE(taken, block_for(size));
      // The upper limit follows from the split rule: a surplus of up to two headers stays with the
      // block. For 100 bytes on the 32-bit layout, between 112 and 128 bytes may go.
      ASSERT_LE(taken, block_for(size) + 2 * kHeader);
      ASSERT_TRUE(all_equal(p, size, 0));
      memset(p, next_tag, size);
      live.push_back(Live{bytes(p), size, taken, next_tag});
      // Runs from 1 to 250 and then back to 1. It skips 0, so a live block's pattern cannot be
      // mistaken for wiped or newly zeroed memory.
      next_tag = (uint8_t)(next_tag % 250 + 1);
    } else if (choice == 5 && !live.empty()) {
      Live& block = live[random() % live.size()];
      const size_t size = 1 + random() % 400;
      // Adds the old block's cost in advance, as if it were already freed. After the realloc has
      // released it, the difference from the new free figure is the cost of the new block alone.
      const size_t before = memmgr_get_free_heap() + block.taken;
      uint8_t* p = bytes(omek_realloc(block.p, size));
      const size_t kept = std::min(size, block.size);
      ASSERT_TRUE(all_equal(p, kept, block.tag));
      ASSERT_TRUE(all_equal(p + kept, size - kept, 0));
      // Fills the grown part with the same tag, so the later check can cover the full new size.
      memset(p, block.tag, size);
      block = Live{p, size, before - memmgr_get_free_heap(), block.tag};
    } else {
      // The index is valid because an empty list always takes the allocating branch above.
      check_and_release(random() % live.size());
    }
    ASSERT_EQ(lock.depth, 0);
  }
  while (!live.empty()) check_and_release(live.size() - 1);

  EXPECT_EQ(memmgr_get_free_heap(), initial_free_);
  // The total alone would also match a heap left in pieces; equality of the largest block shows
  // that everything has merged again.
  EXPECT_EQ(memmgr_heap_get_max_free_block(), initial_free_);
  EXPECT_LT(memmgr_get_minimum_free_heap(), initial_free_);
}

}  // namespace
