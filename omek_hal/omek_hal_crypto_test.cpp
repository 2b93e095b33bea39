// The crypto engine against peers nobody here wrote: AES against the
// known-answer vectors of NIST SP 800-38A, ECDSA signatures and certificate
// requests verified by OpenSSL, with plain, wrapped and stored keys; key
// sizes, the busy random generator, wrapping limits, every refusal.
#include "omek_hal_crypto.h"

#include <cstring>

#include "crypto_fixture.h"
#include "memmgr.h"
#include "nwp_sim.h"
#include "omek_hal_crypto_storage.h"
#include "sl_nwp.h"
#include "soc_hwrng.h"

using velkor::testing::Bytes;
using velkor::testing::CryptoTest;
using velkor::testing::from_hex;
using velkor::testing::shell;
using velkor::testing::to_hex;
using velkor::testing::write_file;

namespace {

using CryptoEngineTest = CryptoTest;

// Hands the caller a key it must free with omek_hal_crypto_key_free. The check is an EXPECT
// because the ASSERT macros return nothing and so do not compile in a function that returns a
// value. After a failed init the test goes on with whatever pointer the call left, null at first.
OmekHalCryptoKey* raw_key(OmekHalCryptoKeyType type, const Bytes& data) {
  OmekHalCryptoKey* key = nullptr;
  EXPECT_EQ(omek_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), OmekHalCryptoStatusOk);
  return key;
}

// Copies the key's bytes out, so the result outlives the key and two keys compare by content
// instead of by address.
Bytes bytes_of(const OmekHalCryptoKey* key) { return Bytes(key->data, key->data + key->length); }

// The SubjectPublicKeyInfo DER of a P-256 point: the fixed prefix of
// id-ecPublicKey with prime256v1, then the BIT STRING of the 65-byte point.
// For P-224 (secp224r1) the prefix names that curve.
Bytes p256_spki(const OmekHalCryptoKey* pub) {
  // The DER lengths in each prefix are constants, so the point must be 57 or 65 bytes for the
  // result to parse. For P-256, 0x59 is 89: 21 bytes of algorithm identifier plus 68 of BIT
  // STRING, 91 with the outer header. For P-224, 0x4e is 78, or 80 in all. Any type other than the
  // P-224 public key gets the P-256 prefix.
  Bytes der = from_hex(pub->type == OmekHalCryptoKeyTypeEcdsaPub224
                           ? "304e301006072a8648ce3d020106052b81040021033a00"
                           : "3059301306072a8648ce3d020106082a8648ce3d030107034200");
  der.insert(der.end(), pub->data, pub->data + pub->length);
  return der;
}

// OpenSSL's verdict on `signature` over `message` with the P-256 public key.
std::string openssl_verify(const std::string& dir, const OmekHalCryptoKey* pub, const Bytes& message,
                           const Bytes& signature, const char* digest = "sha256") {
  Bytes spki = p256_spki(pub);
  // The three file names are fixed, so each call overwrites the files of the call before it in the
  // same directory. Two verifications must not run at once on one directory.
  write_file(dir + "/pub.der", spki.data(), spki.size());
  write_file(dir + "/msg", message.data(), message.size());
  write_file(dir + "/sig", signature.data(), signature.size());
  // OpenSSL hashes the message file itself, so the digest named here has to be the hash of the
  // mode that made the signature. A mismatch shows up as a verification failure, not as a usage
  // error.
  return shell("openssl dgst -" + std::string(digest) + " -keyform DER -verify " + dir + "/pub.der -signature " + dir +
               "/sig " + dir + "/msg")
      .output;
}

// Runs one whole init, sign, deinit cycle and returns the DER signature. A key the engine refuses
// at init gives an empty result and a recorded failure, so the caller's test carries on.
Bytes sign(const OmekHalCryptoKey* key, const Bytes& message, OmekHalCryptoEcdsaMode mode = OmekHalCryptoEcdsaModeSha256) {
  OmekHalCryptoEcdsaSign* handle = nullptr;
  EXPECT_EQ(omek_hal_crypto_ecdsa_sign_init(&handle, mode, key), OmekHalCryptoStatusOk);
  if (!handle) return {};
  // A DER signature of P-256 takes at most 72 bytes: a 2-byte header and two integers of 2 + 33
  // bytes, the 33rd being a zero in front of a set top bit. The rest of the 80 is slack.
  uint8_t signature[80];
  // The length goes in as the room in the buffer and comes back as the size of the signature, so
  // it must be set before the call.
  size_t length = sizeof signature;
  EXPECT_EQ(omek_hal_crypto_ecdsa_sign(handle, message.data(), message.size(), signature, &length),
            OmekHalCryptoStatusOk);
  omek_hal_crypto_ecdsa_sign_deinit(handle);
  return Bytes(signature, signature + length);
}

// Encrypts the whole input in one call on a fresh handle. An empty iv becomes a null pointer,
// which is how the ECB rows say that they have none.
Bytes aes(const OmekHalCryptoKey* key, OmekHalCryptoAesMode mode, const Bytes& iv, const Bytes& input) {
  OmekHalCryptoAes* handle = nullptr;
  EXPECT_EQ(omek_hal_crypto_aes_init(&handle, mode, key), OmekHalCryptoStatusOk);
  if (!handle) return {};
  // The output is as long as the input: the engine adds no padding, so the input has to be whole
  // 16-byte blocks.
  Bytes out(input.size());
  EXPECT_EQ(omek_hal_crypto_aes_encrypt(handle, iv.empty() ? nullptr : iv.data(), input.data(), input.size(),
                                        out.data()),
            OmekHalCryptoStatusOk);
  omek_hal_crypto_aes_deinit(handle);
  return out;
}

// A fixed P-256 private key (any value below the group order works).
const Bytes kP256 = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

}  // namespace

// Walks the edges of the length rules. AES and ECDSA keys need their exact size, so 15 and 17
// bytes fail where 16 passes, while HMAC keys take 1 to 996 bytes. The request type accepts even
// an empty body.
TEST_F(CryptoEngineTest, RawKeysHaveTheirTypesLength) {
  struct Row {
    OmekHalCryptoKeyType type;
    size_t length;
    OmekHalCryptoStatus status;
  } rows[] = {
      {OmekHalCryptoKeyTypeAes128, 15, OmekHalCryptoStatusInvalidParameter},
      {OmekHalCryptoKeyTypeAes128, 16, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeAes128, 17, OmekHalCryptoStatusInvalidParameter},
      {OmekHalCryptoKeyTypeAes192, 24, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeAes256, 16, OmekHalCryptoStatusInvalidParameter},
      {OmekHalCryptoKeyTypeHmacSha256, 1, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeHmacSha256, 996, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeHmacSha256, 997, OmekHalCryptoStatusInvalidParameter},
      {OmekHalCryptoKeyTypeEcdsaPriv224, 28, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeEcdsaPriv256, 28, OmekHalCryptoStatusInvalidParameter},
      {OmekHalCryptoKeyTypeEcdsaPub224, 57, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeEcdsaPub256, 64, OmekHalCryptoStatusInvalidParameter},
      {OmekHalCryptoKeyTypeCsrDerEcdsa256, 0, OmekHalCryptoStatusOk},
      {OmekHalCryptoKeyTypeMatterDeviceInfo, 996, OmekHalCryptoStatusOk},
  };
  run([&] {
    // Read before the first key exists and compared after the last one is freed, so a key leaked
    // on either the accepted or the refused path shows. The vector below is alive at the second
    // reading, so the comparison relies on its memory staying out of this figure.
    size_t heap = memmgr_get_free_heap();
    // Longer than the largest row, 997 bytes, so a refusal comes from the length rule and the
    // source is never read past its end.
    Bytes data(1000, 0x5A);
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.type << " with " << row.length << " bytes");
      // Starts as null in each round, which lets the check below prove that a refused call hands
      // out no key.
      OmekHalCryptoKey* key = nullptr;
      // A failed ASSERT leaves just this lambda, not the test body around it. It is needed here
      // because the lines below dereference the key.
      ASSERT_EQ(omek_hal_crypto_key_init_raw(&key, row.type, data.data(), row.length), row.status);
      if (row.status != OmekHalCryptoStatusOk) {
        EXPECT_EQ(key, nullptr);
        continue;
      }
      EXPECT_EQ(key->type, row.type);
      EXPECT_EQ(key->flags, OmekHalCryptoKeyFlagNone);
      EXPECT_EQ(key->length, row.length);
      EXPECT_EQ(Bytes(key->data, key->data + row.length), Bytes(data.begin(), data.begin() + row.length));
      omek_hal_crypto_key_free(key);
    }
    EXPECT_EQ(memmgr_get_free_heap(), heap);
  });
}

// Makes two keys of each type that can be generated and compares them, then asks for three types
// that are not made of plain random bytes and expects a refusal without a key.
TEST_F(CryptoEngineTest, RandomKeysGetTheirLengthAndOnlyKeyTypesAreGenerated) {
  const struct {
    OmekHalCryptoKeyType type;
    uint16_t length;
  } rows[] = {{OmekHalCryptoKeyTypeAes128, 16}, {OmekHalCryptoKeyTypeAes192, 24}, {OmekHalCryptoKeyTypeAes256, 32},
              {OmekHalCryptoKeyTypeHmacSha1, 20}, {OmekHalCryptoKeyTypeHmacSha256, 32},
              {OmekHalCryptoKeyTypeHmacSha384, 48}, {OmekHalCryptoKeyTypeHmacSha512, 64},
              {OmekHalCryptoKeyTypeEcdsaPriv224, 28}, {OmekHalCryptoKeyTypeEcdsaPriv256, 32}};
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.type);
      OmekHalCryptoKey* a = nullptr;
      OmekHalCryptoKey* b = nullptr;
      ASSERT_EQ(omek_hal_crypto_gen_random_key(&a, row.type), OmekHalCryptoStatusOk);
      ASSERT_EQ(omek_hal_crypto_gen_random_key(&b, row.type), OmekHalCryptoStatusOk);
      secret(a->data, a->length);
      secret(b->data, b->length);
      EXPECT_EQ(a->length, row.length);
      // Even the shortest keys have 16 bytes, so two equal ones by chance are out of the question
      // and equality means the generator repeats itself.
      EXPECT_NE(bytes_of(a), bytes_of(b)) << "two keys differ";
      // Index row.length is the first byte behind the key, for AES-128 data[16]. A generator that
      // fetched a fixed larger amount for every type would leave random bytes there.
      EXPECT_EQ(a->data[row.length], 0) << "nothing past the length";
      omek_hal_crypto_key_free(a);
      omek_hal_crypto_key_free(b);
    }
    // A public key has to be derived from a private one, a request has to be built and signed, and
    // the setup type is a document, so random bytes would be meaningless in all three.
    for (auto type : {OmekHalCryptoKeyTypeEcdsaPub256, OmekHalCryptoKeyTypeCsrDerEcdsa256,
                      OmekHalCryptoKeyTypeMatterSetup}) {
      OmekHalCryptoKey* key = nullptr;
      EXPECT_EQ(omek_hal_crypto_gen_random_key(&key, type), OmekHalCryptoStatusInvalidParameter);
      EXPECT_EQ(key, nullptr);
    }
  });
}

// The busy count is the number of reads that report busy before one succeeds. With 9 the tenth
// read delivers, so the status is Ok after 10 reads. With 10 every permitted read is used up, and
// the journal must show 10 and not 11.
TEST_F(CryptoEngineTest, TheRandomGeneratorIsRetriedWhileBusyTenCallsInAll) {
  struct Row {
    const char* label;
    unsigned busy;
    OmekHalCryptoStatus status;
    unsigned reads;  // calls of the generator's read
  } rows[] = {{"ready at once", 0, OmekHalCryptoStatusOk, 1},
              {"busy three times", 3, OmekHalCryptoStatusOk, 4},
              {"busy nine times", 9, OmekHalCryptoStatusOk, 10},
              {"busy ten times", 10, OmekHalCryptoStatusDriverError, 10}};
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      sim::nwp::Faults faults;
      faults.trng_busy = row.busy;
      sim::nwp::set_faults(faults);
      // The journal collects calls across rows, so without this the second row would count 1 + 4
      // reads instead of 4.
      sim::nwp::clear_journal();
      // One byte more than is asked for: the last one holds a marker that a write past 32 bytes
      // would destroy.
      uint8_t buf[33] = {};
      buf[32] = 0xA5;
      EXPECT_EQ(omek_hal_crypto_gen_random_buf(buf, 32), row.status);
      EXPECT_EQ(buf[32], 0xA5) << "nothing written past the buffer";
      unsigned reads = 0;
      // The comparison yields 0 or 1, so the sum counts just the reads. The other calls the
      // generator makes, such as the entropy check, are in the journal too and must not count.
      for (const auto& e : sim::nwp::journal()) reads += e.call == "sl_si91x_trng_get_random_num";
      EXPECT_EQ(reads, row.reads);
    }
    // Takes the busy fault of the last row away, so the failures below come from the scripted
    // steps and not from a generator that is still busy.
    sim::nwp::set_faults({});
    sim::nwp::script_status("sl_si91x_trng_entropy", SL_STATUS_FAIL);
    uint8_t buf[4];
    EXPECT_EQ(omek_hal_crypto_gen_random_buf(buf, 4), OmekHalCryptoStatusDriverError);
    sim::nwp::script_status("sl_si91x_trng_program_key", SL_STATUS_TIMEOUT);
    EXPECT_EQ(omek_hal_crypto_gen_random_buf(buf, 4), OmekHalCryptoStatusDriverError);
    // Scripted anew for the key generator, which draws on the same entropy step. The failure has
    // to reach its caller as the same status, with no half-made key handed out.
    sim::nwp::script_status("sl_si91x_trng_entropy", SL_STATUS_FAIL);
    OmekHalCryptoKey* key = nullptr;
    EXPECT_EQ(omek_hal_crypto_gen_random_key(&key, OmekHalCryptoKeyTypeAes128), OmekHalCryptoStatusDriverError);
    EXPECT_EQ(key, nullptr);
  });
  // All three stages report the same DriverError to the caller, so the log line is what tells them
  // apart. The log is searched after the run has ended.
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to get random numbers: 0x00000b62\r\n\r\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to check TRNG entropy: 0x00000001\r\n\r\n"), std::string::npos);
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to program TRNG key: 0x00000007\r\n\r\n"), std::string::npos);
}

// Encrypts the same 64 bytes under each row's key twice, first with the plain key and then with
// its wrapped form. Both must give the published ciphertext, which shows that the engine is right
// and also that wrapping loses nothing of the key.
TEST_F(CryptoEngineTest, AesMatchesTheNistKnownAnswersWithPlainAndWrappedKeys) {
  // NIST SP 800-38A, appendix F: the four-block plaintext of every example.
  const Bytes plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes k128 = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes k192 = from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  const Bytes k256 = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes cbc_iv = from_hex("000102030405060708090a0b0c0d0e0f");
  // In CTR mode this is the first counter block and goes in through the iv argument. It ends in
  // feff, so the second block counts on to ff00 and the four-block answer also covers a carry out
  // of the last byte.
  const Bytes ctr_block = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Row holds references. The empty IVs of the ECB rows are temporaries that live as long as the
  // array because the array is initialized as an aggregate with braces. A constructor in Row would
  // end that and leave dangling references.
  struct Row {
    const char* label;  // the example's name in the appendix
    OmekHalCryptoKeyType type;
    const Bytes& key;
    OmekHalCryptoAesMode mode;
    const Bytes& iv;
    const char* cipher;
  } rows[] = {
      {"F.1.1 ECB-AES128", OmekHalCryptoKeyTypeAes128, k128, OmekHalCryptoAesModeECB, Bytes{},
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {"F.1.3 ECB-AES192", OmekHalCryptoKeyTypeAes192, k192, OmekHalCryptoAesModeECB, Bytes{},
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
      {"F.1.5 ECB-AES256", OmekHalCryptoKeyTypeAes256, k256, OmekHalCryptoAesModeECB, Bytes{},
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {"F.2.1 CBC-AES128", OmekHalCryptoKeyTypeAes128, k128, OmekHalCryptoAesModeCBC, cbc_iv,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"F.2.5 CBC-AES256", OmekHalCryptoKeyTypeAes256, k256, OmekHalCryptoAesModeCBC, cbc_iv,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {"F.5.1 CTR-AES128", OmekHalCryptoKeyTypeAes128, k128, OmekHalCryptoAesModeCTR, ctr_block,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"F.5.5 CTR-AES256", OmekHalCryptoKeyTypeAes256, k256, OmekHalCryptoAesModeCTR, ctr_block,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  run([&] {
    size_t heap = memmgr_get_free_heap();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      secret(row.key.data(), row.key.size());
      OmekHalCryptoKey* key = raw_key(row.type, row.key);
      // The vector returned by the helper lives to the end of this expression, long enough for
      // to_hex to read its bytes. Keeping just its data pointer for a later line would not work.
      EXPECT_EQ(to_hex(aes(key, row.mode, row.iv, plain).data(), plain.size()), row.cipher);
      OmekHalCryptoKey* wrapped = nullptr;
      ASSERT_EQ(omek_hal_crypto_wrap_key(key, &wrapped), OmekHalCryptoStatusOk);
      // The wrapped form is 32 bytes for every key size here, so its length no longer tells a
      // 16-byte key from a 32-byte one. The key's type has to carry that.
      EXPECT_EQ(wrapped->length, 32);
      EXPECT_TRUE(omek_hal_crypto_key_is_wrapped(wrapped));
      EXPECT_EQ(to_hex(aes(wrapped, row.mode, row.iv, plain).data(), plain.size()), row.cipher)
          << "the wrapped key encrypts as the plain one";
      omek_hal_crypto_key_free(wrapped);
      omek_hal_crypto_key_free(key);
    }
    EXPECT_EQ(memmgr_get_free_heap(), heap) << "handles and wrap configurations went back to the heap";
  });
}

// Every row opens a handle successfully, since lengths and IVs are judged at encryption and just
// the key's type is refused at init. A refused call must leave the whole output as it was.
TEST_F(CryptoEngineTest, AesRefusesWrongLengthsMissingIvsAndOtherKeys) {
  run([&] {
    OmekHalCryptoKey* key = raw_key(OmekHalCryptoKeyTypeAes128, Bytes(16, 1));
    // The output has 16 bytes more than the longest input, so one block too many lands on marker
    // bytes that the loop below inspects.
    Bytes input(1408, 0), output(1408 + 16, 0xEE);
    struct Row {
      // The size limit is pinned from both sides with whole blocks: 1392 bytes, 87 blocks, pass
      // and 1408 bytes, 88 blocks, do not. The refusal of 1408 is therefore about size, and that
      // of 20 about the block boundary.
      const char* label;
      OmekHalCryptoAesMode mode;
      bool iv;
      size_t length;
      OmekHalCryptoStatus status;
    } rows[] = {
        {"20 bytes", OmekHalCryptoAesModeECB, false, 20, OmekHalCryptoStatusInvalidParameter},
        {"1408 bytes", OmekHalCryptoAesModeECB, false, 1408, OmekHalCryptoStatusInvalidParameter},
        {"nothing", OmekHalCryptoAesModeECB, false, 0, OmekHalCryptoStatusInvalidParameter},
        {"CBC without an IV", OmekHalCryptoAesModeCBC, false, 16, OmekHalCryptoStatusInvalidParameter},
        {"CTR without an IV", OmekHalCryptoAesModeCTR, false, 16, OmekHalCryptoStatusInvalidParameter},
        {"ECB without an IV", OmekHalCryptoAesModeECB, false, 16, OmekHalCryptoStatusOk},
        {"1400 bytes of CBC", OmekHalCryptoAesModeCBC, true, 1392, OmekHalCryptoStatusOk},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      OmekHalCryptoAes* handle = nullptr;
      ASSERT_EQ(omek_hal_crypto_aes_init(&handle, row.mode, key), OmekHalCryptoStatusOk);
      // Refilled for each row, because a successful row overwrites the markers with ciphertext.
      std::fill(output.begin(), output.end(), 0xEE);
      uint8_t iv[16] = {};
      EXPECT_EQ(omek_hal_crypto_aes_encrypt(handle, row.iv ? iv : nullptr, input.data(), row.length, output.data()),
                row.status);
      // A refused row counts as zero bytes written, so the loop then checks the buffer from its
      // very first byte.
      size_t written = row.status == OmekHalCryptoStatusOk ? row.length : 0;
      for (size_t i = written; i < output.size(); ++i) ASSERT_EQ(output[i], 0xEE) << "written past the output at " << i;
      omek_hal_crypto_aes_deinit(handle);
    }
    // Sixteen bytes long, a valid AES-128 size, so the refusal can only come from the type.
    OmekHalCryptoKey* hmac = raw_key(OmekHalCryptoKeyTypeHmacSha256, Bytes(16, 1));
    OmekHalCryptoAes* handle = nullptr;
    EXPECT_EQ(omek_hal_crypto_aes_init(&handle, OmekHalCryptoAesModeECB, hmac), OmekHalCryptoStatusInvalidParameter);
    EXPECT_EQ(handle, nullptr);
    // The scripted failure stands for the driver's AES call. Init still succeeds with it in place,
    // and the error appears at encryption as DriverError.
    sim::nwp::script_status("sl_si91x_aes", SL_STATUS_FAIL);
    ASSERT_EQ(omek_hal_crypto_aes_init(&handle, OmekHalCryptoAesModeECB, key), OmekHalCryptoStatusOk);
    EXPECT_EQ(omek_hal_crypto_aes_encrypt(handle, nullptr, input.data(), 16, output.data()),
              OmekHalCryptoStatusDriverError);
    omek_hal_crypto_aes_deinit(handle);
    omek_hal_crypto_key_free(hmac);
    omek_hal_crypto_key_free(key);
  });
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mAES encryption failed, Error Code : 0x00000001\r\n"), std::string::npos);
}

// Covers three outcomes of wrapping: the fixed 32 bytes for an AES key, a length rounded up to 16
// for HMAC keys, and the refusals, each of which must leave the output pointer null.
TEST_F(CryptoEngineTest, WrappingGivesThirtyTwoBytesOrPaddedHmacAndRefusesWhatCannotFit) {
  run([&] {
    OmekHalCryptoKey* aes128 = raw_key(OmekHalCryptoKeyTypeAes128, Bytes(16, 7));
    OmekHalCryptoKey* wrapped = nullptr;
    ASSERT_EQ(omek_hal_crypto_wrap_key(aes128, &wrapped), OmekHalCryptoStatusOk);
    EXPECT_EQ(wrapped->length, 32);
    EXPECT_EQ(wrapped->type, OmekHalCryptoKeyTypeAes128);
    EXPECT_EQ(wrapped->flags, OmekHalCryptoKeyFlagWrap);
    // Searches at every offset, so a result that was just the key with padding around it would be
    // caught wherever the key sat.
    EXPECT_EQ(memmem(wrapped->data, 32, aes128->data, 16), nullptr) << "the plain key does not show";
    // The wrap flag set by the first call is what marks the key as done. Its type is still
    // AES-128, so type alone would let it be wrapped a second time.
    OmekHalCryptoKey* twice = nullptr;
    EXPECT_EQ(omek_hal_crypto_wrap_key(wrapped, &twice), OmekHalCryptoStatusInvalidParameter);
    EXPECT_EQ(twice, nullptr);
    // HMAC lengths round up to the next multiple of 16: 20 gives 32, 100 gives 112, and 992 stays
    // 992. For 993 the result would be 1008, above the 996 bytes a key holds. So 993 to 996 are
    // valid as plain keys but cannot be wrapped.
    struct Row {
      size_t length;
      OmekHalCryptoStatus status;
      uint16_t wrapped;
    } hmac_rows[] = {{20, OmekHalCryptoStatusOk, 32},
                     {100, OmekHalCryptoStatusOk, 112},
                     {992, OmekHalCryptoStatusOk, 992},
                     {993, OmekHalCryptoStatusInvalidParameter, 0},  // 1008 bytes would not fit a key
                     {996, OmekHalCryptoStatusInvalidParameter, 0}};
    for (const auto& row : hmac_rows) {
      SCOPED_TRACE(row.length);
      OmekHalCryptoKey* hmac = raw_key(OmekHalCryptoKeyTypeHmacSha512, Bytes(row.length, 3));
      OmekHalCryptoKey* out = nullptr;
      EXPECT_EQ(omek_hal_crypto_wrap_key(hmac, &out), row.status);
      // A refused row leaves this null, so its expected wrapped length of 0 is never compared.
      if (out) {
        EXPECT_EQ(out->length, row.wrapped);
        omek_hal_crypto_key_free(out);
      }
      omek_hal_crypto_key_free(hmac);
    }
    sim::nwp::Faults faults;
    faults.wrap_unavailable = true;
    sim::nwp::set_faults(faults);
    OmekHalCryptoKey* out = nullptr;
    EXPECT_EQ(omek_hal_crypto_wrap_key(aes128, &out), OmekHalCryptoStatusUnavailable);
    // Must be cleared before the next wrap, which would otherwise report Unavailable and hide the
    // length error it is meant to show.
    sim::nwp::set_faults({});
    // Forty bytes in a type that is not HMAC, so no padding rule applies. The engine passes it on,
    // and the refusal arrives as DriverError instead of InvalidParameter.
    OmekHalCryptoKey* doc = raw_key(OmekHalCryptoKeyTypeMatterSetup, Bytes(40, 1));
    EXPECT_EQ(omek_hal_crypto_wrap_key(doc, &out), OmekHalCryptoStatusDriverError) << "the NWP wraps at most 32 bytes";
    EXPECT_EQ(out, nullptr);
    omek_hal_crypto_key_free(doc);
    omek_hal_crypto_key_free(wrapped);
    omek_hal_crypto_key_free(aes128);
  });
  EXPECT_EQ(log_.find("0x0001CCA1"), std::string::npos) << "no wrapping key is not an error line";
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to wrap key: 0x00000021\r\n"), std::string::npos) << log_;
}

// Stores one private key twice, plain under id 1 and wrapped under id 2, then frees both
// originals. The later signatures therefore rest on what storage gives back, and one public key
// verifies them all.
TEST_F(CryptoEngineTest, OpensslVerifiesSignaturesOfStoredPlainAndWrappedKeysWithTheDerivedPublicKey) {
  run([&] {
    secret(kP256.data(), kP256.size());
    OmekHalCryptoKey* plain = raw_key(OmekHalCryptoKeyTypeEcdsaPriv256, kP256);
    OmekHalCryptoKey* wrapped = nullptr;
    ASSERT_EQ(omek_hal_crypto_wrap_key(plain, &wrapped), OmekHalCryptoStatusOk);
    ASSERT_EQ(omek_hal_crypto_storage_write_ex(plain, OmekHalCryptoPartitionMain, 1, nullptr), OmekHalCryptoStatusOk);
    ASSERT_EQ(omek_hal_crypto_storage_write_ex(wrapped, OmekHalCryptoPartitionMain, 2, nullptr), OmekHalCryptoStatusOk);
    OmekHalCryptoKey* pub = nullptr;
    // Derived while the plain key is still at hand, because the wrapped form is refused for this a
    // few lines below. The 65 bytes are the marker 0x04 of an uncompressed point and two
    // coordinates of 32 bytes.
    ASSERT_EQ(omek_hal_crypto_gen_asymmetric_pub_key(plain, &pub), OmekHalCryptoStatusOk);
    EXPECT_EQ(pub->type, OmekHalCryptoKeyTypeEcdsaPub256);
    ASSERT_EQ(pub->length, 65);
    EXPECT_EQ(pub->data[0], 0x04);
    OmekHalCryptoKey* none = nullptr;
    EXPECT_EQ(omek_hal_crypto_gen_asymmetric_pub_key(wrapped, &none), OmekHalCryptoStatusInvalidParameter);
    omek_hal_crypto_key_free(wrapped);
    omek_hal_crypto_key_free(plain);

    const Bytes message(300, 'v');
    for (uint32_t id : {1u, 2u}) {
      SCOPED_TRACE(id == 1 ? "stored plain key" : "stored wrapped key");
      OmekHalCryptoKey* stored = nullptr;
      ASSERT_EQ(omek_hal_crypto_storage_read(&stored, OmekHalCryptoPartitionMain, OmekHalCryptoKeyTypeEcdsaPriv256, id),
                OmekHalCryptoStatusOk);
      // Storage has to keep the wrap flag with the bytes. If it were lost, the wrapped bytes would
      // be taken for a plain private key.
      EXPECT_EQ(omek_hal_crypto_key_is_wrapped(stored), id == 2);
      Bytes sig = sign(stored, message);
      ASSERT_LE(sig.size(), 72u);
      EXPECT_EQ(openssl_verify(dir_, pub, message, sig), "Verified OK\n");
      // One flipped bit must turn the verdict round. Without this, a verifier command that
      // accepted everything would go unnoticed.
      Bytes tampered = message;
      tampered[7] ^= 1;
      EXPECT_EQ(openssl_verify(dir_, pub, tampered, sig), "Verification failure\n") << "the check can fail";
      // A SHA-384 digest is longer than the 256-bit group order, so ECDSA uses its leftmost 256
      // bits. Both sides must cut it the same way for this to verify.
      Bytes sig384 = sign(stored, message, OmekHalCryptoEcdsaModeSha384);
      EXPECT_EQ(openssl_verify(dir_, pub, message, sig384, "sha384"), "Verified OK\n");
      omek_hal_crypto_key_free(stored);
    }
    omek_hal_crypto_key_free(pub);
  });
}

// Uses fresh random keys, so the public key derivation and the signature are tried on new values
// in each run. The digest column must name the same hash as the mode next to it.
TEST_F(CryptoEngineTest, OpensslVerifiesSignaturesOfRandomP224AndP256KeysInEveryHashMode) {
  const struct {
    OmekHalCryptoKeyType type;
    OmekHalCryptoEcdsaMode mode;
    const char* digest;
  } rows[] = {{OmekHalCryptoKeyTypeEcdsaPriv224, OmekHalCryptoEcdsaModeSha256, "sha256"},
              {OmekHalCryptoKeyTypeEcdsaPriv224, OmekHalCryptoEcdsaModeSha512, "sha512"},
              {OmekHalCryptoKeyTypeEcdsaPriv256, OmekHalCryptoEcdsaModeSha512, "sha512"}};
  run([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.digest);
      OmekHalCryptoKey* key = nullptr;
      ASSERT_EQ(omek_hal_crypto_gen_random_key(&key, row.type), OmekHalCryptoStatusOk);
      secret(key->data, key->length);
      OmekHalCryptoKey* pub = nullptr;
      ASSERT_EQ(omek_hal_crypto_gen_asymmetric_pub_key(key, &pub), OmekHalCryptoStatusOk);
      // An uncompressed point is one marker byte and two coordinates: 1 + 28 + 28 is 57 for P-224
      // and 1 + 32 + 32 is 65 for P-256.
      EXPECT_EQ(pub->length, row.type == OmekHalCryptoKeyTypeEcdsaPriv224 ? 57 : 65);
      const Bytes message(1000, 'q');
      EXPECT_EQ(openssl_verify(dir_, pub, message, sign(key, message, row.mode), row.digest), "Verified OK\n");
      omek_hal_crypto_key_free(pub);
      omek_hal_crypto_key_free(key);
    }
  });
}

// Shows that a signature too long for the caller's buffer is refused as a whole: no bytes are
// written, not even the part that would fit, and the length stays as passed in.
TEST_F(CryptoEngineTest, SigningRefusesOtherKeysAndASignatureLongerThanTheBuffer) {
  run([&] {
    OmekHalCryptoKey* key = raw_key(OmekHalCryptoKeyTypeEcdsaPriv256, kP256);
    OmekHalCryptoKey* aes = raw_key(OmekHalCryptoKeyTypeAes256, Bytes(32, 1));
    OmekHalCryptoEcdsaSign* handle = nullptr;
    EXPECT_EQ(omek_hal_crypto_ecdsa_sign_init(&handle, OmekHalCryptoEcdsaModeSha256, aes),
              OmekHalCryptoStatusInvalidParameter);
    ASSERT_EQ(omek_hal_crypto_ecdsa_sign_init(&handle, OmekHalCryptoEcdsaModeSha256, key), OmekHalCryptoStatusOk);
    // The array is 24 bytes but the call is told 16, so a write that overruns the stated room hits
    // marker bytes and not foreign memory. A P-256 signature is around 70 bytes, far above either
    // figure.
    uint8_t out[24];
    memset(out, 0xEE, sizeof out);
    size_t length = 16;
    // The array holds six bytes with its terminator; the 5 passed below leaves that out of the
    // signed message.
    const uint8_t message[] = "hello";
    EXPECT_EQ(omek_hal_crypto_ecdsa_sign(handle, message, 5, out, &length), OmekHalCryptoStatusDriverError);
    EXPECT_EQ(length, 16u);
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE) << "nothing written";
    omek_hal_crypto_ecdsa_sign_deinit(handle);
    omek_hal_crypto_key_free(aes);
    omek_hal_crypto_key_free(key);
  });
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to sign data, Error Code : 0x00000031\r\n"), std::string::npos) << log_;
}

// Lets OpenSSL parse the request, check its signature and print its subject, then compares the
// public key inside with the one derived from the private key. The refusals follow, and the log
// must hold a line for each stage.
TEST_F(CryptoEngineTest, OpensslAcceptsTheCertificateRequestWithItsSubject) {
  run([&] {
    secret(kP256.data(), kP256.size());
    OmekHalCryptoKey* key = raw_key(OmekHalCryptoKeyTypeEcdsaPriv256, kP256);
    OmekHalCryptoKey* csr = nullptr;
    ASSERT_EQ(omek_hal_crypto_gen_csr_der_ecdsa256(key, &csr, "CN=velkor-0001,O=Velkor Devices,C=SE"),
              OmekHalCryptoStatusOk);
    EXPECT_EQ(csr->type, OmekHalCryptoKeyTypeCsrDerEcdsa256);
    write_file(dir_ + "/csr.der", csr->data, csr->length);
    // A request is signed with the key it carries, so it verifies without any other input. The
    // subject text below depends on how the installed openssl prints names, here with spaces
    // around the equals sign.
    auto verdict = shell("openssl req -inform DER -in " + dir_ + "/csr.der -noout -verify -subject");
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_NE(verdict.output.find("verify OK"), std::string::npos) << verdict.output;
    EXPECT_NE(verdict.output.find("subject=CN = velkor-0001, O = Velkor Devices, C = SE"), std::string::npos)
        << verdict.output;
    // The request carries the key's public key.
    OmekHalCryptoKey* pub = nullptr;
    ASSERT_EQ(omek_hal_crypto_gen_asymmetric_pub_key(key, &pub), OmekHalCryptoStatusOk);
    // Turns the key from PEM into DER and then into hex. The line breaks go because xxd wraps its
    // plain output while the expected string is a single line.
    auto spki = shell("openssl req -inform DER -in " + dir_ + "/csr.der -noout -pubkey | openssl pkey -pubin -outform DER | xxd -p | tr -d '\\n'");
    // The 91 bytes are the 26-byte P-256 prefix and the 65-byte point, so the whole structure is
    // compared and not just the coordinates.
    EXPECT_EQ(spki.output, to_hex(p256_spki(pub).data(), 91));
    omek_hal_crypto_key_free(pub);
    omek_hal_crypto_key_free(csr);

    // Refusals: a wrapped or a P-224 key, a bad subject, a request that
    // would not fit a key.
    OmekHalCryptoKey* wrapped = nullptr;
    ASSERT_EQ(omek_hal_crypto_wrap_key(key, &wrapped), OmekHalCryptoStatusOk);
    // The request above has been freed, so the old pointer must go. Reset once here, it is checked
    // once at the end, which covers all four refusals.
    csr = nullptr;
    EXPECT_EQ(omek_hal_crypto_gen_csr_der_ecdsa256(wrapped, &csr, "CN=x"), OmekHalCryptoStatusInvalidParameter);
    OmekHalCryptoKey* p224 = raw_key(OmekHalCryptoKeyTypeEcdsaPriv224, Bytes(28, 1));
    EXPECT_EQ(omek_hal_crypto_gen_csr_der_ecdsa256(p224, &csr, "CN=x"), OmekHalCryptoStatusInvalidParameter);
    EXPECT_EQ(omek_hal_crypto_gen_csr_der_ecdsa256(key, &csr, "XX=nonsense"), OmekHalCryptoStatusDriverError);
    // The values alone come to 5 x 250 = 1250 characters, already more than the 996 bytes a key
    // can hold before the public key and signature are added.
    std::string long_subject;  // five names of 250 characters each
    for (const char* name : {"CN", "O", "OU", "L", "ST"}) long_subject += std::string(name) + "=" + std::string(250, 'v') + ",";
    // Drops the comma after the last name, so the subject stays well formed and the failure is
    // about size, not syntax.
    long_subject.pop_back();
    EXPECT_EQ(omek_hal_crypto_gen_csr_der_ecdsa256(key, &csr, long_subject.c_str()), OmekHalCryptoStatusDriverError);
    EXPECT_EQ(csr, nullptr);
    omek_hal_crypto_key_free(p224);
    omek_hal_crypto_key_free(wrapped);
    omek_hal_crypto_key_free(key);
  });
  EXPECT_NE(log_.find("[D][Crypto] \x1b[0mSubject name set for CSR: CN=velkor-0001,O=Velkor Devices,C=SE\r\n"),
            std::string::npos) << log_;
  EXPECT_NE(log_.find("[D][Crypto] \x1b[0mCSR DER generated successfully\r\n"), std::string::npos);
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to set subject name for CSR: "), std::string::npos);
  EXPECT_NE(log_.find("[E][Crypto] \x1b[0mFailed to generate CSR DER: "), std::string::npos);
}

// Wraps a signing key and an AES key on one simulated device, moves its flash contents to a second
// one and shows that the keys read back there but do not work. Returning to the first device then
// proves that the stored bytes themselves were intact.
TEST_F(CryptoEngineTest, AWrappedKeyCopiedToAnotherDeviceCannotBeUsedThere) {
  const Bytes k128 = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes block = from_hex("6bc1bee22e409f96e93d7e117393172a");
  const std::string other = velkor::testing::make_state_dir();
  run([&] {
    secret(kP256.data(), kP256.size());
    OmekHalCryptoKey* plain = raw_key(OmekHalCryptoKeyTypeEcdsaPriv256, kP256);
    OmekHalCryptoKey* aes_plain = raw_key(OmekHalCryptoKeyTypeAes128, k128);
    OmekHalCryptoKey* pub = nullptr;
    ASSERT_EQ(omek_hal_crypto_gen_asymmetric_pub_key(plain, &pub), OmekHalCryptoStatusOk);
    // Both keys go to id 1 and neither replaces the other: reads name the type as well as the id,
    // so slots are separate for each type.
    for (OmekHalCryptoKey* k : {plain, aes_plain}) {
      OmekHalCryptoKey* wrapped = nullptr;
      ASSERT_EQ(omek_hal_crypto_wrap_key(k, &wrapped), OmekHalCryptoStatusOk);
      ASSERT_EQ(omek_hal_crypto_storage_write_ex(wrapped, OmekHalCryptoPartitionMain, 1, nullptr), OmekHalCryptoStatusOk);
      omek_hal_crypto_key_free(wrapped);
    }
    // The other device: its own secret, this device's flash file copied.
    power_on_nwp(other);
    ASSERT_EQ(shell("cp " + dir_ + "/nwp-flash.bin " + other + "/nwp-flash.bin").status, 0);
    power_on_nwp(other);
    const Bytes message(64, 'm');
    OmekHalCryptoKey* stolen = nullptr;
    ASSERT_EQ(omek_hal_crypto_storage_read(&stolen, OmekHalCryptoPartitionMain, OmekHalCryptoKeyTypeEcdsaPriv256, 1),
              OmekHalCryptoStatusOk) << "the copy reads back";
    OmekHalCryptoEcdsaSign* handle = nullptr;
    ASSERT_EQ(omek_hal_crypto_ecdsa_sign_init(&handle, OmekHalCryptoEcdsaModeSha256, stolen), OmekHalCryptoStatusOk);
    uint8_t sig[80];
    size_t length = sizeof sig;
    // Two outcomes pass: the driver may refuse the unwrapped value, or it may sign with it. A
    // signature made that way must fail against the real public key.
    if (omek_hal_crypto_ecdsa_sign(handle, message.data(), message.size(), sig, &length) == OmekHalCryptoStatusOk) {
      EXPECT_EQ(openssl_verify(other, pub, message, Bytes(sig, sig + length)), "Verification failure\n");
    }
    omek_hal_crypto_ecdsa_sign_deinit(handle);
    omek_hal_crypto_key_free(stolen);
    OmekHalCryptoKey* stolen_aes = nullptr;
    ASSERT_EQ(omek_hal_crypto_storage_read(&stolen_aes, OmekHalCryptoPartitionMain, OmekHalCryptoKeyTypeAes128, 1),
              OmekHalCryptoStatusOk);
    // The helper expects encryption to succeed, so here the foreign device has to produce output,
    // just not the right one. The hex is the first block of the ECB-AES128 known answer.
    EXPECT_NE(to_hex(aes(stolen_aes, OmekHalCryptoAesModeECB, {}, block).data(), 16), "3ad77bb40d7a3660a89ecaf32466ef97");
    // Back on its own device the same stored keys work.
    power_on_nwp(dir_);
    // The same key object in memory that gave wrong output a moment ago gives the right answer
    // now. Nothing but the powered device has changed, so the result depends on that device's
    // secret.
    EXPECT_EQ(to_hex(aes(stolen_aes, OmekHalCryptoAesModeECB, {}, block).data(), 16), "3ad77bb40d7a3660a89ecaf32466ef97");
    OmekHalCryptoKey* own = nullptr;
    ASSERT_EQ(omek_hal_crypto_storage_read(&own, OmekHalCryptoPartitionMain, OmekHalCryptoKeyTypeEcdsaPriv256, 1),
              OmekHalCryptoStatusOk);
    EXPECT_EQ(openssl_verify(dir_, pub, message, sign(own, message)), "Verified OK\n");
    omek_hal_crypto_key_free(own);
    omek_hal_crypto_key_free(stolen_aes);
    omek_hal_crypto_key_free(pub);
    omek_hal_crypto_key_free(aes_plain);
    omek_hal_crypto_key_free(plain);
  });
  (void)system(("rm -rf " + other).c_str());
}

// Asks for 23 bytes, which is five 32-bit words and 3 bytes over, so the path for an incomplete
// last word runs as well.
TEST_F(CryptoEngineTest, TheApplicationCoresGeneratorFillsEveryByteAndStopsAfterwards) {
  run([&] {
    omek_hal_random_init();
    uint8_t a[23], b[23];
    // Zeroed first, so a tail that was left unfilled would be found as zeros below.
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    omek_hal_random_fill_buf(a, sizeof a);
    omek_hal_random_fill_buf(b, sizeof b);
    EXPECT_NE(Bytes(a, a + 23), Bytes(b, b + 23));
    // Bytes 20 to 22 lie behind the last whole word. Real random data is zero there about once in
    // 16.7 million runs, so a failure almost certainly means the tail was skipped.
    EXPECT_NE(Bytes(a + 20, a + 23), Bytes(3, 0)) << "the last partial word is filled";
    // Read after both fills, so it shows that the enable bit does not stay set once a fill has
    // returned.
    EXPECT_EQ(HWRNG->CTRL & HWRNG_CTRL_ENABLE, 0u) << "the generator is switched off again";
  });
  EXPECT_NE(log_.find("[D][RNG] \x1b[0mInitializing RNG\r\n"), std::string::npos);
}
