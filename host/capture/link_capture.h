// LinkCapture: turns the two byte streams of the host link, as they cross
// the wire, into pcap packets (pcap_writer.h) that the Wireshark dissector in
// tools/wireshark/velkor.lua decodes. Each direction is framed the way its
// receiver frames it: the commit-hash handshake first (the receiver skips
// bytes until it has seen every character of the control string in order),
// then 1024-byte frames counted from the end of the handshake, with no
// resynchronisation. Every packet starts with an 8-byte pseudo-header:
//
//   offset 0  u8      version, 1
//   offset 1  u8      direction: 0 host to device, 1 device to host
//   offset 2  u8      kind: 0 frame (1024 bytes follow), 1 handshake bytes,
//                     2 partial frame (the bytes of a frame the capture
//                     ended inside), 3 note (UTF-8 text from the capturing
//                     tool: power-on, capture start)
//   offset 3  u8      flags: bit 0 the frame's size and check are right
//                     (frames only; judged before any redaction); bit 1
//                     secret bytes of the frame were overwritten by the
//                     capturing side (set_redactor); other bits 0
//   offset 4  u32 LE  sequence: frames and partial frames, the frame's number
//                     in its direction since the handshake (0 first);
//                     handshake bytes, the offset of the first byte in its
//                     direction's handshake; notes, 0
//
// Thread-safe: the simulator feeds the two directions from two threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcap_writer.h"

namespace velkor::host::capture {

enum class Direction : uint8_t { kHostToDevice = 0, kDeviceToHost = 1 };
enum class PacketKind : uint8_t { kFrame = 0, kHandshake = 1, kPartialFrame = 2, kNote = 3 };

inline constexpr uint8_t kPseudoHeaderVersion = 1;
inline constexpr size_t kPseudoHeaderSize = 8;
inline constexpr uint8_t kFlagCheckOk = 0x01;
inline constexpr uint8_t kFlagRedacted = 0x02;
inline constexpr size_t kCaptureFrameSize = 1024;

struct PseudoHeader {
  Direction direction;
  PacketKind kind;
  uint8_t flags;
  uint32_t sequence;
};

std::array<uint8_t, kPseudoHeaderSize> encode_pseudo_header(const PseudoHeader& header);

// One direction's stream cut into packets, as its receiver cuts it.
class StreamFramer {
 public:
  struct Packet {
    PacketKind kind;
    uint32_t sequence;
    std::span<const uint8_t> bytes;  // valid during the emit call only
    bool check_ok;                   // frames: intercom_frame_is_valid
  };
  using Emit = std::function<void(const Packet&)>;

  // An empty control string means the stream is framed from its first byte.
  explicit StreamFramer(std::string control_string) : control_(std::move(control_string)) {}

  // Consumes bytes; emits the handshake bytes among them (one packet per
  // call, at most) and every frame they complete.
  void feed(std::span<const uint8_t> bytes, const Emit& emit);
  // Emits the bytes of an unfinished frame, if any, and forgets them.
  void flush(const Emit& emit);

  bool in_handshake() const { return matched_ < control_.size(); }
  uint32_t frames() const { return frames_; }

 private:
  std::string control_;
  size_t matched_ = 0;
  uint32_t handshake_offset_ = 0;
  uint32_t frames_ = 0;
  std::array<uint8_t, kCaptureFrameSize> frame_{};
  size_t fill_ = 0;
};

class LinkCapture {
 public:
  // Writes through `writer` (which must outlive the capture and already has
  // its global header). `control_string` is the link's commit hash.
  LinkCapture(PcapWriter& writer, const std::string& control_string);

  // Bytes that crossed the wire in `direction` at `timestamp_us` (the
  // capture's clock; a frame is stamped with the time of the call that
  // completed it).
  void on_bytes(Direction direction, std::span<const uint8_t> bytes, uint64_t timestamp_us);
  // Called with every frame (1024 bytes, a copy) before it is written; it
  // overwrites secret bytes in place (a passphrase, key material) and
  // returns true if it did, which sets kFlagRedacted. Runs under the
  // capture's lock; must not call back into the capture.
  // The default is redact_link_secrets.
  using Redactor = std::function<bool(Direction, std::span<uint8_t> frame)>;
  void set_redactor(Redactor redactor);

  // A note packet with `text`.
  void note(std::string_view text, uint64_t timestamp_us);
  // Writes what is left of unfinished frames as partial frames.
  void finish(uint64_t timestamp_us);

  bool failed() const;
  std::string error() const;

 private:
  void write(Direction direction, const StreamFramer::Packet& packet, uint64_t timestamp_us);

  mutable std::mutex mutex_;
  PcapWriter& writer_;
  StreamFramer framers_[2];
  Redactor redactor_;
  std::vector<uint8_t> packet_;
};

// The secrets a frame of the link may carry, overwritten with zeros: the
// passphrase of a Wi-Fi Connect request (channel 1), the data of every
// backup record (channel 6, both ways: the key area's raw bytes, past the
// 12-byte command, address and size) and the pairing codes of a Matter
// PairingCodes frame (channel 8: QR code and manual code, which carry the
// setup passcode). Returns true if it overwrote any.
inline constexpr uint8_t kWifiControlChannel = 1;
inline constexpr uint8_t kCryptoBackupChannel = 6;
inline constexpr size_t kBackupRecordHeaderSize = 12;
inline constexpr uint8_t kMatterChannel = 8;
inline constexpr size_t kMatterFrameSize = 538;
inline constexpr uint8_t kMatterPairingCodesType = 6;
inline constexpr size_t kMatterPairingCodesAt = 3;     // QR code (256 bytes), then manual code (27)
inline constexpr size_t kMatterPairingCodesSize = 283;
bool redact_link_secrets(Direction direction, std::span<uint8_t> frame);

}  // namespace velkor::host::capture
