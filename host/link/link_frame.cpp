/*
 * Converts between raw link frames and typed values. classify_frame checks a received frame, then
 * sorts it by channel number into a service payload, a meta message or an error text; encode_meta
 * builds the two payload bytes of a meta frame, and dump_frame prints a frame as hex without
 * judging it. The casts to Channel follow a test against kChannelCount, and no state is kept
 * between calls.
 */
#include "link_frame.h"

#include <cstdio>

namespace velkor::host {

std::optional<Channel> channel_from_number(unsigned number) {
  if (number >= kChannelCount) return std::nullopt;
  return static_cast<Channel>(number);
}

std::string_view channel_name(Channel channel) {
  unsigned number = channel_number(channel);
  // A Channel made by casting an out-of-range number must not index the table.
  if (number >= kChannelCount) return "?";
  return intercom_channel_names[number];
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Three digits at most keep the value at 999 or below, so the sum cannot overflow. Leading zeros
// pass: "010" gives 10. "4096" is refused by its length alone.
std::optional<unsigned> parse_small_number(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  return value;
}

}  // namespace

std::optional<Channel> parse_channel(std::string_view text) {
  // Text that is a number is settled here: "11" becomes 11, fails the range check and returns
  // nothing without trying the names.
  if (auto number = parse_small_number(text)) return channel_from_number(*number);
  for (unsigned n = 0; n < kChannelCount; ++n)
    if (equal_ignoring_case(text, intercom_channel_names[n])) return static_cast<Channel>(n);
  return std::nullopt;
}

std::variant<DataFrame, MetaFrame, BadFrame> classify_frame(const IntercomFrame& frame) {
  // Has to come first: the payload span below takes its length from data_size.
  if (!intercom_frame_is_valid(&frame)) return BadFrame{true, "Corrupt frame received"};
  // Copies: the fields of the packed frame may be unaligned.
  const uint8_t channel = frame.channel_id;
  const uint16_t size = frame.data_size;
  if (channel < kChannelCount) return DataFrame{static_cast<Channel>(channel), {frame.data, size}};
  if (channel != kMetaChannel)
    return BadFrame{false, "Frame on unknown channel " + std::to_string(channel) + " received"};
  if (size != kMetaFrameSize)
    return BadFrame{false, "Meta frame of " + std::to_string(size) + " bytes received (2 expected)"};
  const uint8_t type = frame.data[0];
  const uint8_t named = frame.data[1];
  // The second byte is ignored for a heartbeat; whatever it holds, the result names kInput.
  if (type == uint8_t(MetaType::kHeartbeat)) return MetaFrame{MetaType::kHeartbeat, Channel::kInput};
  if (type != uint8_t(MetaType::kChannelReady))
    return BadFrame{false, "Meta frame of unknown type " + std::to_string(type) + " received"};
  std::optional<Channel> ready = channel_from_number(named);
  if (!ready) return BadFrame{false, "Channel-ready meta frame for unknown channel " + std::to_string(named) + " received"};
  return MetaFrame{MetaType::kChannelReady, *ready};
}

std::array<uint8_t, kMetaFrameSize> encode_meta(const MetaFrame& meta) {
  uint8_t channel = meta.type == MetaType::kChannelReady ? uint8_t(channel_number(meta.channel)) : 0;
  return {uint8_t(meta.type), channel};
}

std::string dump_frame(const IntercomFrame& frame) {
  char text[64];
  std::snprintf(text, sizeof text, "chan : %u\nsize : %u\ndata : \n", unsigned(frame.channel_id),
                unsigned(frame.data_size));
  std::string out = text;
  // Three characters per byte, and 64 spare for the 31 line breaks and the 15 characters of the
  // check line.
  out.reserve(out.size() + kMaxPayload * 3 + 64);
  for (size_t i = 0; i < kMaxPayload; ++i) {
    if (i != 0 && i % 32 == 0) out += '\n';
    std::snprintf(text, sizeof text, "%02X ", unsigned(frame.data[i]));
    out += text;
  }
  std::snprintf(text, sizeof text, "\ncheck: 0x%04X\n", unsigned(frame.check));
  return out + text;
}

}  // namespace velkor::host
