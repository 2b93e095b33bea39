/*
 * Turns control messages into bytes and back, and refuses those that break their type's rules. The
 * encode functions put a 4-byte header before the payload. On the receiving end feed() appends
 * whatever bytes came in, and next() cuts one message at a time from the front and passes it to
 * the check for the reader's side. The first check that fails sets error_, which ends the stream
 * for good: feed() and next() then do nothing. parse_hello and read_u32 index without testing
 * sizes, so they must come after the checks.
 */
#include "daemon_protocol.h"

#include <algorithm>
#include <cassert>

namespace velkor::host::tool {

namespace {

bool valid_channel(uint8_t channel) { return channel < kChannelCount; }

// Space to tilde, so control characters and any byte above 0x7e fail. An empty text passes, which
// is why the hello check tests for that separately.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

std::vector<uint8_t> encode_message(MessageType type, uint8_t channel, std::span<const uint8_t> payload) {
  assert(payload.size() <= kMaxMessagePayload);
  std::vector<uint8_t> out;
  out.reserve(kMessageHeaderSize + payload.size());
  out.push_back(uint8_t(type));
  out.push_back(channel);
  // Low byte first: a payload of 300 bytes (0x012c) is announced as 2c 01.
  out.push_back(uint8_t(payload.size() & 0xff));
  out.push_back(uint8_t(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encode_text(MessageType type, uint8_t channel, std::string_view text) {
  // Long text is cut without notice, so it always fits the assert in encode_message and the 16-bit
  // length.
  text = text.substr(0, 1024);
  return encode_message(type, channel,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> encode_u32(MessageType type, uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return encode_message(type, 0, bytes);
}

uint32_t read_u32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::string check_client_message(const Message& m) {
  const size_t size = m.payload.size();
  switch (m.type) {
    case MessageType::kHello: {
      // Must come first: the lines below subtract 2 from size and read payload[0] and payload[1].
      if (size < 2) return "hello too short";
      if (size - 2 > kMaxClientName) return "client name too long";
      if (m.channel != 0) return "hello names a channel";
      if (m.payload[0] != kProtocolVersion) return "protocol version " + std::to_string(m.payload[0]) + " unknown";
      // Any bit outside the two known ones refuses the hello: 0x80 & ~0x03 leaves 0x80.
      if (m.payload[1] & ~(kWantFrames | kWantWire)) return "unknown hello flags";
      std::string_view name(reinterpret_cast<const char*>(m.payload.data()) + 2, size - 2);
      if (name.empty() || !printable(name)) return "client name empty or not printable";
      return {};
    }
    case MessageType::kOpen:
    case MessageType::kClose:
      if (!valid_channel(m.channel)) return "channel " + std::to_string(m.channel) + " out of range";
      if (size != 0) return "unexpected payload";
      return {};
    case MessageType::kSend:
      if (!valid_channel(m.channel)) return "channel " + std::to_string(m.channel) + " out of range";
      if (size > kClientSendWindow) return "payload beyond the send window";
      return {};
    case MessageType::kStop:
      if (size != 0 || m.channel != 0) return "malformed stop";
      return {};
    default: return "message type " + std::to_string(unsigned(m.type)) + " unknown";
  }
}

std::string check_daemon_message(const Message& m) {
  const size_t size = m.payload.size();
  switch (m.type) {
    case MessageType::kWelcome:
    case MessageType::kSynchronised:
    case MessageType::kAccepted:
    case MessageType::kFrame:
    case MessageType::kFault:
    case MessageType::kBye:
      if (m.channel != 0) return "a channel where none belongs";
      break;
    default: break;
  }
  switch (m.type) {
    // 7 is 1 byte for synchronised, 2 for the ready mask and 4 for the link time.
    case MessageType::kWelcome: return size == 7 ? "" : "malformed welcome";
    case MessageType::kSynchronised:
    case MessageType::kAccepted: return size == 4 ? "" : "malformed count";
    case MessageType::kDeviceReady:
    case MessageType::kGranted:
      return valid_channel(m.channel) && size == 0 ? "" : "malformed channel message";
    case MessageType::kReceive:
    case MessageType::kRefused:
    case MessageType::kWaiting: return valid_channel(m.channel) ? "" : "channel out of range";
    case MessageType::kFrame: return size == kFrameSize ? "" : "frame of the wrong size";
    // For kWire the channel byte carries the direction, so the type is not in the group above that
    // demands 0.
    case MessageType::kWire: return m.channel <= 1 ? "" : "unknown direction";
    case MessageType::kFault:
    case MessageType::kBye: return "";
    default: return "message type " + std::to_string(unsigned(m.type)) + " unknown";
  }
}

void MessageReader::feed(std::span<const uint8_t> bytes) {
  if (failed()) return;
  // All earlier bytes have been consumed, so the space can be reused without moving anything.
  if (head_ > 0 && head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Message> MessageReader::next() {
  if (failed()) return std::nullopt;
  const size_t available = buffer_.size() - head_;
  if (available < kMessageHeaderSize) return std::nullopt;
  const uint8_t* h = buffer_.data() + head_;
  const size_t length = size_t(h[2]) | size_t(h[3]) << 8;
  // A partial message stays buffered, header included, and is parsed again from its first byte on
  // the next call.
  if (available < kMessageHeaderSize + length) return std::nullopt;
  // Copies the payload, so the message outlives the erase below, which invalidates h.
  Message m{MessageType(h[0]), h[1], std::vector<uint8_t>(h + kMessageHeaderSize, h + kMessageHeaderSize + length)};
  head_ += kMessageHeaderSize + length;
  // Keep the buffer from growing with a long stream of small messages.
  if (head_ > 64 * 1024) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  error_ = side_ == Side::kDaemon ? check_client_message(m) : check_daemon_message(m);
  if (failed()) return std::nullopt;
  return m;
}

Hello parse_hello(const Message& m) {
  return {m.payload[0], m.payload[1], std::string(m.payload.begin() + 2, m.payload.end())};
}

}  // namespace velkor::host::tool
