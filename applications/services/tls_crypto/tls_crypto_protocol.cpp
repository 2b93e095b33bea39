/*
 * Turns received bytes into a typed request, names the outcome for logs and starts the matching
 * response. The checker copies before it judges, so even a refused record leaves a filled
 * TlsCryptoRequest from which tls_crypto_response_init can take type and id. No state is kept
 * between calls; the caller owns both structures.
 */
#include "tls_crypto_protocol.h"

#include <stddef.h>
#include <string.h>

// Header 4, key id with padding 4 and message 800 put the request length at 808 and the total at
// 812.
static_assert(sizeof(TlsCryptoRequest) == TLS_CRYPTO_REQUEST_SIZE, "request layout");
static_assert(offsetof(TlsCryptoRequest, get_cert.key_id) == 4, "request layout");
static_assert(offsetof(TlsCryptoRequest, sign_message.message.bytes) == 8, "request layout");
static_assert(offsetof(TlsCryptoRequest, sign_message.message.length) == 808, "request layout");
static_assert(sizeof(TlsCryptoResponse) == TLS_CRYPTO_RESPONSE_SIZE, "response layout");
static_assert(offsetof(TlsCryptoResponse, get_cert.certificate.length) == 804, "response layout");
static_assert(offsetof(TlsCryptoResponse, sign_message.signature.bytes) == 4, "response layout");
static_assert(offsetof(TlsCryptoResponse, sign_message.signature.length) == 84, "response layout");

TlsCryptoRequestCheck tls_crypto_request_check(const void* data, size_t size, TlsCryptoRequest* request) {
  memset(request, 0, sizeof *request);
  // The guard keeps memcpy from being called with the possibly null pointer of an empty record.
  if (size > 0) memcpy(request, data, size < sizeof *request ? size : sizeof *request);
  if (size != TLS_CRYPTO_REQUEST_SIZE) return TlsCryptoRequestCheckWrongSize;
  if (request->type >= TlsCryptoRequestTypeMax) return TlsCryptoRequestCheckUnknownType;
  // Both request kinds keep the key id at offset 4.
  if (request->get_cert.key_id >= TlsCryptoKeyIdMax) return TlsCryptoRequestCheckUnknownKeyId;
  // Only SignMessage carries a length; 800 fills the field and passes, 801 is refused.
  if (request->type == TlsCryptoRequestTypeSignMessage && request->sign_message.message.length > TLS_CRYPTO_MESSAGE_SIZE) {
    return TlsCryptoRequestCheckTooLong;
  }
  return TlsCryptoRequestCheckOk;
}

const char* tls_crypto_request_check_name(TlsCryptoRequestCheck check) {
  switch (check) {
    case TlsCryptoRequestCheckOk: return "ok";
    case TlsCryptoRequestCheckWrongSize: return "wrong size";
    case TlsCryptoRequestCheckUnknownType: return "unknown type";
    case TlsCryptoRequestCheckUnknownKeyId: return "unknown key id";
    case TlsCryptoRequestCheckTooLong: return "message length above 800";
  }
  return "?";
}

// Takes the raw byte, since a refused request may hold a value outside the enum.
const char* tls_crypto_request_type_name(uint8_t type) {
  switch (type) {
    case TlsCryptoRequestTypeGetCertificate: return "GetCertificate";
    case TlsCryptoRequestTypeSignMessage: return "SignMessage";
    default: return "Unknown";
  }
}

void tls_crypto_response_init(TlsCryptoResponse* response, const TlsCryptoRequest* request, TlsCryptoStatus status) {
  memset(response, 0, sizeof *response);
  response->type = request->type;
  response->id = request->id;
  response->status = status;
}
