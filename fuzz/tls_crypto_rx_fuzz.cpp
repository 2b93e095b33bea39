// Arbitrary channel-7 payloads from the host into the TLS crypto backend's
// record check, the only code that sees host bytes before the service acts
// on them. An accepted request must be one the handler can act on without
// a fatal check or an over-read (812 bytes, type 0-1, key id 0-1, message
// length at most 800); every request, accepted or not, must leave its type
// and id as the host sent them for the error response, and the check must
// agree with the rules written out here.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tls_crypto_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy to an exact-size block so the address sanitizer sees any read past
  // the payload.
  uint8_t* payload = size ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  if (size) memcpy(payload, data, size);

  TlsCryptoRequest guard[3];
  memset(guard, 0x5A, sizeof guard);
  TlsCryptoRequestCheck check = tls_crypto_request_check(payload, size, &guard[1]);
  const TlsCryptoRequest& r = guard[1];

  // Guards untouched.
  for (size_t i = 0; i < sizeof(TlsCryptoRequest); ++i) {
    FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&guard[0])[i] == 0x5A);
    FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&guard[2])[i] == 0x5A);
  }
  // What arrived is kept, the rest is zero.
  size_t kept = size < sizeof r ? size : sizeof r;
  FUZZ_CHECK(kept == 0 || memcmp(&r, payload, kept) == 0);
  for (size_t i = kept; i < sizeof r; ++i) FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&r)[i] == 0);

  TlsCryptoRequestCheck expected = TlsCryptoRequestCheckOk;
  if (size != TLS_CRYPTO_REQUEST_SIZE) {
    expected = TlsCryptoRequestCheckWrongSize;
  } else if (payload[0] > 1) {
    expected = TlsCryptoRequestCheckUnknownType;
  } else if (payload[4] > 1) {
    expected = TlsCryptoRequestCheckUnknownKeyId;
  } else if (payload[0] == 1) {
    uint32_t length = uint32_t(payload[808]) | uint32_t(payload[809]) << 8 | uint32_t(payload[810]) << 16 |
                      uint32_t(payload[811]) << 24;
    if (length > TLS_CRYPTO_MESSAGE_SIZE) expected = TlsCryptoRequestCheckTooLong;
  }
  FUZZ_CHECK(check == expected);
  FUZZ_CHECK(tls_crypto_request_check_name(check)[0] != '?');

  // The error response echoes type and id and carries nothing else.
  TlsCryptoResponse response;
  memset(&response, 0xA5, sizeof response);
  tls_crypto_response_init(&response, &r, TlsCryptoStatusErrorInternal);
  FUZZ_CHECK(response.type == r.type && response.id == r.id && response.status == TlsCryptoStatusErrorInternal);
  for (size_t i = 4; i < sizeof response; ++i) FUZZ_CHECK(reinterpret_cast<const uint8_t*>(&response)[i] == 0);
  FUZZ_CHECK(tls_crypto_request_type_name(r.type) != nullptr);
  free(payload);
  return 0;
}
