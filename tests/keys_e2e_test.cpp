// The key services end to end, in real time: velkor-sim and velkor-host as
// separate processes over the link socket, OpenSSL as the peer that checks
// what the device signs and hands out, and the device's own command line
// (crypto) as the second witness of its key area. Time limits only keep a
// broken build from hanging; nothing asserts a duration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "process_run.h"

namespace {

using velkor::testing::read_file;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using velkor::testing::ToolRun;
using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x5000;

// velkor-host on a simulator spawned on `state` (kept between runs).
ToolRun host(const std::string& state, std::vector<std::string> args) {
  mkdir(state.c_str(), 0700);
  std::vector<std::string> all = {"--spawn", "--sim", VELKOR_SIM, "--state-dir", state, "--sim-log", state + ".log"};
  all.insert(all.end(), args.begin(), args.end());
  ToolRun run = run_program(VELKOR_HOST, all);
  // A failed run shows the device's side too (the log is overwritten by the
  // next spawn on the same state).
  if (run.status != 0) run.err += "\n--- simulator log ---\n" + read_file(state + ".log");
  return run;
}

ToolRun exec(const std::string& state, std::vector<std::string> lines) {
  lines.insert(lines.begin(), {"exec", "--plain"});
  return host(state, lines);
}

Bytes read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::string hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

// The bytes of the dump lines ("%08lx: " then "%02x " per byte) in `text`,
// placed at their offsets.
Bytes dump_bytes(const std::string& text, size_t size) {
  Bytes out(size, 0);
  std::regex line("^([0-9a-f]{8}): ((?:[0-9a-f]{2} )+)\\s*$");
  std::istringstream in(text);
  size_t seen = 0;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    size_t at = std::stoul(m[1], nullptr, 16);
    std::string bytes = m[2];
    for (size_t i = 0; i + 2 < bytes.size() + 1 && at < size; i += 3, ++at, ++seen)
      out[at] = uint8_t(std::stoul(bytes.substr(i, 2), nullptr, 16));
  }
  if (seen < size) out.resize(seen);
  return out;
}

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// CRC-32 (IEEE 802.3, reflected 0xEDB88320, initial and final inversion),
// written here bit by bit; check value of "123456789" is 0xCBF43926.
uint32_t crc32(const Bytes& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

struct Slot {
  size_t at;
  uint32_t type, flags, id;
  size_t size;
};

// The slots of the partition [first, end) of a key area image.
std::vector<Slot> slots(const Bytes& area, size_t first, size_t end) {
  std::vector<Slot> out;
  size_t at = first;
  while (at + 28 <= end && le32(area, at) == 0x56454C4Bu) {
    size_t size = size_t(area[at + 6]) | size_t(area[at + 7]) << 8;
    if (size > 996 || at + 28 + size > end) break;
    out.push_back({at, le32(area, at + 8), le32(area, at + 12), le32(area, at + 16), size});
    at += 28 + size;
  }
  return out;
}

// An image as the device's dump shows it: the data of unwrapped secret keys
// (types 0-8) zeroed.
Bytes masked(Bytes area) {
  for (auto [first, end] : {std::pair<size_t, size_t>{0, 0x4000}, {0x4000, 0x5000}})
    for (const Slot& s : slots(area, first, end))
      if (s.type <= 8 && !(s.flags & 1)) std::fill(area.begin() + s.at + 28, area.begin() + s.at + 28 + s.size, 0);
  return area;
}

// Appends a slot of `type` and `id` holding `data` after the last slot of
// the Main partition, as key storage would write it.
void append_slot(Bytes& area, uint32_t type, uint32_t id, const Bytes& data) {
  auto main = slots(area, 0, 0x4000);
  size_t at = main.empty() ? 0 : main.back().at + 28 + main.back().size;
  Bytes header(28, 0xFF);
  put32(header, 0, 0x56454C4Bu);
  header[6] = uint8_t(data.size());
  header[7] = uint8_t(data.size() >> 8);
  put32(header, 8, type);
  put32(header, 12, 0);
  put32(header, 16, id);
  Bytes covered(header.begin(), header.begin() + 24);
  covered.insert(covered.end(), data.begin(), data.end());
  covered.resize(24 + 996, 0);
  put32(header, 24, crc32(covered));
  std::copy(header.begin(), header.end(), area.begin() + at);
  std::copy(data.begin(), data.end(), area.begin() + at + 28);
}

ToolRun sh(const std::string& command) {
  return run_program("/bin/sh", {"-c", command});
}

TEST(KeysEndToEnd, CrcOfThisTestMatchesTheCheckValue) {
  EXPECT_EQ(crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

// A host developer's path: provision the device identity, fetch its
// request, have a file signed and check it with OpenSSL; store the
// certificate a CA made from the request and read it back.
TEST(KeysEndToEnd, TlsIdentitySignsForOpenSslAndItsCertificateComesBackByteForByte) {
  TempDir dir;
  const std::string dev = dir.path + "/dev";
  ToolRun run = exec(dev, {"crypto gen_csr 0 11 0 CN=velkor-e2e,O=Velkor", "crypto read 0 11 11"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.out.find("Generated CSR successfully"), std::string::npos) << run.out;
  size_t data_at = run.out.find("key_data:");
  ASSERT_NE(data_at, std::string::npos) << run.out;
  Bytes csr = dump_bytes(run.out.substr(data_at), 996);
  ASSERT_GT(csr.size(), 100u);
  write_bytes(dir.path + "/csr.der", csr);
  ToolRun checked = sh("cd " + dir.path + " && openssl req -inform DER -in csr.der -verify -noout -subject &&"
                       " openssl req -inform DER -in csr.der -pubkey -noout > pub.pem");
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE((checked.out + checked.err).find("velkor-e2e"), std::string::npos);

  std::string message = "TLS 1.3, server CertificateVerify\n" + std::string(200, 'x');
  std::ofstream(dir.path + "/msg") << message;
  run = host(dev, {"tls", "sign", "--device", dir.path + "/msg", "-o", dir.path + "/sig.der"});
  ASSERT_EQ(run.status, 0) << run.err;
  ToolRun verified = sh("cd " + dir.path + " && openssl dgst -sha256 -verify pub.pem -signature sig.der msg");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Verified OK"), std::string::npos);
  // The same file again is refused without --force, before any device work.
  run = host(dev, {"tls", "sign", dir.path + "/msg", "-o", dir.path + "/sig.der"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("exists; --force replaces it"), std::string::npos) << run.err;
  // Nothing for the intermediate identity.
  run = host(dev, {"tls", "sign", "--intermediate", dir.path + "/msg", "-o", dir.path + "/sig2.der"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("could not sign with the intermediate identity"), std::string::npos) << run.err;

  // A CA certifies the request; the certificate joins the key area through
  // a backup and a restore (the command line's lines are too short for it).
  ToolRun ca = sh("cd " + dir.path +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                  " -subj /CN=velkor-test-ca -days 2 -out ca.pem 2>&1 &&"
                  " openssl x509 -req -inform DER -in csr.der -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
                  " -outform DER -out cert.der 2>&1");
  ASSERT_EQ(ca.status, 0) << ca.out;
  Bytes cert = read_bytes(dir.path + "/cert.der");
  ASSERT_LE(cert.size(), 800u);
  run = host(dev, {"backup", "read", "-o", dir.path + "/area.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  Bytes area = read_bytes(dir.path + "/area.bin");
  ASSERT_EQ(area.size(), kArea);
  append_slot(area, 12, 0x11, cert);
  write_bytes(dir.path + "/area-with-cert.bin", area);
  run = host(dev, {"backup", "write", dir.path + "/area-with-cert.bin"});
  ASSERT_EQ(run.status, 0) << run.err;

  run = host(dev, {"tls", "cert", "--der", "-o", dir.path + "/got.der"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_bytes(dir.path + "/got.der"), cert);
  run = host(dev, {"tls", "cert", "-o", dir.path + "/got.pem"});
  ASSERT_EQ(run.status, 0) << run.err;
  ToolRun pem = sh("cd " + dir.path + " && openssl verify -CAfile ca.pem got.pem &&"
                   " openssl x509 -in got.pem -outform DER -out got-from-pem.der");
  EXPECT_EQ(pem.status, 0) << pem.out << pem.err;
  EXPECT_EQ(read_bytes(dir.path + "/got-from-pem.der"), cert);
  // The signature still verifies against the certificate's key.
  ToolRun by_cert = sh("cd " + dir.path + " && openssl x509 -in got.pem -pubkey -noout > cert-pub.pem &&"
                       " openssl dgst -sha256 -verify cert-pub.pem -signature sig.der msg");
  EXPECT_EQ(by_cert.status, 0) << by_cert.out << by_cert.err;
}

// The 36 keys the enclave check expects and the five factory AES keys
// (wrapped), through the device's command line. Key contents are made up
// and short: the check counts slots and runs the AES known answers.
std::vector<std::string> enclave_provisioning_lines() {
  std::vector<std::string> lines = {"crypto gen_csr 0 11 0 CN=velkor-enclave"};
  auto write = [&](int type, unsigned id, int wrap, const Bytes& data) {
    char head[64];
    snprintf(head, sizeof head, "crypto write 0 %d %x %d %zu ", type, id, wrap, data.size());
    lines.push_back(head + hex(data));
  };
  Bytes small(16, 0x5A);
  for (unsigned id : {5u, 6u}) write(2, id, 0, Bytes(32, uint8_t(id)));
  for (unsigned id : {0u, 1u, 2u}) write(8, id, 0, Bytes(32, uint8_t(0x40 + id)));
  for (unsigned id : {0u, 1u, 2u, 3u, 4u, 0x10u, 0x11u, 0x14u, 0x15u, 0x16u, 0x17u}) write(12, id, 0, small);
  for (unsigned id = 0; id < 3; ++id) write(13, id, 0, small);
  for (unsigned id = 0; id < 5; ++id) write(14, id, 0, small);
  for (unsigned id = 0; id < 9; ++id) write(15, id, 0, small);
  // Factory AES key i: the SHA-256 of "velkor factory aes key i".
  for (unsigned i = 0; i < 5; ++i) {
    ToolRun digest = sh("printf 'velkor factory aes key " + std::to_string(i) + "' | openssl dgst -sha256 -r");
    Bytes key;
    for (size_t k = 0; k < 64; k += 2) key.push_back(uint8_t(std::stoul(digest.out.substr(k, 2), nullptr, 16)));
    write(2, i, 1, key);
  }
  return lines;
}

TEST(KeysEndToEnd, BackupEqualsTheDumpAndARestoreElsewhereLeavesWrappedKeysUnusable) {
  TempDir dir;
  const std::string a = dir.path + "/a", b = dir.path + "/b";
  ToolRun run = host(a, {"backup", "verify"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("enclave check FAILED"), std::string::npos) << run.out;

  std::vector<std::string> lines = enclave_provisioning_lines();
  // An unwrapped AES-128 key in the User partition: the dump masks it.
  lines.push_back("crypto write 1 0 5 0 16 00112233445566778899aabbccddeeff");
  run = exec(a, lines);
  ASSERT_EQ(run.status, 0) << run.err;
  size_t failures = 0;
  for (size_t at = run.out.find("RET: 1"); at != std::string::npos; at = run.out.find("RET: 1", at + 1)) ++failures;
  ASSERT_EQ(failures, 0u) << run.out;

  run = host(a, {"backup", "verify"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("enclave check passed"), std::string::npos) << run.out;

  run = host(a, {"backup", "read", "-o", dir.path + "/a.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("reading the key area: 40 of 40 blocks (20480 bytes)"), std::string::npos) << run.err;
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Bytes image = read_bytes(dir.path + "/a.bin");
  ASSERT_EQ(image.size(), kArea);
  const Bytes plain_key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_NE(std::search(image.begin(), image.end(), plain_key.begin(), plain_key.end()), image.end())
      << "the raw area holds the unwrapped key";
  run = exec(a, {"crypto dump"});
  ASSERT_EQ(run.status, 0) << run.err;
  Bytes dumped = dump_bytes(run.out, kArea);
  ASSERT_EQ(dumped.size(), kArea);
  EXPECT_EQ(dumped, masked(image));
  EXPECT_NE(dumped, image) << "the dump masked the unwrapped key";

  // An existing file is not overwritten.
  run = host(a, {"backup", "read", "-o", dir.path + "/a.bin"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("exists; --force replaces it"), std::string::npos);

  // The image on another device: every slot is there, but its wrapped keys
  // (under another device secret) no longer give the known answers or a
  // signature that the request's key verifies.
  run = host(b, {"backup", "write", dir.path + "/a.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("restored the key area"), std::string::npos);
  run = host(b, {"backup", "read", "-o", dir.path + "/b.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_bytes(dir.path + "/b.bin"), image);
  run = host(b, {"backup", "verify"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("enclave check FAILED"), std::string::npos) << run.out;
  EXPECT_NE(read_file(b + ".log").find("AES key 0x00 ciphertext mismatch."), std::string::npos);

  run = exec(a, {"crypto read 0 11 11"});
  Bytes csr = dump_bytes(run.out.substr(run.out.find("key_data:")), 996);
  write_bytes(dir.path + "/csr.der", csr);
  std::ofstream(dir.path + "/msg") << "hello";
  run = host(b, {"tls", "sign", dir.path + "/msg", "-o", dir.path + "/sig-b.der"});
  if (run.status == 0) {
    ToolRun refused = sh("cd " + dir.path + " && openssl req -inform DER -in csr.der -pubkey -noout > pub.pem &&"
                         " openssl dgst -sha256 -verify pub.pem -signature sig-b.der msg");
    EXPECT_NE(refused.status, 0) << "a wrapped key moved to another device must not sign for it";
  }

  // Read-only storage refuses a wipe; read-write wipes everything.
  run = exec(b, {"crypto protect 1"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = host(b, {"backup", "wipe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("refused to erase its key area"), std::string::npos) << run.err;
  run = exec(b, {"crypto protect 0"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = host(b, {"backup", "wipe"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = host(b, {"backup", "read", "--quiet", "-o", dir.path + "/wiped.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_bytes(dir.path + "/wiped.bin"), Bytes(kArea, 0xFF));
  EXPECT_EQ(run.err.find("reading the key area"), std::string::npos) << "--quiet";
}

TEST(KeysEndToEnd, InfoShowsTheTwentySevenPropertiesAligned) {
  TempDir dir;
  ToolRun run = host(dir.path + "/dev", {"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream in(run.out);
  std::vector<std::string> keys;
  size_t value_column = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("(sl_[a-z0-9_]+) +(.*)"))) << line;
    keys.push_back(m[1]);
    size_t column = size_t(m.position(2));
    if (value_column == 0) value_column = column;
    EXPECT_EQ(column, value_column) << line;
  }
  ASSERT_EQ(keys.size(), 27u) << run.out;
  EXPECT_EQ(keys.front(), "sl_firmware_commit");
  EXPECT_EQ(keys.back(), "sl_mbr_variant");
  EXPECT_NE(run.out.find("sl_enclave_valid"), std::string::npos);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "sl_wifi_mac"), keys.end());
}

TEST(KeysEndToEnd, HelpNeedsNoDeviceAndBadCommandLinesSayWhy) {
  for (const char* command : {"tls", "info", "backup"}) {
    ToolRun run = run_program(VELKOR_HOST, {command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_NE(run.out.find(std::string("velkor-host [global options] ") + command), std::string::npos) << run.out;
  }
  ToolRun run = run_program(VELKOR_HOST, {"--help"});
  for (const char* command : {"  tls ", "  info ", "  backup "}) {
    EXPECT_NE(run.out.find(command), std::string::npos);
  }
  TempDir dir;
  // A bad command line is refused before the device is reached.
  const std::string nowhere = "unix:" + dir.path + "/none.sock";
  run = run_program(VELKOR_HOST, {"--link", nowhere, "backup", "restore"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("unknown action 'restore'"), std::string::npos) << run.err;
  std::ofstream(dir.path + "/short.bin") << "not a key area";
  run = run_program(VELKOR_HOST, {"--link", nowhere, "backup", "write", dir.path + "/short.bin"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("has 14 bytes; a saved key area has 20480"), std::string::npos) << run.err;
  std::ofstream(dir.path + "/big") << std::string(801, 'x');
  run = run_program(VELKOR_HOST, {"--link", nowhere, "tls", "sign", dir.path + "/big", "-o", dir.path + "/sig"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("at most 800 bytes"), std::string::npos) << run.err;
}

}  // namespace
