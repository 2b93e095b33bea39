/*
 * The tests work at two levels. StreamFramer is fed directly and its packets are turned into short
 * strings, while LinkCapture writes a real pcap stream into a memory file that read_records parses
 * back into timestamps and bytes. Frames come from the link's own intercom_build_frame and are
 * damaged afterwards where a case needs it. The redaction tests use an empty control string, so
 * that their first byte already starts a frame.
 */
#include "link_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "intercom_frame.h"

namespace velkor::host::capture {
namespace {

// No character occurs twice, so a byte of it can match at one position only, which keeps the
// stray-byte cases easy to follow.
const std::string kControl = "1a2b3c4d";

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The frame is built valid and then damaged: size replaces the size field without renewing the
// check, and check_xor flips bits of the check. With the defaults it stays as built.
std::vector<uint8_t> frame_bytes(uint8_t channel, std::string_view payload, uint16_t check_xor = 0,
                                 std::optional<uint16_t> size = std::nullopt) {
  IntercomFrame f{};
  intercom_build_frame(&f, IntercomChannelId(channel), payload.data(), payload.size());
  if (size) f.data_size = *size;
  f.check ^= check_xor;
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a framer made of a stream: the handshake bytes joined, and one line
// per frame or partial frame ("frame 0 ok 1024", "partial 2 100").
struct Cut {
  std::string handshake;
  std::vector<std::string> frames;
  // The offset the next handshake packet must carry, which is the number of handshake bytes seen
  // so far.
  uint32_t next_handshake_offset = 0;
};

// Runs one stream through a fresh framer, either in a single call or in one call per byte, and
// records what comes out. The final flush emits nothing when the stream ended on a frame boundary,
// so a partial line appears only for real leftovers.
Cut cut(const std::vector<uint8_t>& stream, bool byte_by_byte) {
  Cut c;
  StreamFramer framer(kControl);
  auto emit = [&](const StreamFramer::Packet& p) {
    switch (p.kind) {
      case PacketKind::kHandshake:
        // Fed byte by byte, the handshake comes as one packet per byte with offsets 0, 1, 2 and so
        // on; fed whole, it is one packet at 0.
        EXPECT_EQ(p.sequence, c.next_handshake_offset) << "handshake offsets follow each other";
        c.next_handshake_offset += uint32_t(p.bytes.size());
        c.handshake.append(p.bytes.begin(), p.bytes.end());
        break;
      case PacketKind::kFrame:
        c.frames.push_back("frame " + std::to_string(p.sequence) + (p.check_ok ? " ok " : " bad ") +
                           std::to_string(p.bytes.size()));
        break;
      case PacketKind::kPartialFrame:
        c.frames.push_back("partial " + std::to_string(p.sequence) + " " + std::to_string(p.bytes.size()));
        break;
      case PacketKind::kNote:
        ADD_FAILURE() << "a framer makes no notes";
    }
  };
  if (byte_by_byte) {
    // The span covers the loop variable, which is enough because the framer copies frame bytes and
    // emits handshake bytes before feed returns.
    for (uint8_t b : stream) framer.feed(std::span<const uint8_t>(&b, 1), emit);
  } else {
    framer.feed(stream, emit);
  }
  framer.flush(emit);
  return c;
}

TEST(StreamFramer, CutsEachStreamAsItsReceiverDoes) {
  struct Row {
    const char* label;
    std::vector<uint8_t> stream;
    std::string handshake;
    std::vector<std::string> frames;
  };
  // In the stray-byte row x, x, y and z are skipped, so the handshake takes 12 bytes and the frame
  // starts right behind the d. Size 1020 is one more than fits between the three header bytes and
  // the two check bytes. In the last row the d never comes, so all 2055 bytes stay handshake,
  // although two frames' worth of zeros went by.
  const std::vector<Row> rows = {
      {"handshake then one frame", cat({bytes_of(kControl), frame_bytes(4, "abc")}), kControl, {"frame 0 ok 1024"}},
      {"stray bytes inside the handshake belong to it",
       cat({bytes_of("xx1a2yb3c4zd"), frame_bytes(11, std::string("\x01\x00", 2))}), "xx1a2yb3c4zd",
       {"frame 0 ok 1024"}},
      {"a wrong check is flagged", cat({bytes_of(kControl), frame_bytes(3, "abcdef", 0x0100)}), kControl,
       {"frame 0 bad 1024"}},
      {"a size above 1019 is flagged whatever the check", cat({bytes_of(kControl), frame_bytes(0, "", 0, 1020)}),
       kControl, {"frame 0 bad 1024"}},
      {"frames are numbered, the unfinished one is partial",
       cat({bytes_of(kControl), frame_bytes(0, "a"), frame_bytes(4, "b"), std::vector<uint8_t>(100, 0)}), kControl,
       {"frame 0 ok 1024", "frame 1 ok 1024", "partial 2 100"}},
      {"a handshake that never completes frames nothing",
       cat({bytes_of("1a2b3c4"), std::vector<uint8_t>(2048, 0)}), "1a2b3c4" + std::string(2048, '\0'), {}},
  };
  for (const Row& row : rows) {
    // The cut must not depend on how the transport splits the stream, so both ways of feeding have
    // to give the same result.
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(row.label) + (byte_by_byte ? ", byte by byte" : ", whole"));
      Cut c = cut(row.stream, byte_by_byte);
      EXPECT_EQ(c.handshake, row.handshake);
      EXPECT_EQ(c.frames, row.frames);
    }
  }
}

TEST(StreamFramer, EmptyControlStringFramesFromTheFirstByte) {
  StreamFramer framer("");
  std::vector<std::string> kinds;
  framer.feed(frame_bytes(4, "x"), [&](const StreamFramer::Packet& p) {
    kinds.push_back(p.kind == PacketKind::kFrame && p.check_ok ? "frame ok" : "other");
  });
  // Comparing the whole list also shows that no empty handshake packet came before the frame.
  EXPECT_EQ(kinds, std::vector<std::string>{"frame ok"});
}

// Reads back the records of a capture written to a memfd.
struct Record {
  uint64_t timestamp_us;
  std::vector<uint8_t> data;
};

// Walks the records behind the global header: seconds at offset 0 of each record header,
// microseconds at 4, the stored length at 8, then that many bytes. It reads at fixed offsets with
// pread, so the file position left by the writer does not matter.
std::vector<Record> read_records(int fd) {
  std::vector<uint8_t> all(size_t(lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(pread(fd, all.data(), all.size(), 0), ssize_t(all.size()));
  std::vector<Record> out;
  size_t at = kPcapGlobalHeaderSize;
  // The top byte is made unsigned before the shift; as an int, a value of 128 or more would run
  // into the sign bit.
  auto u32 = [&](size_t o) { return uint32_t(all[o] | all[o + 1] << 8 | all[o + 2] << 16 | uint32_t(all[o + 3]) << 24); };
  while (at + kPcapRecordHeaderSize <= all.size()) {
    uint32_t len = u32(at + 8);
    // 2000 seconds and 123 microseconds give 2000000123. The seconds are widened first, since the
    // product passes 32 bits from 4295 seconds on.
    Record r{uint64_t(u32(at)) * 1000000 + u32(at + 4), {}};
    r.data.assign(all.begin() + long(at + kPcapRecordHeaderSize), all.begin() + long(at + kPcapRecordHeaderSize + len));
    out.push_back(std::move(r));
    at += kPcapRecordHeaderSize + len;
  }
  // A wrong length or a cut-off header would leave the walk short of the end or past it.
  EXPECT_EQ(at, all.size()) << "the capture ends on a record boundary";
  return out;
}

// Interleaves the two directions to show that each keeps its own handshake progress and frame
// count: the host is already sending frames while the device has matched two of eight characters.
TEST(LinkCapture, WritesPseudoHeaderThenTheWireBytesPerDirection) {
  int fd = memfd_create("capture", 0);
  PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  LinkCapture capture(writer, kControl);
  capture.note("power-on", 1);
  capture.on_bytes(Direction::kDeviceToHost, bytes_of("1a"), 10);
  capture.on_bytes(Direction::kHostToDevice, bytes_of(kControl), 20);  // the host's side is through
  std::vector<uint8_t> bad = frame_bytes(3, "abcdef", 1);
  // The first 1000 bytes complete nothing, so no record has time 30; the remaining 24 finish the
  // frame at 40.
  capture.on_bytes(Direction::kHostToDevice, std::span(bad).first(1000), 30);
  capture.on_bytes(Direction::kHostToDevice, std::span(bad).subspan(1000), 40);
  // One call yields two records with the same time: the last six handshake bytes, then the frame
  // behind them.
  capture.on_bytes(Direction::kDeviceToHost, cat({bytes_of("2b3c4d"), frame_bytes(4, "abc")}), 2'000'000'123);
  // These five bytes stay in the framer until finish writes them. The time is earlier than the one
  // before, which the capture takes as given.
  capture.on_bytes(Direction::kDeviceToHost, std::vector<uint8_t>(5, 0xEE), 60);
  capture.finish(70);
  EXPECT_FALSE(capture.failed());

  std::vector<Record> r = read_records(fd);
  close(fd);
  // An assertion that stops the test, because the lines below index all seven records.
  ASSERT_EQ(r.size(), 7u);
  auto header = [](const Record& rec) { return std::vector<uint8_t>(rec.data.begin(), rec.data.begin() + 8); };
  using V = std::vector<uint8_t>;
  EXPECT_EQ(header(r[0]), (V{1, 1, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(r[0].data.begin() + 8, r[0].data.end()), "power-on");
  EXPECT_EQ(header(r[1]), (V{1, 1, 1, 0, 0, 0, 0, 0}));  // device handshake, offset 0
  EXPECT_EQ(r[1].data.size(), 8u + 2);
  EXPECT_EQ(header(r[2]), (V{1, 0, 1, 0, 0, 0, 0, 0}));  // host handshake
  EXPECT_EQ(header(r[3]), (V{1, 0, 0, 0, 0, 0, 0, 0}));  // host frame 0, check wrong
  EXPECT_EQ(r[3].timestamp_us, 40u) << "stamped when its last byte crossed";
  // A frame with a wrong check is flagged but otherwise kept byte for byte.
  EXPECT_EQ(V(r[3].data.begin() + 8, r[3].data.end()), bad);
  EXPECT_EQ(header(r[4]), (V{1, 1, 1, 0, 2, 0, 0, 0}));  // device handshake continues at offset 2
  EXPECT_EQ(header(r[5]), (V{1, 1, 0, 1, 0, 0, 0, 0}));  // device frame 0, check right
  EXPECT_EQ(r[5].timestamp_us, 2'000'000'123u);
  EXPECT_EQ(r[5].data.size(), 8u + 1024);
  EXPECT_EQ(header(r[6]), (V{1, 1, 2, 0, 1, 0, 0, 0}));  // device partial frame 1
  EXPECT_EQ(r[6].data.size(), 8u + 5);
}

TEST(LinkCapture, RedactorOverwritesSecretsAndFlagsTheFrameWithTheVerdictFromBefore) {
  int fd = memfd_create("capture", 0);
  PcapWriter writer(fd);
  ASSERT_TRUE(writer.write_header());
  LinkCapture capture(writer, "");
  // Stands in for a record with a secret: every payload byte of channel 1.
  capture.set_redactor([](Direction, std::span<uint8_t> frame) {
    if (frame[0] != 1) return false;
    // The payload length comes from the little-endian size field: six for "secret", so bytes 3 to
    // 8 are overwritten.
    std::fill(frame.begin() + 3, frame.begin() + 3 + (frame[1] | frame[2] << 8), uint8_t('*'));
    return true;
  });
  capture.on_bytes(Direction::kHostToDevice, frame_bytes(1, "secret"), 1);
  capture.on_bytes(Direction::kHostToDevice, frame_bytes(4, "plain"), 2);
  // Nothing calls finish here, so the test counts on each record having reached the descriptor by
  // the time on_bytes returns.
  std::vector<Record> r = read_records(fd);
  close(fd);
  ASSERT_EQ(r.size(), 2u);
  // The check bit stays set although the asterisks no longer fit the check, because the framer
  // judged the frame before the redactor ran.
  EXPECT_EQ(r[0].data[3], kFlagCheckOk | kFlagRedacted);
  EXPECT_EQ(std::string(r[0].data.begin() + 8 + 3, r[0].data.begin() + 8 + 3 + 6), "******");
  // The whole record is searched, so a copy left anywhere in it would be found, not just one at
  // the payload's place.
  std::string all(r[0].data.begin(), r[0].data.end());
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(r[1].data[3], kFlagCheckOk);
  EXPECT_EQ(std::string(r[1].data.begin() + 8 + 3, r[1].data.begin() + 8 + 3 + 5), "plain");
}

// The capture never keeps a secret: a Wi-Fi Connect request from the host
// loses its passphrase (the SSID stays), every backup record loses the
// key-area bytes after its 12-byte header, both ways, whatever its command
// or size, and a Matter PairingCodes frame loses its two codes. Other
// records are kept as they crossed the wire.
TEST(LinkCapture, SecretsNeverReachTheFile) {
  const std::string pass = "correct horse battery staple";
  // The 100-byte request has its type at 0, the SSID from 1, the passphrase from 35 and the
  // security mode at 99. Each replace swaps equal lengths, so the later offsets hold.
  auto wifi_request = [&](uint8_t type) {
    std::string p(100, '\0');
    p[0] = char(type);
    p.replace(1, 11, "velkor-home");
    p.replace(35, pass.size(), pass);
    p[99] = 2;  // WPA2
    return p;
  };
  // cmd, address, data size (little-endian), then the data.
  auto backup_record = [&](uint8_t cmd, size_t size) {
    // The size must be at least 12, or size - 12 wraps. A record of 20 bytes holds the first eight
    // characters of the pass, one of 12 holds none. The inner size field says 28 in every case, so
    // the short records contradict it and still have to be handled by the frame's size.
    std::string p(size, '\0');
    p[0] = char(cmd);
    p[4] = 0x10;  // address 0x10
    p[8] = char(pass.size());
    p.replace(12, std::min(pass.size(), size - 12), pass, 0, size - 12);
    return p;
  };
  // type, a zero byte, then (PairingCodes) success, QR code, manual code.
  auto matter_frame = [&](uint8_t type) {
    std::string p(538, '\0');
    p[0] = char(type);
    p[2] = 1;
    p.replace(3 + 12, pass.size(), pass);  // inside the QR code
    return p;
  };
  const Direction h2d = Direction::kHostToDevice, d2h = Direction::kDeviceToHost;
  // The Wi-Fi rows change one condition at a time from the redacted Connect: the type, the
  // channel, then the direction. Each change alone must leave the passphrase in place.
  struct Row {
    const char* label;
    Direction direction;
    uint8_t channel;
    std::string payload;
    bool redacted;
  } rows[] = {
      {"connect from the host", h2d, 1, wifi_request(2), true},
      {"scan from the host", h2d, 1, wifi_request(1), false},
      {"connect on another channel", h2d, 4, wifi_request(2), false},
      {"from the device", d2h, 1, wifi_request(2), false},
      {"backup write from the host", h2d, 6, backup_record(1, 524), true},
      {"backup read reply from the device", d2h, 6, backup_record(0, 524), true},
      {"short backup record", h2d, 6, backup_record(1, 20), true},
      {"backup header alone", h2d, 6, backup_record(5, 12), false},
      {"Matter pairing codes from the device", d2h, 8, matter_frame(6), true},
      {"another Matter frame", d2h, 8, matter_frame(2), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    int fd = memfd_create("capture", 0);
    PcapWriter writer(fd);
    ASSERT_TRUE(writer.write_header());
    LinkCapture capture(writer, "");
    capture.on_bytes(row.direction, frame_bytes(row.channel, row.payload), 1);
    std::vector<Record> r = read_records(fd);
    close(fd);
    ASSERT_EQ(r.size(), 1u);
    std::string all(r[0].data.begin(), r[0].data.end());
    // Only as much of the pass as the record could hold is searched for: eight characters for the
    // 20-byte record. For the bare 12-byte header that is an empty string, which find locates at
    // once, agreeing with the row's false.
    std::string secret = pass.substr(0, std::min(pass.size(), row.payload.size() - 12));
    // This tests both ways: a redacted row must have lost the secret, and the others must still
    // have it, so a redactor that clears too much fails as well.
    EXPECT_EQ(all.find(secret) == std::string::npos, row.redacted);
    // What is not secret stays: the SSID, the backup record's header, the
    // Matter frame's type and success byte.
    const size_t keep = row.channel == 6 ? 12 : row.channel == 8 ? 3 : 35;
    // Skips the 8-byte pseudo-header and the frame's channel and size bytes. For a Wi-Fi request
    // the 35 bytes compared end right before the passphrase.
    EXPECT_EQ(all.substr(8 + 3, keep), row.payload.substr(0, keep));
    // Every frame here was built valid, so the check bit is expected in all rows and only the
    // redaction bit varies.
    EXPECT_EQ(r[0].data[3], kFlagCheckOk | (row.redacted ? kFlagRedacted : 0));
  }
}

}  // namespace
}  // namespace velkor::host::capture
