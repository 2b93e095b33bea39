// Arbitrary bytes from the device side into the host's link engine.
//
// The first input byte chooses the mode and the read size (bits 0-4), so
// frames and handshake characters are split at every possible boundary:
//   bit 7 clear: the engine is synchronised first, then the rest of the input
//                arrives as frames, and the outcome is checked against a
//                frame-by-frame oracle written here from the frame rules;
//   bit 7 set:   the whole rest goes through the handshake as well (only the
//                sanitizers and the engine's own consistency are checked);
//   bit 6 set:   every complete 1024-byte block gets its correct check first,
//                so the run explores well-summed frames (channels, meta
//                frames, sizes) instead of stopping at the checksum;
//   bit 5 set:   the engine has no handlers (each may be empty), and only
//                the link's end is checked against the oracle.
// After synchronisation a last piece shorter than a frame is the start of
// one whose other bytes are zero, so short inputs reach the frame rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "intercom_frame.h"
#include "link_engine.h"
#include "fuzz_check.h"

using namespace velkor::host;

namespace {

constexpr std::string_view kHash = "1a2b3c4d";

// What a conforming peer may send, decided without the engine's code: a
// valid size and check (the firmware's own validity test), a channel up to
// 11, and for channel 11 a two-byte meta frame of type 0 naming a channel up
// to 10, or type 1.
bool acceptable(const IntercomFrame& frame) {
  if (!intercom_frame_is_valid(&frame)) return false;
  if (frame.channel_id < 11) return true;
  if (frame.channel_id > 11 || frame.data_size != 2) return false;
  if (frame.data[0] == 1) return true;
  return frame.data[0] == 0 && frame.data[1] <= 10;
}

struct Counts {
  size_t frames = 0;    // frame handler calls
  size_t payloads = 0;  // receive handler calls
  size_t faults = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool through_handshake = data[0] & 0x80;
  const bool fix_checks = data[0] & 0x40;
  const bool without_handlers = data[0] & 0x20;
  const size_t chunk = 1 + size_t(data[0] & 0x1F) * 33;
  std::vector<uint8_t> bytes(data + 1, data + size);
  size_t frames_from = through_handshake ? kHash.size() : 0;
  if (bytes.size() > frames_from && (bytes.size() - frames_from) % kFrameSize != 0)
    bytes.resize(bytes.size() + kFrameSize - (bytes.size() - frames_from) % kFrameSize, 0);
  if (fix_checks) {
    size_t skip = through_handshake ? kHash.size() : 0;  // frames start after the handshake
    for (size_t at = skip; at + kFrameSize <= bytes.size(); at += kFrameSize) {
      IntercomFrame frame;
      std::memcpy(&frame, bytes.data() + at, kFrameSize);
      frame.check = intercom_frame_get_checksum(&frame);
      std::memcpy(bytes.data() + at, &frame, kFrameSize);
    }
  }
  std::span<const uint8_t> input(bytes);

  Counts counts;
  LinkEngine::Handlers handlers;
  handlers.frame = [&](const IntercomFrame& f) {
    ++counts.frames;
    FUZZ_CHECK(f.channel_id <= 11 && f.data_size <= INTERCOM_FRAME_DATA_SIZE);
  };
  handlers.receive = [&](Channel c, std::span<const uint8_t> payload) {
    ++counts.payloads;
    FUZZ_CHECK(channel_number(c) < kChannelCount && payload.size() <= kMaxPayload);
    // The names the tools print and parse name the channel delivered on.
    FUZZ_CHECK(channel_from_number(channel_number(c)) == c);
    FUZZ_CHECK(parse_channel(channel_name(c)) == c);
    FUZZ_CHECK(parse_channel(std::to_string(channel_number(c))) == c);
    // And whatever a payload says, read as a channel typed on a command
    // line (monitor --open), names a real channel or nothing.
    std::string_view text(reinterpret_cast<const char*>(payload.data()), std::min<size_t>(payload.size(), 24));
    if (auto named = parse_channel(text)) FUZZ_CHECK(channel_number(*named) < kChannelCount);
  };
  handlers.fault = [&](const LinkFault& fault) {
    ++counts.faults;
    FUZZ_CHECK(!fault.message.empty());
  };
  // Every handler may be empty: the engine works the same without them.
  LinkEngine engine({std::string(kHash)}, without_handlers ? LinkEngine::Handlers{} : handlers, milliseconds(0));
  engine.open_channel(Channel::kCli);
  if (!through_handshake) {
    // As the device sends it: one character per read, each after our answer.
    for (char c : kHash) engine.on_bytes(std::span(reinterpret_cast<const uint8_t*>(&c), 1));
    FUZZ_CHECK(engine.synchronised());
    (void)engine.take_output();
  }

  milliseconds now(0);
  for (size_t at = 0; at < input.size() && !engine.failed(); at += chunk) {
    now += milliseconds(7);
    engine.on_time(now);
    engine.on_bytes(input.subspan(at, std::min(chunk, input.size() - at)));
    if (engine.has_output()) engine.consume_output(engine.output().size());
  }
  // What the host may send stays possible only while the link works, and
  // within the queue's bound: a payload of a size the input chooses, on a
  // channel it chooses, all or nothing.
  const uint8_t probe[] = {1, 2, 3};
  FUZZ_CHECK(engine.send(Channel::kCli, probe) == engine.synchronised());
  const Channel on = static_cast<Channel>(data[0] % kChannelCount);
  engine.open_channel(on);
  std::vector<uint8_t> reply(size % (3 * kMaxPayload + 7), 0x5A);
  const size_t space = engine.send_space();
  const size_t queued = engine.queued_bytes();
  const bool sent = engine.send(on, reply);
  FUZZ_CHECK(sent == (engine.synchronised() && reply.size() <= space));
  FUZZ_CHECK(engine.queued_bytes() == queued + (sent ? (reply.empty() ? 1 : (reply.size() + kMaxPayload - 1) / kMaxPayload) * kFrameSize : 0));
  while (engine.has_output()) engine.consume_output(std::min<size_t>(engine.output().size(), 700));
  // Time runs on: a handshake left unfinished fails with its report, a
  // working link sends its heartbeat.
  engine.on_time(now + milliseconds(6000));
  (void)engine.next_deadline();
  (void)engine.take_output();
  FUZZ_CHECK(without_handlers || counts.faults == (engine.failed() ? 1u : 0u));
  if (through_handshake) return 0;

  // The oracle: frames are consecutive 1024-byte blocks; every acceptable
  // block before the first unacceptable one is delivered, and that one (if
  // any, among the complete blocks) ends the link.
  size_t expected_frames = 0;
  bool expected_fault = false;
  for (size_t at = 0; at + kFrameSize <= input.size(); at += kFrameSize) {
    IntercomFrame frame;
    std::memcpy(&frame, input.data() + at, kFrameSize);
    if (!acceptable(frame)) {
      expected_fault = true;
      break;
    }
    ++expected_frames;
  }
  FUZZ_CHECK(without_handlers || counts.frames == expected_frames);
  FUZZ_CHECK(engine.failed() == expected_fault);
  FUZZ_CHECK(counts.payloads <= counts.frames);
  return 0;
}
