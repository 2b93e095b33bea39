// Key/value property output: keys joined from parts, formatted and
// passed-through values, and the pass-through of `last` and the context.
#include "property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memmgr.h"
#include "toolbox_test_support.h"

namespace {

// One recorded callback. Key and value are copied because their pointers are valid only during the
// call; `value_pointer` is kept for comparing addresses, not for reading the text later.
struct Emitted {
  std::string key;
  std::string value;
  const char* value_pointer;
  bool last;
  void* context;
};

// Global because `record` has a fixed signature and its context argument is itself under test, so
// it cannot carry the destination. SetUp empties it for each test.
std::vector<Emitted> emitted;

void record(const char* key, const char* value, bool last, void* context) {
  emitted.push_back({key, value, value, last, context});
}

class ToolboxProperty : public ::testing::Test {
 protected:
  void SetUp() override {
    emitted.clear();
    ctx_.key = omek_string_alloc();
    ctx_.value = omek_string_alloc();
    ctx_.out = record;
    ctx_.sep = '.';
    ctx_.last = false;
    // The address of `marker_` serves only as a recognisable non-null pointer; the int is not
    // read.
    ctx_.context = &marker_;
  }
  void TearDown() override {
    omek_string_free(ctx_.key);
    // A test may free the value string itself and leave null here, which prevents a second free.
    if (ctx_.value) omek_string_free(ctx_.value);
  }
  PropertyValueContext ctx_{};
  int marker_ = 0;
};

}  // namespace

TEST_F(ToolboxProperty, KeyPartsAreJoinedByTheSeparator) {
  struct Row {
    const char* label;
    char sep;
    std::string expected;
  };
  const Row rows[] = {
      {"dot", '.', "sl.firmware.commit.hash"},
      {"underscore", '_', "sl_firmware_commit_hash"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    emitted.clear();
    ctx_.sep = row.sep;
    // With `nparts` 4, the first four texts form the key. The format is null, so the fifth text,
    // "abc123", is the value.
    property_value_out(&ctx_, nullptr, 4, "sl", "firmware", "commit", "hash", "abc123");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].key, row.expected);
    EXPECT_EQ(emitted[0].value, "abc123");
  }
}

TEST_F(ToolboxProperty, KeyOfOneOrNoPartHasNoSeparator) {
  property_value_out(&ctx_, nullptr, 1, "single", "v1");
  // With no key parts, the first variadic argument is already the value, and the callback gets an
  // empty key.
  property_value_out(&ctx_, nullptr, 0, "v0");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].key, "single");
  EXPECT_EQ(emitted[0].value, "v1");
  EXPECT_EQ(emitted[1].key, "");
  EXPECT_EQ(emitted[1].value, "v0");
}

TEST_F(ToolboxProperty, FormatTakesTheArgumentsAfterTheKeyParts) {
  // The three key parts are taken from the list first, which leaves -7 as the argument for "%d".
  property_value_out(&ctx_, "%d", 3, "sl", "firmware", "target", -7);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].key, "sl.firmware.target");
  EXPECT_EQ(emitted[0].value, "-7");
  EXPECT_EQ(emitted[0].value_pointer, omek_string_get_cstr(ctx_.value)) << "formatted in the context's value";

  // The arguments have different types, so taking one key part too many or too few would shift the
  // values. 4000000000 is above the signed 32-bit range and so shows that "%lu" is printed
  // unsigned.
  property_value_out(&ctx_, "%02x:%s/%lu", 2, "sl", "mbr", 0x9u, "x", 4000000000ul);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].key, "sl.mbr");
  EXPECT_EQ(emitted[1].value, "09:x/4000000000");
}

TEST_F(ToolboxProperty, ValueWithoutFormatIsPassedOnAsItIs) {
  // Were this text used as a format, "%s" would ask for an argument that was not given. The equal
  // pointers below also show that the text is not copied on the way.
  static const char text[] = "100%s, not a format";
  property_value_out(&ctx_, nullptr, 2, "a", "b", text);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].value_pointer, text);
  EXPECT_EQ(emitted[0].value, text);
}

TEST_F(ToolboxProperty, EachPropertyBuildsAFreshKey) {
  property_value_out(&ctx_, nullptr, 3, "a", "long", "first", "1");
  // A shorter key after a longer one reveals leftovers: without the reset, the second key would be
  // "a.long.firstb".
  property_value_out(&ctx_, nullptr, 1, "b", "2");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].key, "b");
}

TEST_F(ToolboxProperty, LastAndContextArePassedThrough) {
  int other = 0;
  for (bool last : {false, true}) {
    // Null is included because the callback's context is optional and is passed on without a
    // check.
    for (void* context : {static_cast<void*>(&marker_), static_cast<void*>(&other), static_cast<void*>(nullptr)}) {
      emitted.clear();
      ctx_.last = last;
      ctx_.context = context;
      property_value_out(&ctx_, "%u", 1, "k", 5u);
      ASSERT_EQ(emitted.size(), 1u);
      EXPECT_EQ(emitted[0].last, last);
      EXPECT_EQ(emitted[0].context, context);
    }
  }
}

TEST_F(ToolboxProperty, ReusingTheContextLeavesTheHeapAsItWas) {
  // This longer output makes the strings grow before the free heap is measured, so the shorter
  // keys and values in the loop fit the space they already have.
  property_value_out(&ctx_, "%s", 2, "warm", "up", "grows the buffers once beyond the local size");
  const size_t before = memmgr_get_free_heap();
  for (int i = 0; i < 50; ++i) property_value_out(&ctx_, "%d", 2, "short", "key", i);
  EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST_F(ToolboxProperty, MissingContextPartsAreFatalChecks) {
  // The copies share the fixture's strings and differ from it in one pointer, so only the intended
  // check can fail. TearDown frees the strings through `ctx_` alone.
  PropertyValueContext no_out = ctx_;
  no_out.out = nullptr;
  PropertyValueContext no_key = ctx_;
  no_key.key = nullptr;
  PropertyValueContext no_value = ctx_;
  no_value.value = nullptr;
  EXPECT_FATAL_CHECK(property_value_out(nullptr, nullptr, 1, "k", "v"));
  EXPECT_FATAL_CHECK(property_value_out(&no_out, nullptr, 1, "k", "v"));
  EXPECT_FATAL_CHECK(property_value_out(&no_key, nullptr, 1, "k", "v"));
  EXPECT_FATAL_CHECK(property_value_out(&no_value, "%d", 1, "k", 1));
  // The null is the second key part and "v" the value. The cast gives the argument the type that
  // va_arg reads.
  EXPECT_FATAL_CHECK(property_value_out(&ctx_, nullptr, 2, "k", static_cast<const char*>(nullptr), "v"));
  EXPECT_FATAL_CHECK(property_value_out(&ctx_, nullptr, 1, "k", static_cast<const char*>(nullptr)));
}

TEST_F(ToolboxProperty, NoValueStringIsNeededWithoutAFormat) {
  omek_string_free(ctx_.value);
  ctx_.value = nullptr;
  property_value_out(&ctx_, nullptr, 1, "k", "v");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].value, "v");
}
