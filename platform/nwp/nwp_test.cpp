// The network processor's contract without a running kernel: the common
// flash (NOR semantics, ranges, failures and cuts), the crypto engine
// (checked against OpenSSL), key wrapping per device, the random generator,
// the information record, the call journal and scripted statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nwp_sim.h"
#include "sim_file.h"
#include "sl_nwp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a new empty directory, which to the model is a device that has never been powered on.
// EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::string make_dir() {
  char tmpl[] = "/tmp/nwp-test-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Each test starts with a new device. Calling power_on again with the same directory is a power
// cycle, and with another directory it is a different device, since what lasts is kept in files
// there.
class NwpTest : public ::testing::Test {
 protected:
  void SetUp() override { power_on(dir_ = make_dir()); }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

  // Goes through configure(), so besides loading the files it clears faults, scripts and the
  // journal and restores power after a cut.
  void power_on(const std::string& dir) {
    sim::nwp::Config config;
    config.state_dir = dir;
    config.air = false;
    std::string error;
    ASSERT_TRUE(sim::nwp::configure(config, &error)) << error;
  }

  // Reads a range that is expected to succeed. The length must not be 0, which the model refuses.
  Bytes flash(uint32_t address, size_t length) {
    Bytes out(length);
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, length, out.data()), SL_STATUS_OK);
    return out;
  }
  // The last argument selects the operation: 0 programs the data, 1 erases and needs no data, and
  // other values are refused.
  sl_status_t write(uint32_t address, const Bytes& data) {
    return sl_si91x_command_to_write_common_flash(address, data.data(), uint32_t(data.size()), 0);
  }
  sl_status_t erase(uint32_t address, uint32_t length) {
    return sl_si91x_command_to_write_common_flash(address, nullptr, length, 1);
  }

  std::string dir_;
};

// ------------------------------------------------------------ common flash

TEST_F(NwpTest, FlashIsNorAWriteOverUnerasedBytesReadsBackAsOldAndNew) {
  EXPECT_EQ(flash(0, 4), Bytes(4, 0xFF)) << "a new device's flash is erased";
  ASSERT_EQ(write(0x100, {0xF0, 0x0F, 0xAA, 0xFF}), SL_STATUS_OK);
  ASSERT_EQ(write(0x100, {0x3C, 0x3C, 0x55, 0x81}), SL_STATUS_OK);
  // Programming can clear bits but not set them, so each byte is the AND of old and new: F0 & 3C =
  // 30, 0F & 3C = 0C, AA & 55 = 00, FF & 81 = 81.
  EXPECT_EQ(flash(0x100, 4), (Bytes{0x30, 0x0C, 0x00, 0x81}));
  ASSERT_EQ(erase(0x101, 2), SL_STATUS_OK);
  // The read begins one byte before the written area and ends one after it, so an erase that
  // spilled beyond 0x101 and 0x102 would change 30 or 81.
  EXPECT_EQ(flash(0xFF, 6), (Bytes{0xFF, 0x30, 0xFF, 0xFF, 0x81, 0xFF})) << "erase sets exactly its range";
  power_on(dir_);
  EXPECT_EQ(flash(0x100, 4), (Bytes{0x30, 0xFF, 0xFF, 0x81})) << "it survives a power cycle";
}

TEST_F(NwpTest, FlashRangesOutsideTheAreaAreRefusedAndTouchNothing) {
  // A known pattern behind the refused reads. The rows make their calls while the table is being
  // built, so the single check after the loop covers them together.
  uint8_t guard[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Zeros, because a zero that landed in erased flash would show against FF. The area ends at
  // 0x5000: 0x4FF8 + 16 passes it by 8, while 0xFFFFFFF0 + 16 wraps to 0 in 32 bits and would slip
  // through a check made on the sum alone.
  Bytes data(16, 0);
  struct Row {
    const char* label;
    sl_status_t got;
    sl_status_t want;
  } rows[] = {
      {"read past the end", sl_si91x_command_to_read_common_flash(0x4FFC, 8, guard), SL_STATUS_INVALID_PARAMETER},
      {"read at the end", sl_si91x_command_to_read_common_flash(0x5000, 1, guard), SL_STATUS_INVALID_PARAMETER},
      {"read with a wrapping length", sl_si91x_command_to_read_common_flash(0x10, SIZE_MAX, guard),
       SL_STATUS_INVALID_PARAMETER},
      {"empty read", sl_si91x_command_to_read_common_flash(0, 0, guard), SL_STATUS_INVALID_PARAMETER},
      {"null read buffer", sl_si91x_command_to_read_common_flash(0, 4, nullptr), SL_STATUS_NULL_POINTER},
      {"write past the end", sl_si91x_command_to_write_common_flash(0x4FF8, data.data(), 16, 0),
       SL_STATUS_INVALID_PARAMETER},
      {"write with a wrapping address", sl_si91x_command_to_write_common_flash(0xFFFFFFF0u, data.data(), 16, 0),
       SL_STATUS_INVALID_PARAMETER},
      {"null write data", sl_si91x_command_to_write_common_flash(0, nullptr, 4, 0), SL_STATUS_NULL_POINTER},
      {"erase past the end", sl_si91x_command_to_write_common_flash(0x4000, nullptr, 0x1001, 1),
       SL_STATUS_INVALID_PARAMETER},
      {"unknown erase flag", sl_si91x_command_to_write_common_flash(0, data.data(), 4, 2), SL_STATUS_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.got, row.want);
  }
  EXPECT_EQ(Bytes(guard, guard + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8})) << "refused reads wrote nothing";
  EXPECT_EQ(flash(0x4FF0, 16), Bytes(16, 0xFF)) << "refused writes wrote nothing";
  // 0x4FFC + 4 is exactly 0x5000, so the limit itself is allowed.
  ASSERT_EQ(write(0x4FFC, {0, 0, 0, 0}), SL_STATUS_OK) << "the last bytes of the area";
  ASSERT_EQ(erase(0, 0x5000), SL_STATUS_OK) << "the whole area";
}

TEST_F(NwpTest, AFailedOrCutFlashWriteLeavesEveryByteOutsideItsRangeUnchanged) {
  Bytes before = flash(0, 0x5000);
  // Puts known data next to the ranges used below, so that "unchanged" is tested on more than
  // erased bytes.
  ASSERT_EQ(write(0x200, Bytes(32, 0x11)), SL_STATUS_OK);
  before = flash(0, 0x5000);

  // Captureless lambdas convert to plain function pointers, so each row can set its fault just
  // before its own write.
  struct Row {
    const char* label;
    void (*arm)();
    sl_status_t want;
  } rows[] = {
      {"write refused at an address", [] { sim::nwp::flash_fail_at('w', 0x30F); }, SL_STATUS_SI91X_FLASH_ERROR},
      {"next write refused", [] { sim::nwp::flash_fail_next('w', 1); }, SL_STATUS_SI91X_FLASH_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    row.arm();
    EXPECT_EQ(write(0x300, Bytes(32, 0x00)), row.want);
    // The first row's fault sits at 0x30F, inside the range 0x300 to 0x31F. The write is refused
    // whole, so not even the 15 bytes before that address may change.
    EXPECT_EQ(flash(0, 0x5000), before) << "nothing changed";
    // An address fault stays until cleared and would otherwise fail the next row for the wrong
    // reason.
    sim::nwp::flash_clear_faults();
  }
  // An erase of 0x2000 bytes from 0x3000 covers 0x4000 and fails; one of 0x1000 stops at 0x3FFF
  // and passes.
  sim::nwp::flash_fail_at('e', 0x4000);
  EXPECT_EQ(erase(0x3000, 0x2000), SL_STATUS_SI91X_FLASH_ERROR);
  EXPECT_EQ(erase(0x3000, 0x1000), SL_STATUS_OK) << "a range that misses the address";
  sim::nwp::flash_fail_at('r', 0x10);
  Bytes buf(4, 0xEE);
  // Four bytes from 0x0E reach 0x11 and so touch 0x10, while four from 0x11 start just past it.
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x0E, 4, buf.data()), SL_STATUS_SI91X_FLASH_ERROR);
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x11, 4, buf.data()), SL_STATUS_OK);
  sim::nwp::flash_clear_faults();
  // Taken again because the successful erase ran after the last snapshot, and it must be read
  // while there is still power.
  before = flash(0, 0x5000);

  // A power cut: 10 of the 32 bytes land, then the NWP is gone.
  sim::nwp::flash_cut_next_write(10);
  // The test asks just for a failure here, because the caller of a cut write learns nothing exact
  // from its status.
  EXPECT_NE(write(0x400, Bytes(32, 0x00)), SL_STATUS_OK);
  EXPECT_TRUE(sim::nwp::powered_off());
  Bytes probe(1);
  EXPECT_NE(sl_si91x_command_to_read_common_flash(0, 1, probe.data()), SL_STATUS_OK) << "no answer without power";
  // Power comes back through configure(), which reads the flash file again, so the comparison is
  // with what really reached the disk.
  power_on(dir_);
  Bytes after = flash(0, 0x5000);
  for (size_t i = 0; i < after.size(); ++i) {
    // The ten bytes that landed are 0x400 to 0x409; from 0x40A on the old content must remain.
    uint8_t want = i >= 0x400 && i < 0x40A ? 0x00 : before[i];
    // ASSERT stops at the first wrong byte, where EXPECT could print up to 20480 failures.
    ASSERT_EQ(after[i], want) << "at 0x" << std::hex << i;
  }
}

TEST_F(NwpTest, ADamagedFlashFileIsRefusedNotReformatted) {
  ASSERT_EQ(truncate((dir_ + "/nwp-flash.bin").c_str(), 100), 0);
  // Built by hand because power_on insists on success and this start has to fail.
  sim::nwp::Config config;
  config.state_dir = dir_;
  config.air = false;
  std::string error;
  EXPECT_FALSE(sim::nwp::configure(config, &error));
  // The message must name the size found, and the refusal matters: a reformat would erase what the
  // device had stored.
  EXPECT_NE(error.find("has 100 bytes"), std::string::npos) << error;
}

// ------------------------------------------------------------------ crypto

std::string hex(const Bytes& b) {
  std::string out;
  // Two digits and the terminating zero that snprintf adds.
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Runs a shell command and returns its output. A pipeline's exit status is that of its last
// command, so a failure earlier in it shows up as wrong output in the caller's comparison.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// Uses the same atomic write as the model, with owner-only access.
void write_file(const std::string& path, const Bytes& data) {
  std::string error;
  ASSERT_TRUE(sim::file::write_atomic(path, data, 0600, &error)) << error;
}

// The key is copied into the config, but msg and iv are kept as pointers, so both must outlive the
// call that uses them. The key must fit the config's key array.
sl_si91x_aes_config_t aes_config(sl_si91x_aes_mode_t mode, const Bytes& key, const Bytes& msg, const uint8_t* iv) {
  sl_si91x_aes_config_t c{};
  c.aes_mode = mode;
  c.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
  c.msg = msg.data();
  c.msg_length = uint16_t(msg.size());
  c.iv = iv;
  c.key_config.key_type = SL_SI91X_TRANSPARENT_KEY;
  c.key_config.key_size = uint32_t(key.size());
  memcpy(c.key_config.key, key.data(), key.size());
  return c;
}

TEST_F(NwpTest, AesMatchesOpenSsl) {
  // 64 bytes are four whole AES blocks, so OpenSSL can run without padding and give output of the
  // same length.
  Bytes msg(64);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
  Bytes iv(16, 0x5C);
  write_file(dir_ + "/msg", msg);
  struct Row {
    const char* label;
    sl_si91x_aes_mode_t mode;
    size_t key_size;
    const char* cipher;
  } rows[] = {
      {"ECB 128", SL_SI91X_AES_ECB, 16, "aes-128-ecb"}, {"CBC 192", SL_SI91X_AES_CBC, 24, "aes-192-cbc"},
      {"CBC 256", SL_SI91X_AES_CBC, 32, "aes-256-cbc"}, {"CTR 128", SL_SI91X_AES_CTR, 16, "aes-128-ctr"},
      {"CTR 256", SL_SI91X_AES_CTR, 32, "aes-256-ctr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Bytes key(row.key_size);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
    auto c = aes_config(row.mode, key, msg, row.mode == SL_SI91X_AES_ECB ? nullptr : iv.data());
    // Four marker bytes after the message reveal a write beyond its length.
    Bytes out(msg.size() + 4, 0xEE);
    ASSERT_EQ(sl_si91x_aes(&c, out.data()), SL_STATUS_OK);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "nothing past the message";
    out.resize(msg.size());
    // The reference result: the same key, IV and message through the openssl tool, turned into one
    // line of hexadecimal so that the two strings compare directly.
    std::string openssl = run(std::string("openssl enc -") + row.cipher + " -nopad -K " + hex(key) +
                              (row.mode == SL_SI91X_AES_ECB ? "" : " -iv " + hex(iv)) + " -in " + dir_ + "/msg | xxd -p | tr -d '\\n'");
    EXPECT_EQ(hex(out), openssl);
    // Reuses the config for the way back, changing the input and the direction. The pointer is
    // taken after the resize above, so it refers to the trimmed ciphertext.
    c.msg = out.data();
    c.encrypt_decrypt = SL_SI91X_AES_DECRYPT;
    Bytes back(msg.size());
    ASSERT_EQ(sl_si91x_aes(&c, back.data()), SL_STATUS_OK);
    EXPECT_EQ(back, msg) << "decrypts";
  }
}

TEST_F(NwpTest, AesRefusesWrongLengthsModesAndMissingIvs) {
  Bytes key(16, 1), msg(1408, 2), iv(16, 3);
  Bytes out(1408);
  // Starts from a valid 32-byte CBC request and lets the row spoil one thing, so that a refusal
  // can be traced to that change.
  auto with = [&](auto change) {
    auto c = aes_config(SL_SI91X_AES_CBC, key, Bytes(msg.begin(), msg.begin() + 32), iv.data());
    // The config still points into the temporary vector from the line above, which is gone by now.
    // The full message replaces it and is long enough for the lengths the rows ask for.
    c.msg = msg.data();
    change(c);
    return sl_si91x_aes(&c, out.data());
  };
  struct Row {
    const char* label;
    sl_status_t got;
  } rows[] = {
      {"20 bytes", with([](auto& c) { c.msg_length = 20; })},
      {"1408 bytes", with([](auto& c) { c.msg_length = 1408; })},
      {"no bytes", with([](auto& c) { c.msg_length = 0; })},
      {"CBC without IV", with([](auto& c) { c.iv = nullptr; })},
      {"CTR without IV", with([](auto& c) { c.aes_mode = SL_SI91X_AES_CTR; c.iv = nullptr; })},
      {"key of 20 bytes", with([](auto& c) { c.key_config.key_size = 20; })},
      {"unknown mode", with([](auto& c) { c.aes_mode = 9; })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.got, SL_STATUS_INVALID_PARAMETER);
  }
  // 1392 bytes are 87 blocks and pass, while 1408 are 88 and were refused, so the limit is on the
  // size and not just on whole blocks. It also shows that ECB needs no IV.
  EXPECT_EQ(with([](auto& c) { c.aes_mode = SL_SI91X_AES_ECB; c.iv = nullptr; c.msg_length = 1392; }), SL_STATUS_OK);
}

// A P-256 private key and its public key in PEM, from OpenSSL.
struct TestKey {
  Bytes d;
  // Holds the path of the PEM file, not its text, ready for the openssl command line.
  std::string pub_pem;
};
// Makes a new key pair on the named curve and returns its private scalar as exactly size bytes.
// The files k.pem and pub.pem are overwritten by each call in the same directory, so use one key
// before making the next.
TestKey openssl_key(const std::string& dir, const char* curve, size_t size) {
  run("openssl ecparam -name " + std::string(curve) + " -genkey -noout -out " + dir + "/k.pem 2>/dev/null");
  run("openssl ec -in " + dir + "/k.pem -pubout -out " + dir + "/pub.pem 2>/dev/null");
  // The private scalar, from the DER of the key: OpenSSL prints it in hex.
  std::string text = run("openssl ec -in " + dir + "/k.pem -text -noout 2>/dev/null | sed -n '/priv:/,/pub:/p' | grep -v 'priv:\\|pub:' | tr -d ' :\\n'");
  TestKey k;
  // Two digits make one byte. OpenSSL may print the number with a leading zero byte or with fewer
  // bytes than the curve has, so the loops below strip or add zeros at the front: 33 bytes with a
  // leading 00 become 32.
  for (size_t i = 0; i + 1 < text.size(); i += 2) k.d.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  while (k.d.size() > size && k.d[0] == 0) k.d.erase(k.d.begin());
  while (k.d.size() < size) k.d.insert(k.d.begin(), 0);
  k.pub_pem = dir + "/pub.pem";
  return k;
}

// Keeps pointers to the key and the message, so both must be named objects that outlive the
// signing call.
sl_si91x_ecdsa_config_t ecdsa_config(uint32_t curve, uint32_t sha, const Bytes& key, const Bytes& msg) {
  sl_si91x_ecdsa_config_t c{};
  c.operation = SL_SI91X_ECDSA_GENERATE_SIGNATURE;
  c.curve_id = curve;
  c.sha_mode = sha;
  c.msg = msg.data();
  c.msg_length = uint32_t(msg.size());
  c.private_key = key.data();
  c.private_key_length = uint32_t(key.size());
  c.key_type = SL_SI91X_TRANSPARENT_KEY;
  return c;
}

TEST_F(NwpTest, EcdsaSignaturesAreDerAndOpenSslVerifiesThem) {
  Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  // The same bytes are signed by the model and read by openssl from this file.
  write_file(dir_ + "/msg", msg);
  struct Row {
    const char* label;
    const char* curve;
    uint32_t curve_id;
    size_t size;
    uint32_t sha;
    const char* dgst;
  } rows[] = {
      {"P-256 SHA-256", "prime256v1", SL_SI91X_ECC_SECP256R1, 32, SL_SI91X_SHA_256, "-sha256"},
      {"P-256 SHA-384", "prime256v1", SL_SI91X_ECC_SECP256R1, 32, SL_SI91X_SHA_384, "-sha384"},
      {"P-256 SHA-512", "prime256v1", SL_SI91X_ECC_SECP256R1, 32, SL_SI91X_SHA_512, "-sha512"},
      {"P-224 SHA-256", "secp224r1", SL_SI91X_ECC_SECP224R1, 28, SL_SI91X_SHA_256, "-sha256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TestKey key = openssl_key(dir_, row.curve, row.size);
    ASSERT_EQ(key.d.size(), row.size);
    auto c = ecdsa_config(row.curve_id, row.sha, key.d, msg);
    // 72 bytes is the longest DER signature for P-256: 2 for the sequence header and twice 2 + 33,
    // where the 33rd byte is a zero that keeps a number positive.
    Bytes sig(72, 0xEE);
    // Goes in as the buffer's capacity and comes back as the signature's length.
    uint32_t length = uint32_t(sig.size());
    ASSERT_EQ(sl_si91x_ecdsa(&c, sig.data(), &length), SL_STATUS_OK);
    ASSERT_LE(length, 72u);
    EXPECT_EQ(sig[0], 0x30) << "a DER SEQUENCE";
    // Cut to the real length, or the marker bytes would be part of the file to verify.
    sig.resize(length);
    write_file(dir_ + "/sig", sig);
    // Signatures contain a random part, so they cannot be compared with fixed bytes; checking them
    // against the public key works for any valid one.
    EXPECT_EQ(run("openssl dgst " + std::string(row.dgst) + " -verify " + key.pub_pem + " -signature " + dir_ +
                  "/sig " + dir_ + "/msg"),
              "Verified OK\n");
  }
}

TEST_F(NwpTest, EcdsaHonoursTheCapacityAndRefusesBadKeys) {
  TestKey key = openssl_key(dir_, "prime256v1", 32);
  Bytes msg(100, 9);
  auto c = ecdsa_config(SL_SI91X_ECC_SECP256R1, SL_SI91X_SHA_256, key.d, msg);
  Bytes sig(80, 0xEE);
  // Far too small for a P-256 signature, so the call must refuse and leave the buffer alone.
  uint32_t length = 8;
  EXPECT_EQ(sl_si91x_ecdsa(&c, sig.data(), &length), SL_STATUS_WOULD_OVERFLOW);
  EXPECT_EQ(sig, Bytes(80, 0xEE)) << "nothing written";
  // A private key must lie between 1 and the curve order less 1. All zeros is below that range,
  // and 32 bytes of FF are above the order of P-256.
  Bytes zero(32, 0), order_plus(32, 0xFF);
  struct Row {
    const char* label;
    sl_si91x_ecdsa_config_t config;
  } rows[] = {
      {"zero key", ecdsa_config(SL_SI91X_ECC_SECP256R1, SL_SI91X_SHA_256, zero, msg)},
      {"key above the order", ecdsa_config(SL_SI91X_ECC_SECP256R1, SL_SI91X_SHA_256, order_plus, msg)},
      {"key of the wrong length", ecdsa_config(SL_SI91X_ECC_SECP224R1, SL_SI91X_SHA_256, key.d, msg)},
      {"unknown curve", ecdsa_config(99, SL_SI91X_SHA_256, key.d, msg)},
      {"unknown digest", ecdsa_config(SL_SI91X_ECC_SECP256R1, 7, key.d, msg)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Set again for each row because the call may change it, and a small capacity would hide the
    // error under test.
    length = 80;
    EXPECT_EQ(sl_si91x_ecdsa(&row.config, sig.data(), &length), SL_STATUS_INVALID_PARAMETER);
  }
}

// One fixed IV for wrapping and for using the wrapped key. The two must agree, and the repeatable
// result that the tests compare depends on it.
const uint8_t kWrapIv[16] = {'v', 'e', 'l', 'k', 'o', 'r', '-', 'w', 'r', 'a', 'p', '-', 'i', 'v', '-', '1'};

// Wraps a plain key, checks the status against want and returns the whole 996-byte buffer, so that
// callers can also look at the part that should be untouched.
Bytes wrap(const Bytes& key, uint32_t padding = 0, uint32_t* size_out = nullptr, sl_status_t want = SL_STATUS_OK) {
  sl_si91x_wrap_config_t c{};
  c.key_type = SL_SI91X_TRANSPARENT_KEY;
  c.key_size = uint32_t(key.size());
  c.padding = padding;
  c.hmac_sha_mode = padding ? 2 : 0;
  c.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
  memcpy(c.wrap_iv, kWrapIv, 16);
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (!key.empty()) memcpy(c.key_buffer, key.data(), key.size());
  Bytes out(996, 0xEE);
  EXPECT_EQ(sl_si91x_wrap(&c, out.data(), 996), want);
  // The call updates key_size in the config, so this reports the size after padding.
  if (size_out) *size_out = c.key_size;
  return out;
}

TEST_F(NwpTest, AWrappedKeyWorksOnlyOnItsOwnDevice) {
  Bytes key(16);
  for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(i);
  Bytes wrapped = wrap(key);
  // A 16-byte key takes 32 bytes once wrapped, so the markers from byte 32 on must remain.
  EXPECT_EQ(Bytes(wrapped.begin() + 32, wrapped.begin() + 40), Bytes(8, 0xEE)) << "32 bytes, no more";
  wrapped.resize(32);
  EXPECT_NE(Bytes(wrapped.begin(), wrapped.begin() + 16), key) << "the key is not in the clear";
  Bytes again = wrap(key);
  again.resize(32);
  EXPECT_EQ(again, wrapped) << "the same key wraps the same on one device";

  // AES with the wrapped key gives what the plain key gives.
  Bytes msg(32, 0x42);
  auto plain = aes_config(SL_SI91X_AES_ECB, key, msg, nullptr);
  // Copied from the plain request so that just the key differs. key_size stays 16, the length of
  // the key itself, although 32 wrapped bytes are copied in below.
  auto sealed = plain;
  sealed.key_config.key_type = SL_SI91X_WRAPPED_KEY;
  sealed.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
  memcpy(sealed.key_config.wrap_iv, kWrapIv, 16);
  memcpy(sealed.key_config.key, wrapped.data(), 32);
  Bytes a(32), b(32);
  ASSERT_EQ(sl_si91x_aes(&plain, a.data()), SL_STATUS_OK);
  ASSERT_EQ(sl_si91x_aes(&sealed, b.data()), SL_STATUS_OK);
  EXPECT_EQ(a, b);

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/nwp-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another device (state directory) wraps the same key differently, and
  // cannot use this one's wrapped key.
  std::string other = make_dir();
  // There is one model in the process, so this switches it to the other device with a secret of
  // its own.
  power_on(other);
  Bytes wrapped_there = wrap(key);
  wrapped_there.resize(32);
  EXPECT_NE(wrapped_there, wrapped);
  Bytes c(32);
  // Using a foreign wrapped key is not reported as an error. It unwraps to a different key, so the
  // result is simply wrong, and comparing the output is the way to notice it.
  ASSERT_EQ(sl_si91x_aes(&sealed, c.data()), SL_STATUS_OK);
  EXPECT_NE(c, a);
  (void)system(("rm -rf " + other).c_str());
  // The secret is read back from the first directory, so the old wrapped key works again.
  power_on(dir_);
  ASSERT_EQ(sl_si91x_aes(&sealed, c.data()), SL_STATUS_OK);
  EXPECT_EQ(c, a) << "back on its own device after a power cycle";
}

TEST_F(NwpTest, WrapChecksSizesAndAnswersUnavailable) {
  uint32_t size = 0;
  Bytes hmac(100, 7);
  wrap(hmac, 1, &size);
  // 100 bytes round up to 7 blocks of 16, which is 112.
  EXPECT_EQ(size, 112u) << "an HMAC key is padded to whole blocks";
  wrap(Bytes(33, 1), 0, nullptr, SL_STATUS_INVALID_PARAMETER);
  wrap(Bytes(1400, 1), 1, &size, SL_STATUS_WOULD_OVERFLOW);  // 1408 bytes into 996
  wrap(Bytes(), 0, nullptr, SL_STATUS_INVALID_PARAMETER);
  auto f = sim::nwp::faults();
  f.wrap_unavailable = true;
  sim::nwp::set_faults(f);
  Bytes out = wrap(Bytes(16, 1), 0, nullptr, SL_STATUS_SI91X_WRAP_UNAVAILABLE);
  // A refused wrap leaves the output buffer as it was.
  EXPECT_EQ(out, Bytes(996, 0xEE));
}

TEST_F(NwpTest, TheRandomGeneratorIsBusyExactlyNTimesAndWritesExactlyTheLength) {
  // Zero is included to show that the knob at rest causes no busy answer.
  for (unsigned n : {0u, 1u, 5u}) {
    SCOPED_TRACE(n);
    auto f = sim::nwp::faults();
    f.trng_busy = n;
    sim::nwp::set_faults(f);
    // 12 marker bytes for a request of 5, leaving 7 to check. The buffer is passed again on each
    // retry.
    uint32_t words[3] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    unsigned busy = 0;
    sl_status_t s;
    while ((s = sl_si91x_trng_get_random_num(words, 5)) == SL_STATUS_SI91X_TRNG_BUSY) ++busy;
    EXPECT_EQ(s, SL_STATUS_OK);
    EXPECT_EQ(busy, n);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
    EXPECT_EQ(Bytes(bytes + 5, bytes + 12), Bytes(7, 0xEE)) << "nothing past 5 bytes";
  }
  // 1200 bytes, more than the 1025 asked for, so the refusal is about the length and not about
  // this buffer.
  uint32_t big[300];
  EXPECT_EQ(sl_si91x_trng_get_random_num(big, 1025), SL_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sl_si91x_trng_get_random_num(big, 0), SL_STATUS_INVALID_PARAMETER);
  const uint32_t trng_key[4] = {1, 2, 3, 4};
  // The length counts 32-bit words: the four-word key is accepted as 4 and refused as 3.
  EXPECT_EQ(sl_si91x_trng_program_key(trng_key, 3), SL_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sl_si91x_trng_program_key(trng_key, 4), SL_STATUS_OK);
  EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
}

// -------------------------------------------------- information and journal

TEST_F(NwpTest, InformationHasDefaultsAndFollowsTheStateDirectory) {
  sl_wifi_firmware_version_t v{};
  ASSERT_EQ(sl_wifi_get_firmware_version(&v), SL_STATUS_OK);
  EXPECT_EQ(v.chip_id, 1);
  // The default record says 11, which is 0xB.
  EXPECT_EQ(v.rom_id, 0xB);
  EXPECT_EQ(v.major, 2);
  EXPECT_EQ(v.minor, 14);
  EXPECT_EQ(v.build_num, 6);
  uint8_t ble[6];
  ASSERT_EQ(rsi_bt_get_local_device_address(ble), 0);
  // The record's text is c2:56:4b:00:00:02, and the reply is those bytes from last to first.
  EXPECT_EQ(Bytes(ble, ble + 6), (Bytes{0x02, 0x00, 0x00, 0x4b, 0x56, 0xc2})) << "least significant byte first";
  EXPECT_EQ(sl_si91x_mbr()[0x194], 1);

  // A partial record: fields it leaves out take the built-in defaults. Build 300 does not fit a
  // byte, so it also proves the wider field.
  std::string info = "{\"wifi_mac\": \"11:22:33:44:55:66\", \"ble_address\": \"66:55:44:33:22:11\",\n"
                     "\"mbr\": {\"0x151\": 192}, \"firmware_version\": {\"build\": 300}}";
  write_file(dir_ + "/nwp-info.json", Bytes(info.begin(), info.end()));
  // The record is read during configure(), so the new file has no effect until this power-on.
  power_on(dir_);
  sl_mac_address_t mac;
  ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
  EXPECT_EQ(Bytes(mac.octet, mac.octet + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  ASSERT_EQ(rsi_bt_get_local_device_address(ble), 0);
  // The two addresses are mirror images in the record, so the Bluetooth one, being reversed, must
  // give the same bytes as the Wi-Fi one.
  EXPECT_EQ(Bytes(ble, ble + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(sl_si91x_mbr()[0x151], 192);
  ASSERT_EQ(sl_wifi_get_firmware_version(&v), SL_STATUS_OK);
  EXPECT_EQ(v.build_num, 300);

  // The bad field is on the first line and a valid one on the second, so the reported line must
  // belong to the value at fault.
  std::string bad = "{\"wifi_mac\": \"11:22:33\",\n\"mbr\": {}}";
  write_file(dir_ + "/nwp-info.json", Bytes(bad.begin(), bad.end()));
  sim::nwp::Config config;
  config.state_dir = dir_;
  config.air = false;
  std::string error;
  EXPECT_FALSE(sim::nwp::configure(config, &error));
  EXPECT_EQ(error, dir_ + "/nwp-info.json: line 1: wifi_mac: must be six hexadecimal bytes like \"02:00:00:00:00:01\"");
}

TEST_F(NwpTest, UnavailableInformationAndAFailedStartAnswerFailures) {
  auto f = sim::nwp::faults();
  f.info_unavailable = true;
  sim::nwp::set_faults(f);
  sl_wifi_firmware_version_t v{};
  uint8_t ble[6];
  sl_mac_address_t mac;
  EXPECT_NE(sl_wifi_get_firmware_version(&v), SL_STATUS_OK);
  EXPECT_NE(rsi_bt_get_local_device_address(ble), 0);
  EXPECT_NE(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
  // Clears the earlier fault as well, so the failures below come from the failed start by itself.
  f = {};
  f.start_failure = true;
  sim::nwp::set_faults(f);
  sl_wifi_device_configuration_t config{};
  EXPECT_EQ(sl_wifi_init(&config, nullptr, sl_wifi_default_event_handler), SL_STATUS_TIMEOUT);
  // Other tests make these calls successfully without sl_wifi_init, so this answer comes from the
  // start fault and not from a skipped step.
  EXPECT_EQ(sl_wifi_get_firmware_version(&v), SL_STATUS_NOT_INITIALIZED);
  Bytes probe(1);
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 1, probe.data()), SL_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_NOT_INITIALIZED);
}

TEST_F(NwpTest, EveryCallIsJournalledAndAScriptedStatusAnswersExactlyItsCount) {
  // Drops what setting up the test may have recorded, so the indices below start at 0.
  sim::nwp::clear_journal();
  sim::nwp::script_status("sl_si91x_trng_entropy", 0x1234, 2);
  EXPECT_EQ(sl_si91x_trng_entropy(), 0x1234u);
  EXPECT_EQ(sl_si91x_trng_entropy(), 0x1234u);
  EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
  Bytes probe(1);
  // Without a count the script answers once.
  sim::nwp::script_status("sl_si91x_command_to_read_common_flash", SL_STATUS_SI91X_FLASH_ERROR);
  EXPECT_EQ(sl_si91x_command_to_read_common_flash(0, 1, probe.data()), SL_STATUS_SI91X_FLASH_ERROR);
  auto j = sim::nwp::journal();
  // Three entropy calls and one read. Scripted answers are journalled too, with the status the
  // caller saw.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].call, "sl_si91x_trng_entropy");
  EXPECT_EQ(j[0].status, 0x1234u);
  EXPECT_EQ(j[2].status, SL_STATUS_OK);
  EXPECT_EQ(j[3].call, "sl_si91x_command_to_read_common_flash");
  EXPECT_EQ(j[3].status, SL_STATUS_SI91X_FLASH_ERROR);
}

}  // namespace

TEST_F(NwpTest, ASeededRandomGeneratorRepeatsItsRun) {
  // Configures the same device again before each draw, since seeding happens there. power_on
  // cannot be used because it has no way to pass a seed.
  auto draw = [&](std::optional<uint64_t> seed) {
    sim::nwp::Config config;
    config.state_dir = dir_;
    config.air = false;
    config.random_seed = seed;
    std::string error;
    EXPECT_TRUE(sim::nwp::configure(config, &error)) << error;
    uint32_t words[4] = {};
    EXPECT_EQ(sl_si91x_trng_get_random_num(words, sizeof words), SL_STATUS_OK);
    return Bytes(reinterpret_cast<uint8_t*>(words), reinterpret_cast<uint8_t*>(words) + sizeof words);
  };
  // Equal seeds must give equal bytes although the model was reconfigured in between.
  EXPECT_EQ(draw(42), draw(42));
  EXPECT_NE(draw(42), draw(43));
  // Each draw is 16 bytes, so two unseeded ones matching by chance is out of the question in
  // practice.
  EXPECT_NE(draw(std::nullopt), draw(std::nullopt)) << "unseeded: from the host";
}
