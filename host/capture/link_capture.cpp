/*
 * Each direction's bytes go through its own StreamFramer, which cuts them into handshake pieces,
 * 1024-byte frames and, at the end, a partial frame. LinkCapture::write puts a pseudo-header
 * before each piece in one reused buffer and hands it to the PcapWriter. A frame's check is judged
 * on the wire bytes first; the redactor then works on the copy that gets written. The public
 * methods take the mutex, and write relies on its caller holding it. finish belongs after the last
 * on_bytes, since it empties the framers' half-filled buffers.
 */
#include "link_capture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "intercom_frame.h"
#include "wifi_records.h"

namespace velkor::host::capture {

// The header spells out 1024 without including the firmware's frame header, so the build stops
// here if the two sizes part.
static_assert(kCaptureFrameSize == INTERCOM_FRAME_SIZE);

// The sequence goes out low byte first: 258 becomes 2, 1, 0, 0.
std::array<uint8_t, kPseudoHeaderSize> encode_pseudo_header(const PseudoHeader& header) {
  return {kPseudoHeaderVersion,
          uint8_t(header.direction),
          uint8_t(header.kind),
          header.flags,
          uint8_t(header.sequence),
          uint8_t(header.sequence >> 8),
          uint8_t(header.sequence >> 16),
          uint8_t(header.sequence >> 24)};
}

// ---------------------------------------------------------------------------
// StreamFramer

void StreamFramer::feed(std::span<const uint8_t> bytes, const Emit& emit) {
  // The handshake: every byte up to the one that completes the control
  // string belongs to it, matching or not (the receiver skips strays).
  size_t i = 0;
  // A stray byte does not reset the progress: for the string "1a2b", the bytes "1ax2b" complete it
  // after five. matched_ lasts between calls, so the string may arrive in pieces.
  while (in_handshake() && i < bytes.size()) {
    if (bytes[i] == uint8_t(control_[matched_])) ++matched_;
    ++i;
  }
  if (i > 0) {
    // The packet carries the offset of its first byte, so the offset advances only after the emit.
    emit({PacketKind::kHandshake, handshake_offset_, bytes.first(i), false});
    handshake_offset_ += uint32_t(i);
  }
  bytes = bytes.subspan(i);
  while (!bytes.empty()) {
    // With 1000 bytes held and 100 arriving, 24 complete the frame and the loop puts the other 76
    // into the next one.
    size_t take = std::min(bytes.size(), kCaptureFrameSize - fill_);
    std::memcpy(frame_.data() + fill_, bytes.data(), take);
    fill_ += take;
    bytes = bytes.subspan(take);
    if (fill_ < kCaptureFrameSize) break;
    IntercomFrame frame;
    std::memcpy(&frame, frame_.data(), sizeof frame);
    emit({PacketKind::kFrame, frames_, frame_, intercom_frame_is_valid(&frame)});
    ++frames_;
    fill_ = 0;
  }
}

void StreamFramer::flush(const Emit& emit) {
  if (fill_ == 0) return;
  // The number is the one the frame would have had when complete; frames_ stays as it is.
  emit({PacketKind::kPartialFrame, frames_, std::span<const uint8_t>(frame_).first(fill_), false});
  fill_ = 0;
}

// ---------------------------------------------------------------------------
// LinkCapture

LinkCapture::LinkCapture(PcapWriter& writer, const std::string& control_string)
    : writer_(writer),
      framers_{StreamFramer(control_string), StreamFramer(control_string)},
      redactor_(redact_link_secrets) {}

// A frame is channel (1), data size (2, little-endian), payload, check.
namespace {
constexpr size_t kPayload = 3;

size_t payload_size(std::span<const uint8_t> frame) {
  // The size field can claim up to 65535, so it is cut to the 1019 bytes between header and check.
  // The frame must have at least five bytes or the subtraction wraps; redact_link_secrets lets
  // only whole frames through.
  return std::min(size_t(frame[1]) | size_t(frame[2]) << 8, frame.size() - kPayload - 2);
}

bool redact_wifi_passphrase(Direction direction, std::span<uint8_t> frame) {
  if (direction != Direction::kHostToDevice || payload_size(frame) != WIFI_REQUEST_SIZE) return false;
  if (frame[kPayload] != WifiRequestTypeConnect) return false;
  constexpr size_t at = kPayload + offsetof(WifiRequest, connect.credentials.passphrase);
  // The whole field is cleared, not just the text up to a terminator, so the passphrase's length
  // does not show either.
  std::fill_n(frame.begin() + at, WIFI_PASSPHRASE_FIELD_SIZE, uint8_t(0));
  return true;
}

// A backup record is command, address and data size (4 bytes each), then
// the data: raw bytes of the key area, whichever way and whatever the
// command says (a malformed record may carry them too).
bool redact_backup_data(std::span<uint8_t> frame) {
  // The frame's size decides, not the one inside the record. A claim of 2000 is cut to 1019 and
  // clears 1007 bytes, stopping right before the check.
  size_t size = payload_size(frame);
  if (size <= kBackupRecordHeaderSize) return false;
  std::fill_n(frame.begin() + kPayload + kBackupRecordHeaderSize, size - kBackupRecordHeaderSize, uint8_t(0));
  return true;
}
// A Matter PairingCodes frame (type 6, 538 bytes): the QR code and the
// manual code both carry the device's setup passcode.
bool redact_matter_pairing_codes(std::span<uint8_t> frame) {
  if (payload_size(frame) != kMatterFrameSize || frame[kPayload] != kMatterPairingCodesType) return false;
  std::fill_n(frame.begin() + kPayload + kMatterPairingCodesAt, kMatterPairingCodesSize, uint8_t(0));
  return true;
}
}  // namespace

bool redact_link_secrets(Direction direction, std::span<uint8_t> frame) {
  if (frame.size() != kCaptureFrameSize) return false;
  if (frame[0] == kWifiControlChannel) return redact_wifi_passphrase(direction, frame);
  if (frame[0] == kCryptoBackupChannel) return redact_backup_data(frame);
  if (frame[0] == kMatterChannel) return redact_matter_pairing_codes(frame);
  return false;
}

void LinkCapture::on_bytes(Direction direction, std::span<const uint8_t> bytes, uint64_t timestamp_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The framer emits before feed returns, so the lock covers the writes too and the packets of one
  // call stay together in the capture.
  framers_[size_t(direction)].feed(
      bytes, [&](const StreamFramer::Packet& p) { write(direction, p, timestamp_us); });
}

void LinkCapture::note(std::string_view text, uint64_t timestamp_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // A note belongs to no direction; the header byte still needs a value, and it is device to host.
  write(Direction::kDeviceToHost, {PacketKind::kNote, 0, bytes, false}, timestamp_us);
}

void LinkCapture::finish(uint64_t timestamp_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Direction d : {Direction::kHostToDevice, Direction::kDeviceToHost})
    framers_[size_t(d)].flush([&](const StreamFramer::Packet& p) { write(d, p, timestamp_us); });
}

bool LinkCapture::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_.failed();
}

std::string LinkCapture::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_.error();
}

void LinkCapture::set_redactor(Redactor redactor) {
  std::lock_guard<std::mutex> lock(mutex_);
  redactor_ = std::move(redactor);
}

// Must run with mutex_ held: packet_ and writer_ are shared by both directions, and locking again
// here would deadlock.
void LinkCapture::write(Direction direction, const StreamFramer::Packet& packet, uint64_t timestamp_us) {
  uint8_t flags = packet.check_ok ? kFlagCheckOk : 0;
  // The header's room is filled with zeros first, because the flags are known only once the
  // redactor has run on the bytes behind it.
  packet_.assign(kPseudoHeaderSize, 0);
  packet_.insert(packet_.end(), packet.bytes.begin(), packet.bytes.end());
  if (packet.kind == PacketKind::kFrame && redactor_ &&
      redactor_(direction, std::span<uint8_t>(packet_).subspan(kPseudoHeaderSize)))
    flags |= kFlagRedacted;
  auto header = encode_pseudo_header({direction, packet.kind, flags, packet.sequence});
  std::copy(header.begin(), header.end(), packet_.begin());
  writer_.write_packet(timestamp_us, packet_);
}

}  // namespace velkor::host::capture
