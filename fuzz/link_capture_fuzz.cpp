// Arbitrary bytes on the host link into the capture's framing (velkor-sim
// --capture and velkor-host monitor --pcap cut whatever crosses the wire):
// the first input byte picks the read size (bits 0-5), the rest is the
// stream. Every byte must come out in exactly one packet, in order;
// handshake offsets and frame numbers must follow each other; only whole
// frames are frames; the check verdict must be the frame code's own; the
// redactor must zero only payload bytes; each packet must make a pcap
// record of the right length; and a whole capture of the stream into a file
// must hold exactly those packets, both ways, behind a header of ours.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "intercom_frame.h"
#include "link_capture.h"
#include "pcap_writer.h"
#include "fuzz_check.h"

using namespace velkor::host::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t(data[0] % 64) * 37 + 1;  // 1 .. 2332 bytes per read
  const uint8_t* stream = data + 1;
  size_t length = size - 1;

  StreamFramer framer("1a2b3c4d");
  std::vector<uint8_t> seen;
  uint32_t next_handshake = 0, next_frame = 0;
  bool framing = false;
  size_t packets = 0;
  auto emit = [&](const StreamFramer::Packet& p) {
    switch (p.kind) {
      case PacketKind::kHandshake:
        FUZZ_CHECK(!framing);
        FUZZ_CHECK(p.sequence == next_handshake);
        next_handshake += uint32_t(p.bytes.size());
        break;
      case PacketKind::kFrame: {
        FUZZ_CHECK(p.bytes.size() == INTERCOM_FRAME_SIZE);
        FUZZ_CHECK(p.sequence == next_frame++);
        IntercomFrame f;
        std::memcpy(&f, p.bytes.data(), sizeof f);
        FUZZ_CHECK(p.check_ok == intercom_frame_is_valid(&f));
        // The redactor reads the frame's channel and size from the wire: it
        // only ever zeroes payload bytes, and says so when it touched any.
        for (Direction d : {Direction::kHostToDevice, Direction::kDeviceToHost}) {
          std::vector<uint8_t> copy(p.bytes.begin(), p.bytes.end());
          bool redacted = redact_link_secrets(d, copy);
          FUZZ_CHECK(std::equal(copy.begin(), copy.begin() + 3, p.bytes.begin()));
          FUZZ_CHECK(std::equal(copy.end() - 2, copy.end(), p.bytes.end() - 2));
          for (size_t i = 3; i < copy.size() - 2; ++i) FUZZ_CHECK(copy[i] == p.bytes[i] || copy[i] == 0);
          FUZZ_CHECK(redacted || std::equal(copy.begin(), copy.end(), p.bytes.begin()));
        }
        break;
      }
      case PacketKind::kPartialFrame:
        FUZZ_CHECK(p.bytes.size() > 0 && p.bytes.size() < INTERCOM_FRAME_SIZE);
        FUZZ_CHECK(p.sequence == next_frame);
        break;
      case PacketKind::kNote:
        FUZZ_CHECK(false);
    }
    if (p.kind != PacketKind::kHandshake) framing = true;
    FUZZ_CHECK(pcap_record(p.sequence, p.bytes).size() == kPcapRecordHeaderSize + p.bytes.size());
    seen.insert(seen.end(), p.bytes.begin(), p.bytes.end());
    ++packets;
  };
  for (size_t at = 0; at < length; at += chunk) {
    size_t n = length - at < chunk ? length - at : chunk;
    framer.feed({stream + at, n}, emit);
  }
  framer.flush(emit);
  FUZZ_CHECK(seen.size() == length);
  FUZZ_CHECK(length == 0 || std::memcmp(seen.data(), stream, length) == 0);

  // With bit 6 of the first byte, the same stream both ways through a
  // whole capture into a file (the system calls are slow, so not for every
  // input): it holds a header of ours, the same packets for each direction
  // (each with its record and pseudo-header), and the note.
  if (!(data[0] & 0x40)) return 0;
  int fd = memfd_create("capture", 0);
  FUZZ_CHECK(fd >= 0);
  {
    PcapWriter writer(fd);
    FUZZ_CHECK(writer.write_header());
    LinkCapture capture(writer, "1a2b3c4d");
    for (size_t at = 0; at < length; at += chunk) {
      size_t n = length - at < chunk ? length - at : chunk;
      capture.on_bytes(Direction::kHostToDevice, {stream + at, n}, at);
      capture.on_bytes(Direction::kDeviceToHost, {stream + at, n}, at);
    }
    capture.note("end", length);
    capture.finish(length);
    FUZZ_CHECK(!capture.failed() && capture.error().empty());
  }
  FUZZ_CHECK(pcap_file_has_header(fd));
  struct stat st;
  FUZZ_CHECK(fstat(fd, &st) == 0);
  const size_t record = kPcapRecordHeaderSize + kPseudoHeaderSize;
  FUZZ_CHECK(size_t(st.st_size) == kPcapGlobalHeaderSize + 2 * (packets * record + length) + record + 3);
  close(fd);
  return 0;
}
