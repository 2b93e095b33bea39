// velkor-host tls: the device's TLS identities on channel 7, for a host
// developer plugging the device into an OpenSSL- or mbedTLS-based TLS
// client. `cert` fetches the stored certificate of an identity (PEM or
// DER); `sign` has the device sign a file's bytes (ECDSA P-256 over their
// SHA-256) and writes the DER signature. The private keys never leave the
// device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output_file.h"
#include "session.h"
#include "tool_options.h"

namespace velkor::host::tool {

struct TlsOptions {
  enum class Action { kCert, kSign } action = Action::kCert;
  uint8_t key_id = 1;              // TlsCryptoKeyId: 1 device (default), 0 intermediate
  bool der = false;                // cert: DER instead of PEM
  std::string input;               // sign: the file to sign
  std::optional<OutputFile> output;  // -o FILE; standard output without
};

extern const char* const kTlsUsage;

Parsed<TlsOptions> parse_tls_options(std::span<const std::string> args);

// A DER certificate as PEM ("-----BEGIN CERTIFICATE-----", base64 in lines
// of 64 characters).
std::string certificate_pem(std::span<const uint8_t> der);

int tls_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
