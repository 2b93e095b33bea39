// Channel-2 payloads, both ways. From the host, each payload is one Ethernet
// frame for the NWP: the firmware takes it only when it can be one. From the
// device, velkor-host netdev puts frames longer than one link frame together
// again from their pieces: whatever the pieces, a frame that comes out is
// 14..1514 bytes, is the bytes fed in order, and a piece never ends up in two
// frames. The input is a sequence of pieces, each a two-byte length (bounded
// by a link frame's 1019 bytes) and its bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "frame_assembler.h"
#include "wifi_net_rx.h"

using velkor::host::tool::FrameAssembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameAssembler assembler;
  std::vector<uint8_t> fed;  // every byte fed since the last frame or drop
  uint64_t drops = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = (size_t(data[at]) | size_t(data[at + 1]) << 8) % (FrameAssembler::kPiece + 1);
    at += 2;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> piece(data + at, data + at + length);  // exact size for ASan
    at += length;

    // The firmware's side: one host frame for the NWP.
    FUZZ_CHECK(wifi_net_host_frame_valid(piece.size()) == (piece.size() >= 14 && piece.size() <= 1514));

    // The host's side: pieces from the device.
    const bool was_assembling = assembler.assembling();
    if (!was_assembling) fed.clear();
    fed.insert(fed.end(), piece.begin(), piece.end());
    auto frame = assembler.add(piece);
    if (assembler.dropped() != drops) {
      FUZZ_CHECK(assembler.dropped() == drops + 1);
      FUZZ_CHECK(!frame && !assembler.assembling());
      drops = assembler.dropped();
      fed.clear();
      continue;
    }
    if (frame) {
      FUZZ_CHECK(frame->size() >= 14 && frame->size() <= FrameAssembler::kEthernetMax);
      FUZZ_CHECK(frame->size() == fed.size() && memcmp(frame->data(), fed.data(), fed.size()) == 0);
      FUZZ_CHECK(!assembler.assembling());
      if (was_assembling) FUZZ_CHECK(frame->size() == FrameAssembler::announced_length(*frame));
      fed.clear();
    } else {
      FUZZ_CHECK(assembler.assembling());
      FUZZ_CHECK(fed.size() < FrameAssembler::kEthernetMax);
    }
  }
  return 0;
}
