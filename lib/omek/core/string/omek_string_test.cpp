// Unit tests of OmekString on the real firmware heap and formatter. The heap's
// lock layer runs on the RTOS stand-in without a started scheduler (the
// test thread suspends and resumes it directly). The fatal stop is a stand-in
// defined here that throws, so a test can say "this call stops with
// 'start <= v->size'".
//
// Every test checks on the way out that the heap's free figure is back where
// it was at its start: a string that keeps or loses a block fails the test
// that made it. Heap costs are compared with the cost of plain omek_malloc
// blocks measured in the same test, so nothing depends on the block layout.

#include "omek_string.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memmgr.h"
#include "omek_check.h"

namespace {

// Carries the message of a fatal stop out of the library call as an exception. The crash function
// below throws it and stop_of catches it; a stop raised outside stop_of leaves the test body as an
// exception, which googletest by default reports as a failure of that test.
struct FatalStop {
  std::string text;
};

// The three OMEK_CRASH_MESSAGE_ values are compared as pointers, not as text, so they have to be
// recognised before the last line reads `message` as a NUL-terminated string. Other messages come
// through unchanged, which is what lets a table row expect "index < s->size".
std::string stop_text(const char* message) {
  if (message == OMEK_CRASH_MESSAGE_FATAL_ERROR) return "Fatal Error";
  if (message == OMEK_CRASH_MESSAGE_ASSERT) return "omek_assert failed";
  if (message == OMEK_CRASH_MESSAGE_CHECK) return "omek_check failed";
  return message;
}

}  // namespace

// It has C linkage and stands outside the unnamed namespace, whose members have internal linkage,
// so that the library's calls link to it. Throwing satisfies [[noreturn]]: control never goes back
// to the failed test, and the rest of the library function is skipped as it would be on a real
// stop.
extern "C" [[noreturn]] void __omek_crash_implementation(const char* message) {
  throw FatalStop{stop_text(message)};
}

namespace {

// Returned by stop_of when the action ends normally. It differs from the messages in the tables,
// so a check that did not fire shows up as a readable mismatch.
constexpr const char* kNoStop = "(no fatal stop)";

// The text of the fatal stop `action` ends in, or kNoStop.
std::string stop_of(const std::function<void()>& action) {
  // Only FatalStop is caught, so another exception still fails the test as itself. The text is
  // returned by value because the caught object is gone once the handler ends.
  try {
    action();
  } catch (const FatalStop& stop) {
    return stop.text;
  }
  return kNoStop;
}

// A string freed when the test leaves its scope, even on a failed assertion.
using String = std::unique_ptr<OmekString, void (*)(OmekString*)>;

// The deleter is a plain function pointer, so each String must be given it explicitly; a
// default-constructed one would not compile.
String make(const char* text) { return String(omek_string_alloc_set_str(text), omek_string_free); }

// Takes ownership of a pointer the caller already holds. Nothing else may free it afterwards, so a
// string meant to be the source of omek_string_move, which frees that object, must not be adopted.
String adopt(OmekString* s) { return String(s, omek_string_free); }

// Size, emptiness and the NUL-terminated text all agree with `expected`.
void expect_contents(const OmekString* s, const std::string& expected) {
  // The three checks work together: the last one reads up to the first NUL, so with the size check
  // it proves that the NUL sits exactly at index size. A missing terminator would read as a longer
  // text and a stray one as a shorter text.
  EXPECT_EQ(omek_string_size(s), expected.size());
  EXPECT_EQ(omek_string_empty(s), expected.empty());
  EXPECT_EQ(std::string(omek_string_get_cstr(s)), expected);
}

// Goes by the stored size instead of the NUL, so a zero byte inside the contents would remain
// visible in the comparison.
std::string contents(const OmekString* s) {
  return std::string(omek_string_get_cstr(s), omek_string_size(s));
}

// Costs are taken as an earlier figure minus a later one. The values are unsigned, so the larger,
// earlier figure has to stand on the left.
size_t free_heap() { return memmgr_get_free_heap(); }

// Heap bytes that one omek_malloc block of `bytes` takes, measured on a heap
// without holes (a block placed in a hole it nearly fills takes the whole
// hole, so measurements among live strings could read high).
size_t measure_block(size_t bytes) {
  // The cost is the drop in the free figure, so it includes whatever the heap adds to a block for
  // its own use. The block is released only after the second reading, and the heap ends as it
  // began.
  size_t before = free_heap();
  void* p = omek_malloc(bytes);
  size_t cost = before - free_heap();
  omek_free(p);
  return cost;
}

// A null text the compiler cannot see through.
const char* null_text() {
  // The pointer variable itself is volatile, so it is read again on each call and the compiler
  // cannot treat the result as a known null. A plain nullptr passed as a format string could be
  // diagnosed at compile time.
  static const char* volatile nothing = nullptr;
  return nothing;
}

// The same device as null_text, for string objects.
OmekString* null_string() {
  static OmekString* volatile nothing = nullptr;
  return nothing;
}

// Declared apart from its definition because GCC accepts an attribute after the parameter list on
// a declaration but not on a definition. With it the compiler checks the arguments of each call
// against the format.
OmekString* alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
OmekString* alloc_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  OmekString* s = omek_string_alloc_vprintf(format, args);
  va_end(args);
  return s;
}

int vprintf_into(OmekString* v, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Gives the tables a way to call the va_list form with ordinary arguments. The result is kept in a
// local so that va_end runs before the return.
int vprintf_into(OmekString* v, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = omek_string_vprintf(v, format, args);
  va_end(args);
  return length;
}

int cat_vprintf_into(OmekString* v, const char* format, ...) __attribute__((format(printf, 2, 3)));
int cat_vprintf_into(OmekString* v, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = omek_string_cat_vprintf(v, format, args);
  va_end(args);
  return length;
}

// Formats twice with one va_list: the second result shows whether the first
// call advanced the caller's list.
int vprintf_twice(OmekString* first, OmekString* second, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The list goes to both calls with neither va_copy nor a second va_start between them, which works
// only because the callee leaves it unread. Only the second length is returned; the test judges
// the first call by the contents of `first`.
int vprintf_twice(OmekString* first, OmekString* second, const char* format, ...) {
  va_list args;
  va_start(args, format);
  omek_string_vprintf(first, format, args);
  int length = omek_string_vprintf(second, format, args);
  va_end(args);
  return length;
}

// Fixture that measures the heap before each test and checks it afterwards. SetUp records the free
// figure, then the cost of the bare object, then a table of block costs, all while no other string
// is alive; TearDown runs after the test body's locals are destroyed, so each String has been
// freed by then.
class OmekStringTest : public ::testing::Test {
 protected:
  // Largest block size measured. The tests ask for at most 102 bytes, for a text of 101 bytes and
  // its NUL.
  static constexpr size_t kMeasuredBlocks = 128;

  void SetUp() override {
    omek_free(omek_malloc(1));  // the first allocation sets the heap up
    // Must be read after the first allocation. Taken earlier, whatever the heap's own set-up
    // consumes would count as memory lost by the test.
    heap_at_start_ = free_heap();
    OmekString* s = omek_string_alloc();
    // Read while the empty string is alive, so it is the cost of the object's block with the
    // heap's overhead included, not just the size of the structure.
    object_cost_ = heap_at_start_ - free_heap();
    omek_string_free(s);
    // The index is the byte count itself, which is why the array has one entry more than
    // kMeasuredBlocks and entry 0 stays 0.
    for (size_t bytes = 1; bytes <= kMeasuredBlocks; ++bytes)
      block_costs_[bytes] = measure_block(bytes);
  }
  void TearDown() override {
    // Equality works in both directions: a lost block leaves the figure too low and memory given
    // back twice could leave it too high.
    EXPECT_EQ(free_heap(), heap_at_start_)
        << "the test's strings did not give back all their memory";
  }

  // Heap bytes that an empty string (the object alone) takes.
  size_t object_cost() const { return object_cost_; }

  // Heap bytes that an omek_malloc block of `bytes` takes.
  size_t block_cost(size_t bytes) const {
    // An EXPECT is used because an ASSERT may appear only in functions returning void. The range
    // is tested again on the next line so that a bad size fails the test without reading outside
    // the array.
    EXPECT_TRUE(bytes >= 1 && bytes <= kMeasuredBlocks) << bytes << " bytes were not measured";
    return bytes >= 1 && bytes <= kMeasuredBlocks ? block_costs_[bytes] : 0;
  }

 private:
  // The free figure with the heap set up and no strings alive; TearDown expects to find it again.
  size_t heap_at_start_ = 0;
  size_t object_cost_ = 0;
  // Cost of a block by its size in bytes, filled in by SetUp.
  size_t block_costs_[kMeasuredBlocks + 1] = {};
};

// ---------------------------------------------------------------------------
// Creation and the inline boundary.

TEST_F(OmekStringTest, NewStringIsEmptyAndTerminated) {
  // A string never written to must already read as a NUL-terminated empty text.
  String s = adopt(omek_string_alloc());
  expect_contents(s.get(), "");
}

TEST_F(OmekStringTest, AllocationsCopyTheirSource) {
  const std::string long_text(100, 'q');
  struct Row {
    const char* label;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"six bytes", "abcdef"},
      {"seven bytes", "abcdefg"},
      {"100 bytes", long_text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The text is put in a writable array so that it can be spoiled after the copy has been made.
    std::vector<char> source(row.text.begin(), row.text.end());
    source.push_back('\0');
    String from_text = make(source.data());
    String copy = adopt(omek_string_alloc_set(from_text.get()));
    // For the empty row this overwrites the terminator itself, so `source` must not be read as a
    // string after this line.
    source[0] = 'X';  // the strings hold copies, not the caller's bytes
    // "changed" needs 8 bytes with its NUL, so in the rows of 7 and 100 bytes it fits the buffer
    // from_text already has. If `copy` shared that buffer, its contents would change here too.
    omek_string_set_str(from_text.get(), "changed");
    expect_contents(copy.get(), row.text);
    String formatted = adopt(alloc_printf("%s", row.text.c_str()));
    expect_contents(formatted.get(), row.text);
  }
}

// The object alone holds up to 6 bytes; the 7th needs a buffer, and the
// buffer of a copy or a formatted text is exactly its length plus the NUL.
TEST_F(OmekStringTest, SixBytesLiveInTheObjectAndSevenTakeAnExactBuffer) {
  const size_t object = object_cost();
  struct Row {
    const char* label;
    // Each builder returns a string that the caller must free; the loop below hands it to adopt.
    std::function<OmekString*(const char*)> build;
  } builders[] = {
      {"alloc_set_str", [](const char* t) { return omek_string_alloc_set_str(t); }},
      {"set_str",
       [](const char* t) {
         OmekString* s = omek_string_alloc();
         omek_string_set_str(s, t);
         return s;
       }},
      {"printf",
       [](const char* t) {
         OmekString* s = omek_string_alloc();
         omek_string_printf(s, "%s", t);
         return s;
       }},
      {"alloc_vprintf", [](const char* t) { return alloc_printf("%s", t); }},
      {"alloc_set of a copy",
       [](const char* t) {
         // The source is freed before the caller reads the heap again, so only the copy is
         // counted.
         OmekString* source = omek_string_alloc_set_str(t);
         OmekString* s = omek_string_alloc_set(source);
         omek_string_free(source);
         return s;
       }},
  };
  const std::string texts[] = {"", "abc", "abcdef", "abcdefg", "abcdefgh", std::string(100, 'z')};
  for (const Row& builder : builders) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(builder.label) + " of " + std::to_string(text.size()) + " bytes");
      // Read anew for each text, when the string of the previous round has been freed. Each cost
      // then belongs to one string only.
      size_t before = free_heap();
      String s = adopt(builder.build(text.c_str()));
      size_t cost = before - free_heap();
      expect_contents(s.get(), text);
      // Three bytes cost the bare object, seven cost the object plus a block of 8, and a hundred
      // cost the object plus a block of 101. A buffer rounded up to a noticeably larger block
      // would fail the equality.
      size_t expected = text.size() <= 6 ? object : object + block_cost(text.size() + 1);
      EXPECT_EQ(cost, expected);
    }
  }
}

TEST_F(OmekStringTest, AppendsGrowAcrossTheInlineBoundaryAndKeepEveryByte) {
  const size_t object = object_cost();
  struct Row {
    const char* label;
    // Each row appends exactly one byte by a different function, so one loop can compare all of
    // them with the same model.
    std::function<void(OmekString*, char)> append;
  } rows[] = {
      {"push_back", [](OmekString* s, char c) { omek_string_push_back(s, c); }},
      {"cat_str",
       [](OmekString* s, char c) {
         // cat_str needs a terminated text, so the byte is wrapped in an array of two.
         char text[2] = {c, '\0'};
         omek_string_cat_str(s, text);
       }},
      {"cat",
       [](OmekString* s, char c) {
         char text[2] = {c, '\0'};
         // This helper string must be gone when the function returns, because the loop attributes
         // everything missing from the heap to `s`.
         OmekString* other = omek_string_alloc_set_str(text);
         omek_string_cat(s, other);
         omek_string_free(other);
       }},
      {"cat_printf",
       [](OmekString* s, char c) { EXPECT_EQ(omek_string_cat_printf(s, "%c", c), 1); }},
      {"cat_vprintf", [](OmekString* s, char c) { EXPECT_EQ(cat_vprintf_into(s, "%c", c), 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = adopt(omek_string_alloc());
    // The string already exists here, so the cost of its object is added back to get the figure
    // from before it was created. The differences below are then the whole cost of the string,
    // object included.
    size_t before = free_heap() + object;
    std::string model;
    // Twenty-six appends; the boundary is crossed at 'g', the seventh byte.
    for (char c = 'a'; c <= 'z'; ++c) {
      row.append(s.get(), c);
      model.push_back(c);
      SCOPED_TRACE(model);
      expect_contents(s.get(), model);
      size_t cost = before - free_heap();
      if (model.size() <= 6) {
        EXPECT_EQ(cost, object);
      } else {
        // Only a lower bound, because growing by at least half may leave spare room. At "abcdefg"
        // the buffer must hold 8 bytes but may be larger.
        EXPECT_GE(cost, object + block_cost(model.size() + 1));
      }
    }
    // After 26 bytes the string owns a heap buffer, so the cost can fall back to that of the
    // object only if reset releases it.
    omek_string_reset(s.get());
    expect_contents(s.get(), "");
    EXPECT_EQ(before - free_heap(), object) << "reset keeps a buffer";
    // Five bytes fit in the object again, which shows that a reset string is usable and not merely
    // empty.
    omek_string_cat_str(s.get(), "again");
    expect_contents(s.get(), "again");
  }
}

// A thousand single-byte appends move the buffer a few times, not a thousand:
// growth is geometric.
TEST_F(OmekStringTest, ByteByByteGrowthReallocatesRarely) {
  String s = adopt(omek_string_alloc());
  size_t reallocations = 0;
  // The address of the contents stands for the buffer. A growth that extends the block in place
  // leaves it unchanged and is not counted; the first move, from the object to the heap, is.
  const char* last = omek_string_get_cstr(s.get());
  for (int i = 0; i < 1000; ++i) {
    omek_string_push_back(s.get(), 'x');
    if (omek_string_get_cstr(s.get()) != last) ++reallocations;
    last = omek_string_get_cstr(s.get());
  }
  EXPECT_EQ(omek_string_size(s.get()), 1000u);
  // Starting from the 7 bytes of six characters and a NUL, growth by half passes 1001 bytes after
  // about 13 steps (1.5 to the 13th is about 195). Twenty leaves some margin, while growth by a
  // fixed few bytes would need hundreds of moves.
  EXPECT_LE(reallocations, 20u);
}

TEST_F(OmekStringTest, ShrinkingKeepsTheBufferUntilReset) {
  const size_t object = object_cost();
  size_t before = free_heap();
  String s = make("a text of twenty six bytes");
  size_t with_buffer = before - free_heap();
  // Makes sure there is a buffer at all. Without one the equalities below would hold and prove
  // nothing.
  EXPECT_GT(with_buffer, object);
  omek_string_set_str(s.get(), "ab");
  expect_contents(s.get(), "ab");
  // Two bytes would fit in the object, yet the cost stays the same: the place of the contents
  // depends on the string's history and not on its present length alone.
  EXPECT_EQ(before - free_heap(), with_buffer);
  omek_string_set_str(s.get(), "a text of 22 bytes too");  // fits the kept buffer
  expect_contents(s.get(), "a text of 22 bytes too");
  EXPECT_EQ(before - free_heap(), with_buffer);
  // Until this call the 27-byte buffer made for the first text has served all three contents.
  omek_string_reset(s.get());
  expect_contents(s.get(), "");
  EXPECT_EQ(before - free_heap(), object);
}

// ---------------------------------------------------------------------------
// Move and set between inline and heap strings.

TEST_F(OmekStringTest, MoveHandsOverContentsAndFreesTheSource) {
  struct Row {
    const char* label;
    const char* target;
    const char* source;
  } rows[] = {
      {"inline from inline", "abc", "xyz"},
      {"inline from heap", "abc", "a long source text"},
      {"heap from inline", "a long target text", "xyz"},
      {"heap from heap", "a long target text", "another long source text"},
      {"empty from empty", "", ""},
      {"heap from empty", "a long target text", ""},
      {"six from seven", "abcdef", "abcdefg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Read before both strings exist, so the final comparison covers the target and the source
    // together.
    size_t base = free_heap();
    // Kept as a raw pointer because omek_string_move frees this object; a String would free it a
    // second time.
    OmekString* source = omek_string_alloc_set_str(row.source);
    size_t source_cost = base - free_heap();
    String target = make(row.target);
    // The address has to be taken before the move, since `source` no longer exists afterwards. It
    // stays null for texts of up to 6 bytes, which live inside the source object and must be
    // copied.
    const char* heap_text = strlen(row.source) > 6 ? omek_string_get_cstr(source) : nullptr;
    omek_string_move(target.get(), source);
    expect_contents(target.get(), row.source);
    if (heap_text != nullptr) {
      // EXPECT_EQ on two char pointers compares the addresses and not the text, which is the point
      // here: the same buffer must change owner.
      EXPECT_EQ(omek_string_get_cstr(target.get()), heap_text) << "the buffer was copied";
    }
    // The target's old buffer and the source object are gone: what remains
    // costs what the source alone cost.
    EXPECT_EQ(base - free_heap(), source_cost);
    // Comes after the cost check because it may enlarge the buffer. In the "six from seven" row
    // the buffer handed over is exactly full with 7 bytes and the NUL, so this byte forces a
    // growth that relies on the target having taken over the right capacity.
    omek_string_push_back(target.get(), '!');  // the moved contents stay usable
    expect_contents(target.get(), std::string(row.source) + "!");
  }
}

TEST_F(OmekStringTest, SetCopiesBetweenInlineAndHeapStrings) {
  struct Row {
    const char* label;
    const char* initial;
    const char* source;
  } rows[] = {
      {"inline to inline", "abc", "xy"},
      {"inline to heap", "abc", "a text longer than six"},
      {"heap to inline", "a text longer than six", "xy"},
      {"heap to longer heap", "a text longer than six", "a text that is longer than the first one"},
      {"heap to empty", "a text longer than six", ""},
      {"empty to six", "", "abcdef"},
      {"empty to seven", "", "abcdefg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String source = make(row.source);
    // Two targets start from the same initial text, so set and set_str each go through the
    // transition that the row names.
    String by_set = make(row.initial);
    omek_string_set(by_set.get(), source.get());
    expect_contents(by_set.get(), row.source);
    expect_contents(source.get(), row.source);
    String by_set_str = make(row.initial);
    omek_string_set_str(by_set_str.get(), row.source);
    expect_contents(by_set_str.get(), row.source);
    EXPECT_TRUE(omek_string_equal(by_set.get(), by_set_str.get()));
    // A heap source keeps its buffer and writes the 5 bytes over the old contents, so a buffer
    // shared with by_set would show "later" in the next check.
    omek_string_set_str(source.get(), "later");  // copies, not shared buffers
    expect_contents(by_set.get(), row.source);
  }
}

TEST_F(OmekStringTest, SetFromItsOwnContents) {
  struct Row {
    const char* label;
    const char* initial;
    // In these changes the source overlaps the bytes being written, so the copy must tolerate
    // overlap. Taking "abcdef" from offset 2 moves "cdef" down onto its own start, and set_n from
    // offset 8 with length 10 finds only the 4 bytes of "args".
    std::function<void(OmekString*)> change;
    std::string expected;
  } rows[] = {
      {"set to itself", "a text longer than six", [](OmekString* s) { omek_string_set(s, s); },
       "a text longer than six"},
      {"set_str of its own tail", "a text longer than six",
       [](OmekString* s) { omek_string_set_str(s, omek_string_get_cstr(s) + 7); },
       "longer than six"},
      {"set_str of its own inline tail", "abcdef",
       [](OmekString* s) { omek_string_set_str(s, omek_string_get_cstr(s) + 2); }, "cdef"},
      {"set_n of itself", "command args", [](OmekString* s) { omek_string_set_n(s, s, 8, 10); },
       "args"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = make(row.initial);
    row.change(s.get());
    expect_contents(s.get(), row.expected);
  }
}

TEST_F(OmekStringTest, SetNTakesAtMostLengthBytesFromOffset) {
  // Twelve bytes long: offset 12 is still legal and yields nothing, while offset 8 with length 10
  // is cut to 4. A length of SIZE_MAX means everything up to the end and must be limited before 1
  // is added for the NUL, since that sum would wrap to 0.
  const std::string ref_text = "command args";
  struct Row {
    const char* label;
    size_t offset;
    size_t length;
    std::string expected;
  } rows[] = {
      {"head", 0, 7, "command"},
      {"tail cut by the end", 8, 10, "args"},
      {"exact tail", 8, 4, "args"},
      {"middle", 3, 5, "mand "},
      {"zero length", 4, 0, ""},
      {"offset at the end", 12, 5, ""},
      {"everything", 0, SIZE_MAX, "command args"},
  };
  String ref = make(ref_text.c_str());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Starts with other, longer contents so that bytes left over from them would show.
    String v = make("previous contents");
    omek_string_set_n(v.get(), ref.get(), row.offset, row.length);
    expect_contents(v.get(), row.expected);
    // std::string::substr has the same rule of cutting the length at the end, so the table's
    // expectation is checked against a second source.
    EXPECT_EQ(contents(v.get()), ref_text.substr(row.offset, row.length));
    expect_contents(ref.get(), ref_text);
  }
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(OmekStringTest, GetCharReadsEveryByte) {
  // The last text holds bytes above 127, which must come back unchanged. The space after \xff also
  // ends the escape, since a hex escape takes in all hex digits that follow it.
  const std::string texts[] = {"a", "abcdef", "abcdefg", "\x80\xff high bytes"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    String s = make(text.c_str());
    for (size_t i = 0; i < text.size(); ++i)
      EXPECT_EQ(omek_string_get_char(s.get(), i), text[i]) << "index " << i;
  }
}

// strcmp fixes only the sign of its result, not its size, so results are reduced to -1, 0 or 1
// before they are compared.
int sign(int value) { return (value > 0) - (value < 0); }

TEST_F(OmekStringTest, ComparisonFollowsTheSignConventionOfStrcmp) {
  struct Row {
    const char* label;
    const char* a;
    const char* b;
    int expected_sign;
  } rows[] = {
      {"both empty", "", "", 0},
      {"empty before text", "", "a", -1},
      {"text after empty", "a", "", 1},
      {"smaller byte", "a", "b", -1},
      {"larger byte", "b", "a", 1},
      {"prefix first", "ab", "abc", -1},
      {"longer after prefix", "abc", "ab", 1},
      {"equal inline", "abcdef", "abcdef", 0},
      {"equal heap", "a long equal text", "a long equal text", 0},
      {"differs at the last heap byte", "abcdefgh", "abcdefgi", -1},
      {"high bytes compare unsigned", "\x80", "a", 1},
      {"inline against heap", "abcdef", "abcdefg", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The row is checked against strcmp first, so that a wrong table entry is not mistaken for a
    // fault of the string. With "\x80" against "a" the bytes count as 128 and 97, giving a
    // positive sign; read as signed, the first would be -128.
    ASSERT_EQ(sign(strcmp(row.a, row.b)), row.expected_sign)
        << "the row disagrees with the C library";
    String a = make(row.a);
    String b = make(row.b);
    EXPECT_EQ(sign(omek_string_cmp(a.get(), b.get())), row.expected_sign);
    EXPECT_EQ(sign(omek_string_cmp_str(a.get(), row.b)), row.expected_sign);
    // Swapping the operands must turn the sign round, and 0 must stay 0.
    EXPECT_EQ(sign(omek_string_cmp(b.get(), a.get())), -row.expected_sign);
    // Equality is tied to the comparison: it must hold exactly in the rows where the sign is 0.
    EXPECT_EQ(omek_string_equal(a.get(), b.get()), row.expected_sign == 0);
    EXPECT_EQ(omek_string_equal_str(a.get(), row.b), row.expected_sign == 0);
  }
}

TEST_F(OmekStringTest, StartWithComparesThePrefixContents) {
  struct Row {
    const char* label;
    const char* v;
    const char* prefix;
    bool expected;
  } rows[] = {
      {"empty prefix", "abc", "", true},
      {"empty both", "", "", true},
      {"proper prefix", "command args", "command", true},
      {"whole text", "command", "command", true},
      {"longer prefix", "comm", "command", false},
      {"differs at the end", "command args", "commanx", false},
      {"differs at the start", "command", "xommand", false},
      {"prefix of an empty string", "", "a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String v = make(row.v);
    String prefix = make(row.prefix);
    // With "comm" and "command" the prefix has 7 bytes and the string only 4. The answer must be
    // false even though all 4 bytes match.
    EXPECT_EQ(omek_string_start_with(v.get(), prefix.get()), row.expected);
  }
}

// Finds the expected index with std::string and turns its npos into OMEK_STRING_FAILURE. For an
// empty needle std::string::find also returns `start` as long as that is not past the end, so both
// sides follow one rule.
size_t oracle_find(const std::string& haystack, const std::string& needle, size_t start) {
  size_t at = haystack.find(needle, start);
  return at == std::string::npos ? OMEK_STRING_FAILURE : at;
}

TEST_F(OmekStringTest, SearchCharFindsTheFirstByteAtOrAfterStart) {
  struct Row {
    const char* label;
    const char* text;
    char c;
    // Three is the length of "a b" and a valid start that finds nothing; 4 would be a fatal stop,
    // which OutOfRangeIndexesStopWithTheFailedTest covers.
    size_t start;
    size_t expected;
  } rows[] = {
      {"space from 0", "a b", ' ', 0, 1},
      {"space from its index", "a b", ' ', 1, 1},
      {"space after it", "a b", ' ', 2, OMEK_STRING_FAILURE},
      {"start at the end", "a b", ' ', 3, OMEK_STRING_FAILURE},
      {"second occurrence", "abcabc", 'c', 3, 5},
      {"first occurrence", "abcabc", 'c', 0, 2},
      {"absent", "abcabc", 'x', 0, OMEK_STRING_FAILURE},
      {"NUL is never found", "abc", '\0', 0, OMEK_STRING_FAILURE},
      {"empty string", "", 'a', 0, OMEK_STRING_FAILURE},
      {"heap string", "a longer text: with a colon", ':', 5, 13},
      {"high byte", "ab\xe9z", '\xe9', 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String v = make(row.text);
    EXPECT_EQ(omek_string_search_char(v.get(), row.c, row.start), row.expected);
    // The row that looks for NUL rests on its table value alone; the others are also checked
    // against std::string.
    if (row.c != '\0') {
      EXPECT_EQ(row.expected, oracle_find(row.text, std::string(1, row.c), row.start));
    }
  }
}

TEST_F(OmekStringTest, SearchStrFindsTheFirstOccurrenceAtOrAfterStart) {
  struct Row {
    const char* label;
    const char* text;
    // In the overlapping row the attempt at index 0 of "aaab" fails only on its third byte, and
    // the match begins at 1, inside the bytes already compared. A search that skipped past them
    // would miss it. In "abcab" the last attempt matches "ab" at 3 and then runs out of text,
    // which must count as no match.
    const char* needle;
    size_t start;
    size_t expected;
  } rows[] = {
      {"word", "command args", "args", 0, 8},
      {"word from its index", "command args", "args", 8, 8},
      {"word after it", "command args", "args", 9, OMEK_STRING_FAILURE},
      {"second occurrence", "abcabc", "bc", 2, 4},
      {"overlapping", "aaab", "aab", 0, 1},
      {"needle longer than the text", "abc", "abcd", 0, OMEK_STRING_FAILURE},
      {"needle running past the end", "abcab", "abc", 1, OMEK_STRING_FAILURE},
      {"empty needle", "abc", "", 1, 1},
      {"empty needle at the end", "abc", "", 3, 3},
      {"start at the end", "abc", "c", 3, OMEK_STRING_FAILURE},
      {"whole text", "abcdefg", "abcdefg", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String v = make(row.text);
    EXPECT_EQ(omek_string_search_str(v.get(), row.needle, row.start), row.expected);
    EXPECT_EQ(row.expected, oracle_find(row.text, row.needle, row.start));
  }
}

TEST_F(OmekStringTest, EqualContentsHashAlikeWhateverTheirHistory) {
  struct Row {
    const char* label;
    const char* text;
  } rows[] = {
      {"empty", ""}, {"inline", "abc"}, {"six", "abcdef"}, {"heap", "a text longer than six"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String direct = make(row.text);
    // Leaves a large buffer with old bytes behind the short contents. The hash may therefore
    // depend on the bytes up to the size, but not on the capacity, on what lies beyond the NUL, or
    // on where the contents are stored.
    String shrunk = make("a very long prefix that is cut away afterwards");
    omek_string_set_str(shrunk.get(), row.text);  // same contents in a big heap buffer
    String built = adopt(omek_string_alloc());
    // Built byte by byte, so longer texts can end up with spare capacity that the direct copy does
    // not have.
    for (const char* p = row.text; *p != '\0'; ++p) omek_string_push_back(built.get(), *p);
    EXPECT_EQ(omek_string_hash(direct.get()), omek_string_hash(shrunk.get()));
    EXPECT_EQ(omek_string_hash(direct.get()), omek_string_hash(built.get()));
  }
}

// Map keys look alike ("key0".."key999"); a map with 64 buckets must still
// see them spread out and nearly all hashes distinct.
TEST_F(OmekStringTest, SimilarKeysSpreadOverBuckets) {
  constexpr int kKeys = 1000;
  constexpr size_t kBuckets = 64;
  std::vector<int> buckets(kBuckets, 0);
  std::set<size_t> hashes;
  // One string is reused for all keys; each printf replaces the previous contents.
  String key = adopt(omek_string_alloc());
  for (int i = 0; i < kKeys; ++i) {
    omek_string_printf(key.get(), "key%d", i);
    size_t hash = omek_string_hash(key.get());
    hashes.insert(hash);
    // With 64 buckets the remainder is just the lowest 6 bits of the hash, so it is those bits
    // that have to vary between similar keys.
    ++buckets[hash % kBuckets];
  }
  // Tolerates up to two hashes lost to collisions among the 1000 keys.
  EXPECT_GE(hashes.size(), static_cast<size_t>(kKeys - 2));
  // 1000 keys over 64 buckets average 15.6 (standard deviation about 3.9).
  for (size_t b = 0; b < kBuckets; ++b) {
    // The limits lie about 3.5 standard deviations below the average and about 6 above it. The
    // keys are fixed, so for a given hash function the result does not vary from run to run.
    EXPECT_GE(buckets[b], 2) << "bucket " << b;
    EXPECT_LE(buckets[b], 40) << "bucket " << b;
  }
}

// ---------------------------------------------------------------------------
// Appending.

TEST_F(OmekStringTest, AppendingAddsToTheEnd) {
  struct Row {
    const char* label;
    const char* initial;
    const char* addition;
  } rows[] = {
      {"to empty", "", "abc"},
      {"nothing", "abc", ""},
      {"within the object", "abc", "def"},
      {"across the boundary", "abcdef", "g"},
      {"inline to long heap", "ab", "a text longer than the object holds"},
      {"heap to heap", "a text longer than six", " and more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string expected = std::string(row.initial) + row.addition;
    String by_cat_str = make(row.initial);
    omek_string_cat_str(by_cat_str.get(), row.addition);
    expect_contents(by_cat_str.get(), expected);
    String by_cat = make(row.initial);
    String addition = make(row.addition);
    omek_string_cat(by_cat.get(), addition.get());
    expect_contents(by_cat.get(), expected);
    // The appended string is only read; it must still hold its own text.
    expect_contents(addition.get(), row.addition);
    String by_cat_printf = make(row.initial);
    // The result counts the appended bytes and not the new length: adding "g" to "abcdef" returns
    // 1, although the string then holds 7 bytes.
    EXPECT_EQ(omek_string_cat_printf(by_cat_printf.get(), "%s", row.addition),
              static_cast<int>(strlen(row.addition)));
    expect_contents(by_cat_printf.get(), expected);
  }
}

// Appending a string to itself must survive the buffer moving under it.
TEST_F(OmekStringTest, AppendingItsOwnContents) {
  struct Row {
    const char* label;
    const char* initial;
    // Here the source changes along with the target. When "abcd" is appended to itself the 8 bytes
    // no longer fit in the object, so the source bytes move to the heap, and the source's size is
    // the one being changed: the amount to copy has to be settled before the update.
    std::function<void(OmekString*)> append;
    std::string expected;
  } rows[] = {
      {"cat itself across the boundary", "abcd", [](OmekString* s) { omek_string_cat(s, s); },
       "abcdabcd"},
      {"cat itself on the heap", "abcdefghij", [](OmekString* s) { omek_string_cat(s, s); },
       "abcdefghijabcdefghij"},
      {"cat_str of its own tail", "abcdef",
       [](OmekString* s) { omek_string_cat_str(s, omek_string_get_cstr(s) + 3); }, "abcdefdef"},
      {"cat_printf of its own text", "abcdef",
       [](OmekString* s) { omek_string_cat_printf(s, "[%s]", omek_string_get_cstr(s)); },
       "abcdef[abcdef]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = make(row.initial);
    row.append(s.get());
    expect_contents(s.get(), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Formatting.

TEST_F(OmekStringTest, PrintfReplacesTheContentsAndReturnsTheLength) {
  // Captured by reference in the first row, which is fine because the rows are run before this
  // test returns.
  const std::string hundred(100, '7');
  struct Row {
    const char* label;
    const char* initial;
    std::function<int(OmekString*)> format;
    std::string expected;
  } rows[] = {
      {"100 bytes into an empty string", "",
       [&](OmekString* s) { return omek_string_printf(s, "%s", hundred.c_str()); }, hundred},
      {"100 digits by width", "", [](OmekString* s) { return omek_string_printf(s, "%0100d", 7); },
       std::string(99, '0') + "7"},
      {"empty result", "old contents",
       [](OmekString* s) { return omek_string_printf(s, "%s", ""); }, ""},
      {"six bytes", "", [](OmekString* s) { return omek_string_printf(s, "%d", 123456); },
       "123456"},
      {"seven bytes", "", [](OmekString* s) { return omek_string_printf(s, "%d", 1234567); },
       "1234567"},
      {"shorter than before", "a long previous text",
       [](OmekString* s) { return omek_string_printf(s, "%x", 255u); }, "ff"},
      {"longer than before", "abc",
       [](OmekString* s) { return omek_string_printf(s, "%s-%d-%c", "name", -42, 'z'); },
       "name--42-z"},
      {"vprintf", "abc", [](OmekString* s) { return vprintf_into(s, "%lu:%s", 30ul, "thirty"); },
       "30:thirty"},
      {"vprintf growing", "",
       [](OmekString* s) { return vprintf_into(s, "%s/%s", "first part", "second part"); },
       "first part/second part"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = make(row.initial);
    // The result must equal the length of the whole new text, whatever was there before; for the
    // "empty result" row that is 0 and the old contents are gone.
    EXPECT_EQ(row.format(s.get()), static_cast<int>(row.expected.size()));
    expect_contents(s.get(), row.expected);
  }
}

// The buffer is enlarged to exactly the formatted length plus the NUL, and a
// text that fits the current buffer allocates nothing.
TEST_F(OmekStringTest, PrintfEnlargesToExactlyTheNeededSize) {
  const size_t object = object_cost();
  // Read before the string exists, so each difference below is the object plus its present buffer.
  size_t before = free_heap();
  String s = adopt(omek_string_alloc());
  EXPECT_EQ(omek_string_printf(s.get(), "%0100d", 0), 100);
  EXPECT_EQ(before - free_heap(), object + block_cost(101));
  // Five bytes would fit in the object, but the larger buffer stays, as it does for set_str.
  EXPECT_EQ(omek_string_printf(s.get(), "%s", "short"), 5);
  EXPECT_EQ(before - free_heap(), object + block_cost(101)) << "a fitting text reallocated";
  // Needs precisely the 101 bytes available. A fit test that was off by one would reallocate here.
  EXPECT_EQ(omek_string_printf(s.get(), "%0100d", 1), 100)
      << "the kept buffer holds 100 bytes and the NUL";
  EXPECT_EQ(before - free_heap(), object + block_cost(101));
  // One byte more than the buffer holds. The cost must become that of a 102-byte block: the old
  // buffer is released, and the growth by half used for appending, which would give about 151
  // bytes, does not apply.
  EXPECT_EQ(omek_string_printf(s.get(), "%0101d", 1), 101);
  EXPECT_EQ(before - free_heap(), object + block_cost(102));
  expect_contents(s.get(), std::string(100, '0') + "1");
}

TEST_F(OmekStringTest, VprintfLeavesTheCallersArgumentListUnread) {
  String first = adopt(omek_string_alloc());
  String second = adopt(omek_string_alloc());
  // Long enough that both calls format twice (the text grows past the object).
  EXPECT_EQ(vprintf_twice(first.get(), second.get(), "%s|%d|%s", "left side", 12345, "right side"),
            26);
  // The text has 9 + 1 + 5 + 1 + 10 = 26 bytes. Each call therefore reads the arguments twice,
  // once to learn the length and once to write the text, and both passes must begin at the first
  // argument.
  expect_contents(first.get(), "left side|12345|right side");
  expect_contents(second.get(), "left side|12345|right side");
}

TEST_F(OmekStringTest, CatPrintfAppendsAndReturnsTheFormattedLength) {
  struct Row {
    const char* label;
    const char* initial;
    std::function<int(OmekString*)> format;
    // Held apart from the text because it counts only what was appended: "abcde" with "05" gives 2
    // while the string reaches 7 bytes.
    int expected_result;
    std::string expected;
  } rows[] = {
      {"number and text", "abc",
       [](OmekString* s) { return omek_string_cat_printf(s, "%d-%s", 7, "x"); }, 3, "abc7-x"},
      {"nothing", "abc", [](OmekString* s) { return omek_string_cat_printf(s, "%s", ""); }, 0,
       "abc"},
      {"across the boundary", "abcde",
       [](OmekString* s) { return omek_string_cat_printf(s, "%02d", 5); }, 2, "abcde05"},
      {"onto a heap string", "a text longer than six",
       [](OmekString* s) { return omek_string_cat_printf(s, "%s", "!"); }, 1,
       "a text longer than six!"},
      {"100 bytes", "ab", [](OmekString* s) { return omek_string_cat_printf(s, "%0100d", 3); }, 100,
       "ab" + std::string(99, '0') + "3"},
      {"vprintf form", "ab", [](OmekString* s) { return cat_vprintf_into(s, "<%u>", 42u); }, 4,
       "ab<42>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = make(row.initial);
    EXPECT_EQ(row.format(s.get()), row.expected_result);
    expect_contents(s.get(), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Editing in place.

TEST_F(OmekStringTest, ReplaceAtGrowsAndShrinks) {
  struct Row {
    const char* label;
    const char* initial;
    // Any position up to and including the size is allowed, so position 11 with length 0 inserts
    // at the end of the 11-byte "hello world". In the row "inline growing onto the heap" the
    // length becomes 3 - 1 + 7 = 9, and the final 'c' moves from index 2 to index 8.
    size_t pos;
    size_t len;
    const char* text;
    std::string expected;
  } rows[] = {
      {"same length", "hello world", 0, 5, "HELLO", "HELLO world"},
      {"growing in the middle", "hello world", 6, 5, "there, friend", "hello there, friend"},
      {"shrinking at the start", "hello world", 0, 6, "", "world"},
      {"insert at the end", "hello world", 11, 0, "!", "hello world!"},
      {"insert at the start", "hello world", 0, 0, "> ", "> hello world"},
      {"remove to the end", "hello world", 5, 6, "", "hello"},
      {"whole text", "hello world", 0, 11, "bye", "bye"},
      {"inline growing onto the heap", "abc", 1, 1, "XXXXXXX", "aXXXXXXXc"},
      {"heap shrinking to six", "abcdefghij", 2, 4, "", "abghij"},
      {"inline inside the object", "abcdef", 2, 2, "Z", "abZef"},
      {"empty string", "", 0, 0, "new", "new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string oracle = row.initial;
    // std::string::replace follows the same rule for position and length, so it confirms the table
    // before the string under test is tried.
    oracle.replace(row.pos, row.len, row.text);
    ASSERT_EQ(oracle, row.expected) << "the row disagrees with std::string";
    String s = make(row.initial);
    omek_string_replace_at(s.get(), row.pos, row.len, row.text);
    expect_contents(s.get(), row.expected);
  }
}

TEST_F(OmekStringTest, ReplaceAtWithPartOfItself) {
  struct Row {
    const char* label;
    const char* initial;
    size_t pos;
    size_t len;
    // Where in the string itself the replacement text begins; it runs from there to the end. In
    // the last row "defghij", from offset 3, replaces the single byte 'i' at 8: the text contains
    // both the byte being replaced and the tail that has to move, so shifting the tail first would
    // spoil it. The result has 10 - 1 + 7 = 16 bytes.
    size_t text_offset;
  } rows[] = {
      {"inline doubled", "abc", 0, 0, 0},
      {"heap head by its tail", "abcdefghij", 0, 2, 5},
      {"tail by itself growing", "abcdefghij", 8, 1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string expected = row.initial;
    // The replacement is copied out of the literal first, so the expected value involves no
    // overlap.
    expected.replace(row.pos, row.len, std::string(row.initial + row.text_offset));
    String s = make(row.initial);
    omek_string_replace_at(s.get(), row.pos, row.len,
                           omek_string_get_cstr(s.get()) + row.text_offset);
    expect_contents(s.get(), expected);
  }
}

TEST_F(OmekStringTest, LeftRightAndMidCutAndClamp) {
  enum class Cut { Left, Right, Mid };
  struct Row {
    const char* label;
    const char* initial;
    Cut cut;
    size_t index;
    // Used by the Mid rows only; Left and Right ignore it.
    size_t size;
    std::string expected;
  } rows[] = {
      {"right past the end", "abc", Cut::Right, 5, 0, ""},
      {"left past the end", "abc", Cut::Left, 5, 0, "abc"},
      {"right at the end", "abc", Cut::Right, 3, 0, ""},
      {"left at the end", "abc", Cut::Left, 3, 0, "abc"},
      {"right of nothing", "abc", Cut::Right, 0, 0, "abc"},
      {"left to nothing", "abc", Cut::Left, 0, 0, ""},
      {"right of one", "abc", Cut::Right, 1, 0, "bc"},
      {"left of two", "abc", Cut::Left, 2, 0, "ab"},
      {"mid picks the arguments", "command args", Cut::Mid, 8, 10, "args"},
      {"mid picks the command", "command args", Cut::Mid, 0, 7, "command"},
      {"mid inside", "command args", Cut::Mid, 3, 4, "mand"},
      {"mid past the end", "command args", Cut::Mid, 20, 3, ""},
      {"right on the heap", "a text longer than six", Cut::Right, 19, 0, "six"},
      {"left on the heap", "a text longer than six", Cut::Left, 6, 0, "a text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = make(row.initial);
    switch (row.cut) {
      case Cut::Left:
        omek_string_left(s.get(), row.index);
        break;
      case Cut::Right:
        omek_string_right(s.get(), row.index);
        break;
      case Cut::Mid:
        // The cut at the front comes first, so `size` counts from the new start: index 3 and size
        // 4 turn "command args" into "mand args" and then "mand". With index 20 the string is
        // already empty and the second cut changes nothing.
        omek_string_mid(s.get(), row.index, row.size);
        break;
    }
    expect_contents(s.get(), row.expected);
  }
}

TEST_F(OmekStringTest, TrimRemovesTheGivenBytesFromBothEnds) {
  struct Row {
    const char* label;
    const char* initial;
    const char* chars;
    std::string expected;
  } rows[] = {
      {"white space around a word", "\r\n abc \t", " \n\r\t", "abc"},
      {"only white space", " \r\n\t \t", " \n\r\t", ""},
      {"empty", "", " \n\r\t", ""},
      {"nothing to trim", "abc", " \n\r\t", "abc"},
      {"inner space stays", "  a b  ", " \n\r\t", "a b"},
      {"leading only", "\t\tcommand args", " \n\r\t", "command args"},
      {"trailing only", "command args\r\n", " \n\r\t", "command args"},
      {"other bytes", "xxayxbyx", "xy", "ayxb"},
      {"empty set of bytes", "  abc  ", "", "  abc  "},
      {"one byte left", " a ", " ", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    String s = make(row.initial);
    // `chars` is a set and not a sequence. From "xxayxbyx" with "xy" the front loses "xx", the
    // back loses 'x' and then 'y', and the inner "yx" stays because 'a' and 'b' stop the two ends.
    // A string made up only of such bytes must end empty.
    omek_string_trim(s.get(), row.chars);
    expect_contents(s.get(), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Fatal assertions: each stops with the text of the failed test, and the
// string it was given still reads as before.

TEST_F(OmekStringTest, OutOfRangeIndexesStopWithTheFailedTest) {
  // Three bytes long, so reading index 3 stops, while the searches stop only from 4 on.
  String s = make("a b");
  // Receives the writes of two rows and is not checked afterwards. The formatted NUL needs this,
  // since its test compares the length of text already written into the string: one byte was
  // formatted, but strlen sees 0.
  String other = make("xyz");
  struct Row {
    const char* label;
    std::function<void()> action;
    // The text of the library's own condition, so renaming a parameter or rewording a check there
    // requires a change here. For the wrapping length, 1 + SIZE_MAX would come out as 0 and pass a
    // test on the sum; the subtracting form compares SIZE_MAX with 3 - 1 = 2 and stops.
    std::string message;
  } rows[] = {
      {"get_char at the size", [&] { omek_string_get_char(s.get(), 3); }, "index < s->size"},
      {"set_n offset past the end", [&] { omek_string_set_n(other.get(), s.get(), 4, 1); },
       "offset <= ref->size"},
      {"search_char from past the end", [&] { omek_string_search_char(s.get(), ' ', 4); },
       "start <= v->size"},
      {"search_str from past the end", [&] { omek_string_search_str(s.get(), " ", 4); },
       "start <= v->size"},
      {"replace_at running past the end", [&] { omek_string_replace_at(s.get(), 2, 2, "x"); },
       "pos <= v->size && len <= v->size - pos"},
      {"replace_at starting past the end", [&] { omek_string_replace_at(s.get(), 4, 0, "x"); },
       "pos <= v->size && len <= v->size - pos"},
      {"replace_at with a wrapping length",
       [&] { omek_string_replace_at(s.get(), 1, SIZE_MAX, ""); },
       "pos <= v->size && len <= v->size - pos"},
      {"push_back of NUL", [&] { omek_string_push_back(s.get(), '\0'); }, "c != '\\0'"},
      {"formatted NUL", [&] { omek_string_printf(other.get(), "%c", 0); },
       "strlen(data(v)) == size"},
      {"move onto itself", [&] { omek_string_move(s.get(), s.get()); }, "target != source"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(stop_of(row.action), row.message);
    // The same string serves all rows, so a stop that came after a partial change would be noticed
    // at once.
    expect_contents(s.get(), "a b");
  }
}

TEST_F(OmekStringTest, NullArgumentsStopWithTheFailedTest) {
  // The valid partner for the null argument in the calls that take two strings or a text. It has
  // to survive each stop, even as the source of a move, so the null tests must come before
  // anything is changed or freed.
  String s = make("abc");
  OmekString* none = null_string();
  const char* no_text = null_text();
  struct Row {
    const char* label;
    // The stop leaves the library function by an exception, so a block allocated before the null
    // test and not released would be missing in TearDown.
    std::function<void()> action;
    std::string message;
  } rows[] = {
      {"alloc_set", [&] { omek_string_alloc_set(none); }, "source != nullptr"},
      {"alloc_set_str", [&] { omek_string_alloc_set_str(no_text); }, "cstr != nullptr"},
      {"alloc_vprintf", [&] { alloc_printf(no_text); }, "format != nullptr"},
      {"free", [&] { omek_string_free(none); }, "s != nullptr"},
      {"reset", [&] { omek_string_reset(none); }, "s != nullptr"},
      {"move target", [&] { omek_string_move(none, s.get()); }, "target != nullptr"},
      {"move source", [&] { omek_string_move(s.get(), none); }, "source != nullptr"},
      {"set string", [&] { omek_string_set(none, s.get()); }, "s != nullptr"},
      {"set source", [&] { omek_string_set(s.get(), none); }, "source != nullptr"},
      {"set_str string", [&] { omek_string_set_str(none, "x"); }, "s != nullptr"},
      {"set_str text", [&] { omek_string_set_str(s.get(), no_text); }, "cstr != nullptr"},
      {"set_n string", [&] { omek_string_set_n(none, s.get(), 0, 1); }, "v != nullptr"},
      {"set_n reference", [&] { omek_string_set_n(s.get(), none, 0, 1); }, "ref != nullptr"},
      {"size", [&] { omek_string_size(none); }, "s != nullptr"},
      {"empty", [&] { omek_string_empty(none); }, "s != nullptr"},
      {"get_char", [&] { omek_string_get_char(none, 0); }, "s != nullptr"},
      {"get_cstr", [&] { omek_string_get_cstr(none); }, "s != nullptr"},
      {"cmp first", [&] { omek_string_cmp(none, s.get()); }, "a != nullptr"},
      {"cmp second", [&] { omek_string_cmp(s.get(), none); }, "b != nullptr"},
      {"cmp_str string", [&] { omek_string_cmp_str(none, "x"); }, "a != nullptr"},
      {"cmp_str text", [&] { omek_string_cmp_str(s.get(), no_text); }, "cstr != nullptr"},
      {"equal first", [&] { omek_string_equal(none, s.get()); }, "a != nullptr"},
      {"equal second", [&] { omek_string_equal(s.get(), none); }, "b != nullptr"},
      {"equal_str string", [&] { omek_string_equal_str(none, "x"); }, "a != nullptr"},
      {"equal_str text", [&] { omek_string_equal_str(s.get(), no_text); }, "cstr != nullptr"},
      {"start_with string", [&] { omek_string_start_with(none, s.get()); }, "v != nullptr"},
      {"start_with prefix", [&] { omek_string_start_with(s.get(), none); }, "prefix != nullptr"},
      {"search_char", [&] { omek_string_search_char(none, 'a', 0); }, "v != nullptr"},
      {"search_str string", [&] { omek_string_search_str(none, "a", 0); }, "v != nullptr"},
      {"search_str needle", [&] { omek_string_search_str(s.get(), no_text, 0); },
       "needle != nullptr"},
      {"hash", [&] { omek_string_hash(none); }, "v != nullptr"},
      {"push_back", [&] { omek_string_push_back(none, 'a'); }, "v != nullptr"},
      {"cat string", [&] { omek_string_cat(none, s.get()); }, "v != nullptr"},
      {"cat other", [&] { omek_string_cat(s.get(), none); }, "other != nullptr"},
      {"cat_str string", [&] { omek_string_cat_str(none, "x"); }, "v != nullptr"},
      {"cat_str text", [&] { omek_string_cat_str(s.get(), no_text); }, "cstr != nullptr"},
      {"printf string", [&] { omek_string_printf(none, "%d", 1); }, "v != nullptr"},
      {"printf format", [&] { omek_string_printf(s.get(), no_text); }, "format != nullptr"},
      {"vprintf string", [&] { vprintf_into(none, "%d", 1); }, "v != nullptr"},
      {"vprintf format", [&] { vprintf_into(s.get(), no_text); }, "format != nullptr"},
      {"cat_printf string", [&] { omek_string_cat_printf(none, "%d", 1); }, "v != nullptr"},
      {"cat_printf format", [&] { omek_string_cat_printf(s.get(), no_text); }, "format != nullptr"},
      {"cat_vprintf string", [&] { cat_vprintf_into(none, "%d", 1); }, "v != nullptr"},
      {"cat_vprintf format", [&] { cat_vprintf_into(s.get(), no_text); }, "format != nullptr"},
      {"replace_at string", [&] { omek_string_replace_at(none, 0, 0, "x"); }, "v != nullptr"},
      {"replace_at text", [&] { omek_string_replace_at(s.get(), 0, 0, no_text); },
       "text != nullptr"},
      {"left", [&] { omek_string_left(none, 0); }, "v != nullptr"},
      {"right", [&] { omek_string_right(none, 0); }, "v != nullptr"},
      {"mid", [&] { omek_string_mid(none, 0, 0); }, "v != nullptr"},
      {"trim string", [&] { omek_string_trim(none, " "); }, "v != nullptr"},
      {"trim bytes", [&] { omek_string_trim(s.get(), no_text); }, "chars != nullptr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A call that wrongly accepts null and returns gives kNoStop here and fails the row.
    EXPECT_EQ(stop_of(row.action), row.message);
    expect_contents(s.get(), "abc");
  }
}

// ---------------------------------------------------------------------------
// A mixed workload checked step by step against std::string; the fixture then
// checks that freeing the strings gave every byte back.

std::string trimmed(const std::string& text, const std::string& chars) {
  // Model of omek_string_trim. If no byte outside the set exists, which includes an empty text,
  // the search gives npos and substr would throw, so that case is answered first. For " ab " the
  // ends are 1 and 2, giving 2 - 1 + 1 = 2 bytes.
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

TEST_F(OmekStringTest, RandomWorkloadMatchesAModelAndReturnsEveryByte) {
  // A fixed seed makes each run take the same steps, so a reported step number can be reproduced.
  // The C++ standard fixes the sequence of mt19937 but not the results of its distributions, which
  // are not used here.
  std::mt19937 random(917);
  // Returns a value from 0 to `limit`, both included. Limits such as a string's size can thus be
  // drawn themselves, which exercises the end positions.
  auto number = [&](size_t limit) { return static_cast<size_t>(random() % (limit + 1)); };
  auto text = [&](size_t max_length) {
    std::string t;
    // The literal has 7 characters and the index goes from 0 to 6, so its terminating NUL is never
    // drawn. The small alphabet, with three kinds of white space, lets trims and the searches at
    // the end of each step often find something.
    for (size_t n = number(max_length); n > 0; --n) t.push_back("ab \tcd\r"[number(6)]);
    return t;
  };
  constexpr int kStrings = 4;
  // Raw pointers, because the move step frees an object and puts a new one in its slot. strings[k]
  // and model[k] belong together throughout.
  std::vector<OmekString*> strings;
  std::vector<std::string> model;
  for (int i = 0; i < kStrings; ++i) {
    strings.push_back(omek_string_alloc());
    model.emplace_back();
  }
  for (int step = 0; step < 3000; ++step) {
    size_t i = number(kStrings - 1);
    // May equal i, so appending and set_n are also tried with a string as its own source.
    size_t j = number(kStrings - 1);
    OmekString* s = strings[i];
    // A reference into the vector; it stays valid because the vector does not grow after the
    // set-up loop.
    std::string& m = model[i];
    // Thirteen operations, 0 to 12; the last one is the default branch, which resets the string.
    size_t op = number(12);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0: {
        std::string t = text(20);
        omek_string_set_str(s, t.c_str());
        m = t;
        break;
      }
      case 1: {
        std::string t = text(12);
        omek_string_cat_str(s, t.c_str());
        m += t;
        break;
      }
      case 2:
        omek_string_push_back(s, 'z');
        m.push_back('z');
        break;
      case 3: {
        std::string t = text(30);
        // The two brackets account for the 2 added to the length.
        EXPECT_EQ(omek_string_printf(s, "<%s>", t.c_str()), static_cast<int>(t.size() + 2));
        m = "<" + t + ">";
        break;
      }
      case 4: {
        size_t value = number(100000);
        omek_string_cat_printf(s, "%zu", value);
        m += std::to_string(value);
        break;
      }
      case 5: {
        size_t pos = number(m.size());
        // Drawn from what remains after `pos`, so that pos + len never exceeds the size and the
        // call does not stop.
        size_t len = number(m.size() - pos);
        std::string t = text(10);
        omek_string_replace_at(s, pos, len, t.c_str());
        m.replace(pos, len, t);
        break;
      }
      case 6: {
        // Goes up to two past the size, so that the clamping is reached as well.
        size_t index = number(m.size() + 2);
        omek_string_left(s, index);
        m = m.substr(0, index);
        break;
      }
      case 7: {
        size_t index = number(m.size() + 2);
        omek_string_right(s, index);
        // substr throws when its start lies past the end, so the clamped case is handled
        // separately. The cut for omek_string_left needs no such guard, since there only the
        // length can be too large.
        m = index >= m.size() ? "" : m.substr(index);
        break;
      }
      case 8:
        omek_string_trim(s, " \n\r\t");
        m = trimmed(m, " \n\r\t");
        break;
      case 9: {
        // The offset stays within the source, as set_n demands, while the length may run past its
        // end.
        size_t offset = number(model[j].size());
        size_t length = number(8);
        omek_string_set_n(s, strings[j], offset, length);
        // substr makes a new string before the assignment, so this also holds when i and j are
        // equal.
        m = model[j].substr(offset, length);
        break;
      }
      case 10:
        omek_string_cat(s, strings[j]);
        m += model[j];
        break;
      case 11:
        // Moving a string onto itself would be a fatal stop, so such a step changes nothing. After
        // a move strings[j] is a freed object: its slot gets a new empty string, and its model is
        // cleared only after it has been copied.
        if (i != j) {
          omek_string_move(s, strings[j]);
          strings[j] = omek_string_alloc();
          m = model[j];
          model[j].clear();
        }
        break;
      default:
        omek_string_reset(s);
        m.clear();
        break;
    }
    // All strings are compared, not just the one changed, so that a write into another string's
    // buffer is caught at the step where it happens. ASSERT ends the test there, as later steps
    // would only repeat the difference.
    for (int k = 0; k < kStrings; ++k) {
      ASSERT_EQ(contents(strings[k]), model[k]) << "string " << k;
      // The comparison above goes by size; this one confirms that the first NUL is exactly at the
      // end.
      ASSERT_EQ(strlen(omek_string_get_cstr(strings[k])), model[k].size()) << "string " << k;
    }
    // Drawn after the operation, from the new size, so it is a valid start. `s` is still
    // strings[i], since a move frees only its source.
    size_t start = number(m.size());
    ASSERT_EQ(omek_string_search_char(s, 'c', start), oracle_find(m, "c", start));
    ASSERT_EQ(omek_string_search_str(s, "b ", start), oracle_find(m, "b ", start));
    ASSERT_EQ(omek_string_equal(s, strings[j]), m == model[j]);
  }
  // The strings must be freed here, before TearDown compares the free figure with the one from the
  // start.
  for (OmekString* s : strings) omek_string_free(s);
}

}  // namespace
