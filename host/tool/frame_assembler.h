// FrameAssembler: velkor-host netdev's reassembly of the Ethernet frames
// the device sends on channel 2 (pure: bytes in, frames out; one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkor::host::tool {

// Rebuilds the Ethernet frames the device sends on channel 2. The device
// splits a frame longer than one link frame's payload (1019 bytes) into
// consecutive link frames, and nothing on the wire marks where a frame ends:
// a payload shorter than 1019 bytes is a whole frame (or the last piece of
// one); a full 1019-byte payload is a frame whose length is read from its
// IPv4 header (total length) or its ARP size, and when that is longer the
// following payloads complete it. A full payload of any other kind, a length
// beyond an Ethernet frame, or pieces that do not add up to the length are
// dropped and counted.
class FrameAssembler {
 public:
  static constexpr size_t kPiece = 1019;
  static constexpr size_t kEthernetHeader = 14;
  static constexpr size_t kEthernetMax = 1514;  // no FCS

  // Takes one channel-2 payload; the finished frame when this payload ends
  // one (valid until the next call).
  std::optional<std::span<const uint8_t>> add(std::span<const uint8_t> piece);

  uint64_t dropped() const { return dropped_; }
  bool assembling() const { return expected_ != 0; }

  // The length a frame starting with `head` (a full payload) announces, or
  // 0 when it cannot be told.
  static size_t announced_length(std::span<const uint8_t> head);

 private:
  std::optional<std::span<const uint8_t>> start(std::span<const uint8_t> piece);
  void drop();

  std::vector<uint8_t> frame_;
  size_t expected_ = 0;  // non-zero while a frame is being put together
  uint64_t dropped_ = 0;
};

}  // namespace velkor::host::tool
