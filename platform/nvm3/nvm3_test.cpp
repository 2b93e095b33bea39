// The nvm3 stand-in's contract: typed objects and counters, bounds, the
// capacity, atomic changes under write failures and power cuts, and a
// corrupt store file refused and formatted anew.
#include "nvm3.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nvm3_sim.h"
#include "sim_file.h"

namespace {

// Runs the object store's C calls against a real file in a throwaway directory and checks both the
// returned codes and what a reopened store still holds. The open store is one process-wide
// instance, so a fresh directory, configure() and nvm3_initDefault() must come before each fixture
// test's body. Tests write through the API, force a fault or swap the file, then call reboot() so
// that later reads come from disk rather than memory. The lock hooks defined near the end serve
// the whole binary, not just the test that inspects them.
class Nvm3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() rewrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nvm3-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sim::nvm3::configure({dir_, 0});
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
  }
  // Runs even after SetUp() fails; dir_ is then still empty and the command has no operand. The
  // store stays open here, and the next configure() closes it.
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // Reopens the store from its file, as after a reboot.
  void reboot(size_t capacity = 0) {
    // The capacity is not carried over: a test that lowered it must pass it again on each reboot,
    // or 0 brings back the default. configure() also restarts the lock counts.
    sim::nvm3::configure({dir_, capacity});
    // A failure here returns from reboot() only; the calling test carries on.
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
  }

  // An empty result means that the lookup failed. It cannot be mistaken for a stored object, since
  // data objects hold at least 1 byte. Use it on data keys only: a counter passes the lookup but
  // fails the EXPECT below.
  std::vector<uint8_t> read(uint32_t key) {
    uint32_t type = 0;
    size_t len = 0;
    if (nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &len) != ECODE_NVM3_OK) return {};
    std::vector<uint8_t> out(len);
    EXPECT_EQ(nvm3_readData(nvm3_defaultHandle, key, out.data(), out.size()), ECODE_NVM3_OK);
    return out;
  }

  std::string dir_;
};

const std::vector<uint8_t> kAbc = {'a', 'b', 'c'};

TEST_F(Nvm3Test, DataAndCountersSurviveARebootWithTheirTypes) {
  std::vector<uint8_t> big(NVM3_MAX_OBJECT_SIZE, 0x5A);
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x10001, kAbc.data(), kAbc.size()), ECODE_NVM3_OK);
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87200, big.data(), big.size()), ECODE_NVM3_OK);
  ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 0x10002, 0xDEADBEEF), ECODE_NVM3_OK);
  reboot();
  EXPECT_EQ(read(0x10001), kAbc);
  EXPECT_EQ(read(0x87200), big);
  // 99 is neither object type, so a call that returned OK without setting the type would be
  // noticed.
  uint32_t type = 99, value = 0;
  size_t len = 0;
  ASSERT_EQ(nvm3_getObjectInfo(nvm3_defaultHandle, 0x10002, &type, &len), ECODE_NVM3_OK);
  EXPECT_EQ(type, NVM3_OBJECTTYPE_COUNTER);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(nvm3_readCounter(nvm3_defaultHandle, 0x10002, &value), ECODE_NVM3_OK);
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_EQ(nvm3_countObjects(nvm3_defaultHandle), 3u);
  struct stat st {};
  ASSERT_EQ(stat(sim::nvm3::store_path().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: owner read and write
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Nvm3Test, EveryRefusalHasItsCodeAndWritesNothingPastTheBuffer) {
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, kAbc.data(), kAbc.size()), ECODE_NVM3_OK);
  ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 2, 7), ECODE_NVM3_OK);
  std::vector<uint8_t> too_big(NVM3_MAX_OBJECT_SIZE + 1, 1);
  uint8_t buf[8];
  uint32_t counter = 0;
  // The calls run while this array is being initialised, in row order; the loop below only
  // compares codes. Key 1 holds 3 bytes, so offset 2 with length 2 ends at 4 and is refused.
  // Offset 1 plus SIZE_MAX wraps to 0, which a plain sum check would accept. Offset 4 is refused
  // even for 0 bytes.
  struct Row {
    const char* label;
    Ecode_t got;
    Ecode_t want;
  } rows[] = {
      {"read of a missing key", nvm3_readData(nvm3_defaultHandle, 3, buf, sizeof buf), ECODE_NVM3_ERR_KEY_NOT_FOUND},
      {"read into a buffer smaller than the object", nvm3_readData(nvm3_defaultHandle, 1, buf, 2),
       ECODE_NVM3_ERR_READ_DATA_SIZE},
      {"data read of a counter", nvm3_readData(nvm3_defaultHandle, 2, buf, sizeof buf),
       ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA},
      {"counter read of data", nvm3_readCounter(nvm3_defaultHandle, 1, &counter),
       ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER},
      {"counter write over data", nvm3_writeCounter(nvm3_defaultHandle, 1, 5), ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER},
      {"data write over a counter", nvm3_writeData(nvm3_defaultHandle, 2, kAbc.data(), 3),
       ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA},
      {"partial read past the end", nvm3_readPartialData(nvm3_defaultHandle, 1, buf, 2, 2),
       ECODE_NVM3_ERR_READ_DATA_SIZE},
      {"partial read with a wrapping range", nvm3_readPartialData(nvm3_defaultHandle, 1, buf, 1, SIZE_MAX),
       ECODE_NVM3_ERR_READ_DATA_SIZE},
      {"partial read starting past the end", nvm3_readPartialData(nvm3_defaultHandle, 1, buf, 4, 0),
       ECODE_NVM3_ERR_READ_DATA_SIZE},
      {"empty object", nvm3_writeData(nvm3_defaultHandle, 4, kAbc.data(), 0), ECODE_NVM3_ERR_WRITE_DATA_SIZE},
      {"object above the limit", nvm3_writeData(nvm3_defaultHandle, 4, too_big.data(), too_big.size()),
       ECODE_NVM3_ERR_WRITE_DATA_SIZE},
      {"key above 20 bits", nvm3_writeData(nvm3_defaultHandle, 0x100000, kAbc.data(), 3), ECODE_NVM3_ERR_KEY_INVALID},
      {"delete of a missing key", nvm3_deleteObject(nvm3_defaultHandle, 9), ECODE_NVM3_ERR_KEY_NOT_FOUND},
      {"null buffer", nvm3_readData(nvm3_defaultHandle, 1, nullptr, 3), ECODE_NVM3_ERR_PARAMETER},
      {"null handle", nvm3_readData(nullptr, 1, buf, 3), ECODE_NVM3_ERR_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.got, row.want);
  }
  // Partial reads inside the object, the empty range at its end included.
  uint8_t guard[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // Copies bytes 1 and 2 of the object; the three 0xEE bytes behind them show that nothing was
  // written beyond the requested length.
  ASSERT_EQ(nvm3_readPartialData(nvm3_defaultHandle, 1, guard, 1, 2), ECODE_NVM3_OK);
  EXPECT_EQ(std::vector<uint8_t>(guard, guard + 5), (std::vector<uint8_t>{'b', 'c', 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(nvm3_readPartialData(nvm3_defaultHandle, 1, guard, 3, 0), ECODE_NVM3_OK);
  EXPECT_EQ(read(1), kAbc) << "refusals changed nothing";
  EXPECT_EQ(nvm3_countObjects(nvm3_defaultHandle), 2u);
}

TEST_F(Nvm3Test, CapacityCountsEveryObjectAndAFullStoreKeepsItsContent) {
  reboot(256);  // 12 + 100 rounded to 12 + 100: two objects of 100 bytes fit, a third does not
  std::vector<uint8_t> hundred(100, 3);
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, hundred.data(), 100), ECODE_NVM3_OK);
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 2, hundred.data(), 100), ECODE_NVM3_OK);
  EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 3, hundred.data(), 100), ECODE_NVM3_ERR_STORAGE_FULL);
  // 150 bytes round up to 152, plus 12 of overhead makes 164. With the 112 of object 1 the total
  // is 276, over 256, even though the old object 2 is no longer counted.
  std::vector<uint8_t> bigger(150, 4);
  EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 2, bigger.data(), bigger.size()), ECODE_NVM3_ERR_STORAGE_FULL)
      << "a replacement that grows past the capacity";
  ASSERT_EQ(nvm3_deleteObject(nvm3_defaultHandle, 1), ECODE_NVM3_OK);
  EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 3, hundred.data(), 100), ECODE_NVM3_OK) << "room after a delete";
  reboot(256);
  EXPECT_EQ(read(2), hundred);
  EXPECT_EQ(read(3), hundred);
  EXPECT_TRUE(read(1).empty());
}

TEST_F(Nvm3Test, AFailedOrCutChangeLeavesThePreviousStoreWhole) {
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, kAbc.data(), 3), ECODE_NVM3_OK);
  ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 2, 1), ECODE_NVM3_OK);
  // One byte longer than the old value, so a half-applied change would show in the length as well
  // as in the content.
  const std::vector<uint8_t> xyz = {'x', 'y', 'z', '!'};

  // The budget of two is used up by the write and the delete below. Keep the numbers equal, or a
  // leftover failure would hit a later change.
  sim::nvm3::fail_writes(2);
  EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, xyz.data(), xyz.size()), ECODE_NVM3_ERR_WRITE_FAILED);
  EXPECT_EQ(nvm3_deleteObject(nvm3_defaultHandle, 2), ECODE_NVM3_ERR_WRITE_FAILED);
  EXPECT_EQ(read(1), kAbc);
  EXPECT_EQ(nvm3_countObjects(nvm3_defaultHandle), 2u);

  sim::nvm3::cut_next_write();
  EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, xyz.data(), xyz.size()), ECODE_NVM3_ERR_WRITE_FAILED);
  uint32_t v = 0;
  EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 2, &v), ECODE_NVM3_ERR_NOT_OPENED) << "the power went";
  // The cut hits the side file, not the store file, which is why the reopening finds no corruption
  // and the old values.
  EXPECT_EQ(access((sim::nvm3::store_path() + ".tmp").c_str(), F_OK), 0) << "the cut left a partial file";
  reboot();
  EXPECT_EQ(sim::nvm3::last_corruption(), "");
  EXPECT_EQ(read(1), kAbc);
  ASSERT_EQ(nvm3_readCounter(nvm3_defaultHandle, 2, &v), ECODE_NVM3_OK);
  EXPECT_EQ(v, 1u);
  EXPECT_NE(access((sim::nvm3::store_path() + ".tmp").c_str(), F_OK), 0) << "the partial file is gone";
  EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, xyz.data(), xyz.size()), ECODE_NVM3_OK);
  EXPECT_EQ(read(1), xyz);
}

TEST_F(Nvm3Test, ACorruptStoreFileIsReportedKeptAsideAndFormatted) {
  ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 1, kAbc.data(), 3), ECODE_NVM3_OK);
  // The rows below patch fixed offsets of this image, which hold only while it contains exactly
  // this one object: count at 8, data length at 20 (low byte first), data at 24.
  std::vector<uint8_t> good = *sim::file::read_all(sim::nvm3::store_path());
  // Replaces the trailing 4-byte checksum with one that matches the altered content. Without it,
  // those rows would stop at the checksum mismatch and never reach the structural check they name.
  auto with_crc = [](std::vector<uint8_t> f) {
    f.resize(f.size() - 4);
    sim::file::put_u32(f, sim::file::crc32(f.data(), f.size()));
    return f;
  };
  // 0xFF at offset 20 makes the length 255, allowed by the object limit but longer than the file.
  // 0x10 at offset 22 makes it 0x100003, above the 4092 limit. The flipped byte keeps its old
  // checksum on purpose.
  struct Row {
    const char* label;
    std::vector<uint8_t> file;
    const char* why;
  } rows[] = {
      {"a flipped data byte", [&] { auto f = good; f[24] ^= 1; return f; }(), "checksum mismatch"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 10), "file too short"},
      {"length past the end", with_crc([&] { auto f = good; f[20] = 0xFF; return f; }()), "object data past the end"},
      {"length above the object limit", with_crc([&] { auto f = good; f[22] = 0x10; return f; }()),
       "invalid object type or length"},
      {"count larger than the objects", with_crc([&] { auto f = good; f[8] = 2; return f; }()),
       "object header past the end"},
      {"another file", with_crc([&] { auto f = good; f[0] = 'X'; return f; }()), "not an nvm3 store"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string error;
    ASSERT_TRUE(sim::file::write_atomic(sim::nvm3::store_path(), row.file, 0600, &error)) << error;
    // The report is printed during the opening, so the capture has to enclose reboot().
    testing::internal::CaptureStderr();
    reboot();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim::nvm3::last_corruption(), row.why);
    EXPECT_NE(said.find("corrupt"), std::string::npos) << said;
    EXPECT_EQ(nvm3_countObjects(nvm3_defaultHandle), 0u);
    // Each row expects its own bytes here, so a newer refused file must replace the one kept from
    // the row before.
    EXPECT_EQ(*sim::file::read_all(sim::nvm3::store_path() + ".corrupt"), row.file);
    reboot();
    EXPECT_EQ(sim::nvm3::last_corruption(), "") << "the formatted store is sound";
  }
}

// Current and deepest nesting of the hooks. A missing end leaves lock_depth above 0; an operation
// that locks again inside another drives max_depth to 2.
int lock_depth = 0, max_depth = 0;

}  // namespace

// The firmware's lock hooks, as the NVM service supplies them.
extern "C" void nvm3_lockBegin(void) { max_depth = std::max(max_depth, ++lock_depth); }
// Both hooks stand outside the unnamed namespace because they need external linkage to override
// the weak defaults.
extern "C" void nvm3_lockEnd(void) { --lock_depth; }

TEST_F(Nvm3Test, EveryOperationIsBracketedByTheLockHooks) {
  // Earlier tests have already raised this value through the same hooks.
  max_depth = 0;
  uint32_t type;
  size_t len;
  uint32_t v;
  nvm3_writeData(nvm3_defaultHandle, 1, kAbc.data(), 3);
  nvm3_getObjectInfo(nvm3_defaultHandle, 1, &type, &len);
  // Key 1 holds data, so this call is refused; it still counts, as refusals must release the lock
  // too.
  nvm3_readCounter(nvm3_defaultHandle, 1, &v);
  nvm3_deleteObject(nvm3_defaultHandle, 1);
  EXPECT_EQ(lock_depth, 0);
  EXPECT_EQ(max_depth, 1);
  auto counts = sim::nvm3::lock_counts();
  // One pair for each of the four calls above. The opening in SetUp() comes after configure()
  // restarted the counts, so this also expects nvm3_initDefault() to add none.
  EXPECT_EQ(counts.begins, 4u);
  EXPECT_EQ(counts.ends, 4u);
}

// A plain TEST, so no SetUp() opens a store first. configure() closes whatever an earlier test
// left open, which keeps the result independent of test order.
TEST(Nvm3, CallsBeforeOpeningAnswerNotOpened) {
  sim::nvm3::configure({"", 0});
  uint32_t v;
  EXPECT_EQ(nvm3_initDefault(), ECODE_NVM3_ERR_NOT_OPENED);
  EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 1, &v), ECODE_NVM3_ERR_NOT_OPENED);
  EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 1, 1), ECODE_NVM3_ERR_NOT_OPENED);
}

// The standard check value of CRC-32 over the nine digits, without the terminating zero. The
// corruption test computes its checksums with this same function, so only a fixed number reveals a
// change of the algorithm itself.
TEST(SimFile, Crc32CheckValue) {
  const char* text = "123456789";
  EXPECT_EQ(sim::file::crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}
