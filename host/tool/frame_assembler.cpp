/*
 * Puts Ethernet frames back together from payloads that carry no end mark. add() hands a payload
 * to start() when nothing is pending, else appends it to the pending frame; expected_, zero when
 * nothing is pending, decides which. The spans returned point into frame_, which the next call may
 * change.
 */
#include "frame_assembler.h"

#include <algorithm>

namespace velkor::host::tool {

namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr size_t kEthernetMin = 60;   // the device pads shorter frames
constexpr size_t kArpSize = 28;       // Ethernet/IPv4 ARP

}  // namespace

size_t FrameAssembler::announced_length(std::span<const uint8_t> head) {
  if (head.size() < kEthernetHeader + 4) return 0;
  uint16_t type = uint16_t(head[12] << 8 | head[13]);
  size_t length = 0;
  if (type == kEtherTypeIpv4 && (head[14] >> 4) == 4) {
    // An IPv4 total length of 1500 (0x05dc) gives 1514, so a first piece of 1019 bytes waits for
    // 495 more.
    length = kEthernetHeader + (size_t(head[16]) << 8 | head[17]);
  } else if (type == kEtherTypeArp) {
    length = kEthernetHeader + kArpSize;
  } else {
    return 0;
  }
  return std::max(length, kEthernetMin);
}

void FrameAssembler::drop() {
  dropped_++;
  expected_ = 0;
  frame_.clear();
}

std::optional<std::span<const uint8_t>> FrameAssembler::start(std::span<const uint8_t> piece) {
  if (piece.size() < kEthernetHeader || piece.size() > kPiece) {
    drop();
    return std::nullopt;
  }
  frame_.assign(piece.begin(), piece.end());
  // A short payload is taken as a whole frame without a look at its header.
  if (piece.size() < kPiece) return std::span<const uint8_t>(frame_);
  size_t length = announced_length(piece);
  if (length == 0 || length > kEthernetMax) {
    drop();
    return std::nullopt;
  }
  if (length <= kPiece) return std::span<const uint8_t>(frame_);
  expected_ = length;
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> FrameAssembler::add(std::span<const uint8_t> piece) {
  if (expected_ == 0) return start(piece);
  // A piece that overshoots is discarded with the frame and does not start a new one.
  if (frame_.size() + piece.size() > expected_) {
    // More than the frame announced: the pieces do not belong together.
    drop();
    return std::nullopt;
  }
  frame_.insert(frame_.end(), piece.begin(), piece.end());
  if (frame_.size() == expected_) {
    expected_ = 0;
    return std::span<const uint8_t>(frame_);
  }
  if (piece.size() < kPiece) drop();  // the device ended the frame early
  return std::nullopt;
}

}  // namespace velkor::host::tool
