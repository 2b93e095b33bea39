// The channel-7 record check: every record is copied whole or cut to the
// record's size, and only a well-formed one is handed on.
#include "tls_crypto_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds the wire bytes by hand, low byte first, so the tests check the structure's layout as well
// as its values. Id 0xBEEF becomes EF at offset 2 and BE at offset 3; length 801 (0x321) becomes
// 21 03 00 00 from offset 808.
std::vector<uint8_t> record(uint8_t type, uint16_t id, uint8_t key_id, uint32_t length) {
  std::vector<uint8_t> r(TLS_CRYPTO_REQUEST_SIZE, 0);
  r[0] = type;
  r[2] = uint8_t(id);
  r[3] = uint8_t(id >> 8);
  r[4] = key_id;
  for (int i = 0; i < 4; ++i) r[808 + i] = uint8_t(length >> (8 * i));
  return r;
}

// Covers both sides of each limit: 800 and 801, 811 and 813 bytes. The certificate case carries a
// length of 0xFFFFFFFF and still passes, because that field is not looked at for type 0.
TEST(TlsCryptoProtocol, OnlyWellFormedRecordsPassTheCheck) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    TlsCryptoRequestCheck expected;
  } cases[] = {
      {"certificate", record(0, 1, 1, 0xFFFFFFFF), TlsCryptoRequestCheckOk},
      {"signature, full field", record(1, 1, 0, 800), TlsCryptoRequestCheckOk},
      {"signature, empty", record(1, 1, 0, 0), TlsCryptoRequestCheckOk},
      {"signature, 801", record(1, 1, 0, 801), TlsCryptoRequestCheckTooLong},
      {"type 2", record(2, 1, 0, 0), TlsCryptoRequestCheckUnknownType},
      {"key id 2", record(0, 1, 2, 0), TlsCryptoRequestCheckUnknownKeyId},
      {"empty", {}, TlsCryptoRequestCheckWrongSize},
      {"811 bytes", std::vector<uint8_t>(811, 0), TlsCryptoRequestCheckWrongSize},
      {"813 bytes", std::vector<uint8_t>(813, 0), TlsCryptoRequestCheckWrongSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TlsCryptoRequest r;
    EXPECT_EQ(tls_crypto_request_check(c.bytes.data(), c.bytes.size(), &r), c.expected);
  }
}

TEST(TlsCryptoProtocol, AShortRecordKeepsWhatArrivedAndZeroesTheRest) {
  // Four bytes keep type and id but cut off the key id, which was 1 and must therefore read back
  // as 0.
  std::vector<uint8_t> bytes = record(1, 0xBEEF, 1, 5);
  bytes.resize(4);
  TlsCryptoRequest r;
  // The 0xAA fill makes any byte that the check fails to write show up.
  memset(&r, 0xAA, sizeof r);
  EXPECT_EQ(tls_crypto_request_check(bytes.data(), bytes.size(), &r), TlsCryptoRequestCheckWrongSize);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.id, 0xBEEF);
  EXPECT_EQ(r.sign_message.key_id, 0);
  EXPECT_EQ(r.sign_message.message.length, 0u);
}

TEST(TlsCryptoProtocol, AnErrorResponseEchoesTypeAndIdAndIsOtherwiseZero) {
  TlsCryptoRequest request = {};
  // Type 7 is outside the enum on purpose: the response must echo it unchanged.
  request.type = 7;
  request.id = 0x1234;
  TlsCryptoResponse response;
  memset(&response, 0xAA, sizeof response);
  tls_crypto_response_init(&response, &request, TlsCryptoStatusErrorInternal);
  EXPECT_EQ(response.type, 7);
  EXPECT_EQ(response.id, 0x1234);
  EXPECT_EQ(response.status, TlsCryptoStatusErrorInternal);
  const auto* p = reinterpret_cast<const uint8_t*>(&response);
  // The first 4 bytes are type, status and id; everything after them must be zero.
  for (size_t i = 4; i < sizeof response; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_STREQ(tls_crypto_request_type_name(0), "GetCertificate");
  EXPECT_STREQ(tls_crypto_request_type_name(1), "SignMessage");
}

}  // namespace
