// The TLS crypto backend in virtual time, driven by the host inside the
// simulator on channel 7: certificates come back byte for byte per
// identity, signatures verify with OpenSSL against the public key of the
// stored certificate request, and every record a conforming host would not
// send is answered with an error response that echoes its type and id.
#include <cstddef>
#include <cstring>

#include "key_services_fixture.h"
#include "omek_check.h"
#include "tls_crypto.h"

using velkor::testing::Bytes;
using velkor::testing::KeyServicesTest;
using velkor::testing::shell;
using velkor::testing::store_key;
using velkor::testing::store_raw;
using velkor::testing::write_file;

namespace {

Bytes request(uint8_t type, uint16_t id, uint8_t key_id, const Bytes& message = {}, uint32_t length = UINT32_MAX) {
  TlsCryptoRequest r{};
  r.type = type;
  r.id = id;
  r.sign_message.key_id = key_id;
  if (!message.empty()) memcpy(r.sign_message.message.bytes, message.data(), std::min<size_t>(message.size(), TLS_CRYPTO_MESSAGE_SIZE));
  r.sign_message.message.length = length == UINT32_MAX ? uint32_t(message.size()) : length;
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof r);
}

TlsCryptoResponse decode(const Bytes& payload) {
  TlsCryptoResponse r{};
  EXPECT_EQ(payload.size(), TLS_CRYPTO_RESPONSE_SIZE);
  memcpy(&r, payload.data(), std::min(payload.size(), sizeof r));
  return r;
}

// A certificate-like blob of `size` bytes whose content tells identities apart.
Bytes blob(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

const Bytes kDeviceCert = blob(517, 0x30);
const Bytes kIntermediateCert = blob(311, 0x90);

class TlsCryptoTest : public KeyServicesTest {
 protected:
  void boot_tls(std::function<void()> provision) {
    boot_key_services(std::move(provision), [] {
      omek_thread_start(omek_thread_alloc_ex("TlsCryptoSrv", 1024, tls_crypto_srv, nullptr));
    });
    run_for(1000);
    ASSERT_TRUE(peer->engine().device_ready(velkor::host::Channel::kTlsCrypto));
    peer->open_channel(velkor::host::Channel::kTlsCrypto);
    run_for(10);
  }

  // Sends one request and returns the response it got.
  TlsCryptoResponse ask(const Bytes& record) {
    size_t before = received(IntercomChannelIdTlsCrypto).size();
    peer->send(velkor::host::Channel::kTlsCrypto, record);
    run_for(200);
    auto responses = received(IntercomChannelIdTlsCrypto);
    EXPECT_EQ(responses.size(), before + 1) << "one response per request";
    if (responses.size() != before + 1) return TlsCryptoResponse{};
    return decode(responses.back());
  }
};

// Bytes of the response after the first `used` bytes of the union are zero
// (but for the `skip_from`..+4 length field of the answered operation).
void expect_zero_after(const TlsCryptoResponse& r, size_t used, size_t skip_from = SIZE_MAX) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  for (size_t i = 4 + used; i < sizeof r; ++i) {
    if (i >= skip_from && i < skip_from + 4) continue;
    if (p[i] != 0) {
      ADD_FAILURE() << "byte " << i << " left over: " << unsigned(p[i]);
      return;
    }
  }
}

TEST_F(TlsCryptoTest, CertificatesComeBackByteForBytePerIdentity) {
  boot_tls([] {
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 17, kDeviceCert.data(), kDeviceCert.size());
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 16, kIntermediateCert.data(), kIntermediateCert.size());
  });
  struct Case {
    const char* label;
    uint8_t key_id;
    const Bytes* cert;
  } cases[] = {{"device", TlsCryptoKeyIdDevice, &kDeviceCert},
               {"intermediate", TlsCryptoKeyIdIntermediate, &kIntermediateCert}};
  uint16_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TlsCryptoResponse r = ask(request(TlsCryptoRequestTypeGetCertificate, ++id, c.key_id));
    EXPECT_EQ(r.type, TlsCryptoRequestTypeGetCertificate);
    EXPECT_EQ(r.status, TlsCryptoStatusOk);
    EXPECT_EQ(r.id, id);
    ASSERT_EQ(r.get_cert.certificate.length, c.cert->size());
    EXPECT_EQ(Bytes(r.get_cert.certificate.bytes, r.get_cert.certificate.bytes + c.cert->size()), *c.cert);
  }
  EXPECT_TRUE(logged("[D][TlsCrypto] \x1b[0mGetCertificate OK\r\n"));
}

TEST_F(TlsCryptoTest, AMissingCertificateIsAnErrorThatEchoesTypeAndId) {
  boot_tls({});
  TlsCryptoResponse r = ask(request(TlsCryptoRequestTypeGetCertificate, 4242, TlsCryptoKeyIdDevice));
  EXPECT_EQ(r.type, TlsCryptoRequestTypeGetCertificate);
  EXPECT_EQ(r.status, TlsCryptoStatusErrorInternal);
  EXPECT_EQ(r.id, 4242);
  expect_zero_after(r, 0);
  EXPECT_TRUE(logged("[E][TlsCrypto] \x1b[0mGetCertificate (4242) failed with error: 2\r\n")) << log_;
}

// Records a conforming host never sends: each gets an 808-byte error
// response with what the host sent as type and id, and the service goes on.
TEST_F(TlsCryptoTest, RecordsOutsideTheProtocolGetAnErrorResponseAndTheServiceGoesOn) {
  Bytes long_cert = blob(900, 1);
  boot_tls([&] {
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 17, kDeviceCert.data(), kDeviceCert.size());
    // A certificate longer than the response field, under the intermediate id.
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 16, long_cert.data(), long_cert.size());
    // The identity a key id of 2 would select if it were not refused.
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 18, kIntermediateCert.data(), kIntermediateCert.size());
  });
  auto resized = [](Bytes b, size_t size) {
    b.resize(size);
    return b;
  };
  struct Case {
    const char* label;
    Bytes record;
    uint8_t type;
    uint16_t id;
    const char* log;
  } cases[] = {
      {"short record", resized(request(0, 11, 1), 4), 0, 11, "wrong size (4 bytes"},
      {"one byte", resized(request(1, 0, 1), 1), 1, 0, "wrong size (1 bytes"},
      {"one byte short", resized(request(0, 12, 1), 811), 0, 12, "wrong size (811 bytes"},
      {"one byte long", resized(request(0, 13, 1), 813), 0, 13, "wrong size (813 bytes"},
      {"whole frame", resized(request(0, 14, 1), 1019), 0, 14, "wrong size (1019 bytes"},
      {"unknown type", request(2, 15, 1), 2, 15, "unknown type (812 bytes, type 2"},
      {"type 255", request(255, 16, 1), 255, 16, "unknown type (812 bytes, type 255"},
      {"key id of a third identity", request(0, 17, 2), 0, 17, "unknown key id"},
      {"sign with key id 255", request(1, 18, 255, {1, 2, 3}), 1, 18, "unknown key id"},
      {"message length above the field", request(1, 19, 1, {1, 2, 3}, 801), 1, 19, "message length above 800"},
      {"message length 2^32-1", request(1, 20, 1, {1, 2, 3}, 0xFFFFFFFEu + 1u), 1, 20, "message length above 800"},
      {"certificate longer than the field", request(0, 21, 0), 0, 21, "does not fit the response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TlsCryptoResponse r = ask(c.record);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.status, TlsCryptoStatusErrorInternal);
    expect_zero_after(r, 0);
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  TlsCryptoResponse r = ask(request(TlsCryptoRequestTypeGetCertificate, 99, TlsCryptoKeyIdDevice));
  EXPECT_EQ(r.status, TlsCryptoStatusOk) << "the service still answers";
  EXPECT_EQ(r.get_cert.certificate.length, kDeviceCert.size());
}

// The device identity provisioned as the key-storage command's gen_csr
// does it (public key, request, wrapped private key under 0x11), and an
// unwrapped intermediate key: OpenSSL verifies each signature against the
// public key in the stored request.
TEST_F(TlsCryptoTest, SignaturesVerifyWithOpenSslAgainstTheStoredRequest) {
  static Bytes csr[2];
  boot_tls([] {
    for (uint32_t k = 0; k < 2; ++k) {
      OmekHalCryptoKey* priv = nullptr;
      OmekHalCryptoKey* csr_key = nullptr;
      omek_check(omek_hal_crypto_gen_random_key(&priv, OmekHalCryptoKeyTypeEcdsaPriv256) == OmekHalCryptoStatusOk);
      omek_check(omek_hal_crypto_gen_csr_der_ecdsa256(priv, &csr_key, k ? "CN=device,O=Velkor" : "CN=intermediate") ==
                 OmekHalCryptoStatusOk);
      csr[k].assign(csr_key->data, csr_key->data + csr_key->length);
      store_key(csr_key, 16 + k);
      if (k == TlsCryptoKeyIdDevice) {
        OmekHalCryptoKey* wrapped = nullptr;
        omek_check(omek_hal_crypto_wrap_key(priv, &wrapped) == OmekHalCryptoStatusOk);
        store_key(wrapped, 16 + k);
        omek_hal_crypto_key_free(wrapped);
      } else {
        store_key(priv, 16 + k);
      }
      omek_hal_crypto_key_free(csr_key);
      omek_hal_crypto_key_free(priv);
    }
  });
  // A full message field, then a short one: the second response must not
  // carry bytes of the first.
  Bytes messages[] = {blob(800, 3), {'h', 'e', 'l', 'l', 'o'}};
  for (uint8_t k : {TlsCryptoKeyIdDevice, TlsCryptoKeyIdIntermediate}) {
    for (const Bytes& m : messages) {
      SCOPED_TRACE("key " + std::to_string(k) + ", " + std::to_string(m.size()) + " bytes");
      TlsCryptoResponse r = ask(request(TlsCryptoRequestTypeSignMessage, uint16_t(500 + k), k, m));
      ASSERT_EQ(r.status, TlsCryptoStatusOk);
      EXPECT_EQ(r.type, TlsCryptoRequestTypeSignMessage);
      EXPECT_EQ(r.id, 500 + k);
      ASSERT_GT(r.sign_message.signature.length, 8u);
      ASSERT_LE(r.sign_message.signature.length, 72u);
      expect_zero_after(r, r.sign_message.signature.length, offsetof(TlsCryptoResponse, sign_message.signature.length));
      write_file(dir_ + "/csr.der", csr[k].data(), csr[k].size());
      write_file(dir_ + "/msg", m.data(), m.size());
      write_file(dir_ + "/sig.der", r.sign_message.signature.bytes, r.sign_message.signature.length);
      auto verified = shell("cd " + dir_ +
                            " && openssl req -inform DER -in csr.der -verify -noout"
                            " && openssl req -inform DER -in csr.der -pubkey -noout > pub.pem"
                            " && openssl dgst -sha256 -verify pub.pem -signature sig.der msg");
      EXPECT_EQ(verified.status, 0) << verified.output;
      EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
      // A changed message does not verify.
      Bytes changed = m;
      changed[0] ^= 1;
      write_file(dir_ + "/msg", changed.data(), changed.size());
      auto refused = shell("cd " + dir_ + " && openssl dgst -sha256 -verify pub.pem -signature sig.der msg");
      EXPECT_NE(refused.status, 0) << refused.output;
    }
  }
  EXPECT_TRUE(logged("[W][TlsCrypto] \x1b[0mUsing unwrapped private key\r\n"));
  EXPECT_TRUE(logged("[D][TlsCrypto] \x1b[0mSignMessage OK\r\n"));
}

TEST_F(TlsCryptoTest, ACertificateAfterASignatureCarriesNoSignatureBytes) {
  static Bytes cert = blob(40, 0x55);
  boot_tls([] {
    OmekHalCryptoKey* priv = nullptr;
    omek_check(omek_hal_crypto_gen_random_key(&priv, OmekHalCryptoKeyTypeEcdsaPriv256) == OmekHalCryptoStatusOk);
    store_key(priv, 17);
    omek_hal_crypto_key_free(priv);
    store_raw(OmekHalCryptoKeyTypeCrtDerEcdsa256, 17, cert.data(), cert.size());
  });
  ASSERT_EQ(ask(request(TlsCryptoRequestTypeSignMessage, 1, 1, blob(64, 9))).status, TlsCryptoStatusOk);
  TlsCryptoResponse r = ask(request(TlsCryptoRequestTypeGetCertificate, 2, 1));
  ASSERT_EQ(r.status, TlsCryptoStatusOk);
  // Byte 804.. hold the length; everything between the certificate's end
  // and the length field is zero.
  for (size_t i = cert.size(); i < TLS_CRYPTO_CERTIFICATE_SIZE; ++i) {
    ASSERT_EQ(r.get_cert.certificate.bytes[i], 0) << "byte " << i;
  }
}

}  // namespace
