// The host-bound frames of channel 2 put together again: whole frames pass
// as they come, IPv4 frames longer than one link frame are joined from their
// pieces, and what cannot be told apart is dropped and counted, never glued
// onto the next frame.
#include "frame_assembler.h"

#include <gtest/gtest.h>

#include <vector>

using velkor::host::tool::FrameAssembler;

namespace {

using Bytes = std::vector<uint8_t>;

// An Ethernet frame of `size` bytes of `type`; IPv4 frames announce
// `ip_length` (default: the rest of the frame). Bytes count up so that any
// reordering shows.
Bytes frame(size_t size, uint16_t type, size_t ip_length = 0) {
  Bytes f(size);
  for (size_t i = 0; i < size; i++) f[i] = uint8_t(i * 7 + 3);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  if (type == 0x0800 && size >= 18) {
    size_t length = ip_length ? ip_length : size - 14;
    f[14] = 0x45;
    f[16] = uint8_t(length >> 8);
    f[17] = uint8_t(length);
  }
  return f;
}

// The pieces the device sends for `f`: 1019 bytes each, the rest last.
std::vector<Bytes> pieces(const Bytes& f) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < f.size(); at += FrameAssembler::kPiece)
    out.emplace_back(f.begin() + at, f.begin() + std::min(f.size(), at + FrameAssembler::kPiece));
  return out;
}

// Feeds every piece; the frames that came out.
std::vector<Bytes> feed(FrameAssembler& a, const std::vector<Bytes>& in) {
  std::vector<Bytes> out;
  for (const Bytes& p : in)
    if (auto f = a.add(p)) out.emplace_back(f->begin(), f->end());
  return out;
}

TEST(FrameAssembler, WholeAndSplitFramesComeOutAsSent) {
  struct Row {
    const char* label;
    Bytes frame;
  };
  const Row rows[] = {
      {"ARP, padded to 60", frame(60, 0x0806)},
      {"IPv4 within one piece", frame(600, 0x0800)},
      {"IPv4 of exactly one piece", frame(1019, 0x0800)},
      {"IPv4 one byte over one piece", frame(1020, 0x0800)},
      {"IPv4 at the Ethernet maximum", frame(1514, 0x0800)},
      {"IPv4 shorter than its padding", frame(60, 0x0800, 28)},
      {"another type within one piece", frame(900, 0x88CC)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FrameAssembler a;
    // Each frame twice in a row: the second starts cleanly after the first.
    std::vector<Bytes> in = pieces(row.frame);
    std::vector<Bytes> twice = in;
    twice.insert(twice.end(), in.begin(), in.end());
    std::vector<Bytes> out = feed(a, twice);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], row.frame);
    EXPECT_EQ(out[1], row.frame);
    EXPECT_EQ(a.dropped(), 0u);
    EXPECT_FALSE(a.assembling());
  }
}

TEST(FrameAssembler, PiecesThatCannotBeToldApartAreDroppedAndCounted) {
  const Bytes good = frame(200, 0x0800);
  struct Row {
    const char* label;
    std::vector<Bytes> in;
    size_t dropped;
  };
  Bytes unknown_full = frame(1019, 0x88CC);
  Bytes big = frame(1400, 0x0800);
  Bytes huge_claim = frame(1019, 0x0800, 1600);  // beyond an Ethernet frame
  Bytes too_long_rest(700, 0xAA);                // more than the 381 bytes announced
  Bytes early_end(100, 0xBB);                    // less than announced, and not a full piece
  std::vector<Bytes> split = pieces(big);
  const Row rows[] = {
      {"shorter than an Ethernet header", {Bytes(13, 0), good}, 1},
      {"empty", {Bytes(), good}, 1},
      {"a full piece of an unknown type", {unknown_full, good}, 1},
      {"a length beyond an Ethernet frame", {huge_claim, good}, 1},
      {"a rest longer than announced", {split[0], too_long_rest, good}, 1},
      {"a rest shorter than announced", {split[0], early_end, good}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FrameAssembler a;
    std::vector<Bytes> out = feed(a, row.in);
    EXPECT_EQ(a.dropped(), row.dropped);
    ASSERT_EQ(out.size(), 1u) << "the frame after the bad one comes through alone";
    EXPECT_EQ(out[0], good);
  }
}

}  // namespace
