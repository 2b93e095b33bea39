// The channel-7 records of the TLS crypto backend: the host asks for a
// stored certificate or for an ECDSA signature made with a stored private
// key, and gets one response per request. This module holds the wire
// layout and the check of a received record; it touches no storage, so the
// host tool and the fuzz target link it as it is.
//
// Pure functions; any context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_MESSAGE_SIZE 800u
#define TLS_CRYPTO_CERTIFICATE_SIZE 800u
#define TLS_CRYPTO_SIGNATURE_SIZE 80u
#define TLS_CRYPTO_REQUEST_SIZE 812u
#define TLS_CRYPTO_RESPONSE_SIZE 808u
// Key storage id of identity k (partition Main).
#define TLS_CRYPTO_STORAGE_ID_BASE 16u

typedef enum : uint8_t {
  TlsCryptoKeyIdIntermediate = 0,
  TlsCryptoKeyIdDevice = 1,
  TlsCryptoKeyIdMax = 2,
} TlsCryptoKeyId;

typedef enum : uint8_t {
  TlsCryptoRequestTypeGetCertificate = 0,
  TlsCryptoRequestTypeSignMessage = 1,
  TlsCryptoRequestTypeMax = 2,
} TlsCryptoRequestType;

typedef enum : uint8_t {
  TlsCryptoStatusOk = 0,
  TlsCryptoStatusErrorTimeout = 1,
  TlsCryptoStatusErrorInternal = 2,
  TlsCryptoStatusMax = 3,
} TlsCryptoStatus;

// Host to co-processor, 812 bytes, little-endian.
typedef struct {
  uint8_t type;  // TlsCryptoRequestType
  uint8_t padding0;
  uint16_t id;   // chosen by the host, echoed
  union {
    struct {
      uint8_t key_id;  // TlsCryptoKeyId
      uint8_t padding1[3];
    } get_cert;
    struct {
      uint8_t key_id;
      uint8_t padding1[3];
      struct {
        uint8_t bytes[TLS_CRYPTO_MESSAGE_SIZE];
        uint32_t length;  // at most 800
      } message;
    } sign_message;
  };
} TlsCryptoRequest;

// Co-processor to host, 808 bytes, little-endian.
typedef struct {
  uint8_t type;    // the request's
  uint8_t status;  // TlsCryptoStatus
  uint16_t id;     // the request's
  union {
    struct {
      struct {
        uint8_t bytes[TLS_CRYPTO_CERTIFICATE_SIZE];
        uint32_t length;
      } certificate;
    } get_cert;
    struct {
      struct {
        uint8_t bytes[TLS_CRYPTO_SIGNATURE_SIZE];
        uint32_t length;
      } signature;
    } sign_message;
  };
} TlsCryptoResponse;

typedef enum {
  TlsCryptoRequestCheckOk = 0,
  TlsCryptoRequestCheckWrongSize = 1,     // not 812 bytes
  TlsCryptoRequestCheckUnknownType = 2,   // type above SignMessage
  TlsCryptoRequestCheckUnknownKeyId = 3,  // key id above Device
  TlsCryptoRequestCheckTooLong = 4,       // SignMessage length above 800
} TlsCryptoRequestCheck;

// Copies what fits of the `size` received bytes into *request (the rest
// zero, so type and id echo what the host sent even in a short record) and
// tells whether it can be acted on.
TlsCryptoRequestCheck tls_crypto_request_check(const void* data, size_t size, TlsCryptoRequest* request);
const char* tls_crypto_request_check_name(TlsCryptoRequestCheck check);
// "GetCertificate", "SignMessage", or "Unknown".
const char* tls_crypto_request_type_name(uint8_t type);
// A zeroed response carrying the request's type and id, with `status`.
void tls_crypto_response_init(TlsCryptoResponse* response, const TlsCryptoRequest* request, TlsCryptoStatus status);

#ifdef __cplusplus
}
#endif
