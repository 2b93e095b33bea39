// The messages between `velkor-host up` (the daemon that owns the link) and
// the commands attached to it, over its unix control socket. Each message is
// a 4-byte header (type, channel, payload length as 16-bit little endian)
// and its payload. MessageReader reassembles messages from a byte stream and
// checks each against its type's rules before anyone acts on it: the daemon
// reads what other local processes write. Pure code; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link_frame.h"

namespace velkor::host::tool {

inline constexpr size_t kMessageHeaderSize = 4;
inline constexpr size_t kMaxMessagePayload = 0xffff;
inline constexpr uint8_t kProtocolVersion = 1;
// Longest client name ("shell (pid 1234)") the daemon takes.
inline constexpr size_t kMaxClientName = 120;
// Bytes of payload a client may have sent that the daemon has not yet
// passed to the link (acknowledged with kAccepted).
inline constexpr size_t kClientSendWindow = 16 * 1024;

enum class MessageType : uint8_t {
  // Client to daemon.
  kHello = 0x01,  // payload: version, flags (kWantFrames, kWantWire), then the client's name
  kOpen = 0x02,   // channel: claim it (announced to the device if not yet)
  kSend = 0x03,   // channel, payload: data for the device (at most kClientSendWindow)
  kClose = 0x04,  // channel: release it
  kStop = 0x05,   // end the daemon (velkor-host down)
  // Daemon to client.
  kWelcome = 0x81,       // payload: synchronised (0/1), device-ready mask (u16), link time in ms (u32)
  kSynchronised = 0x82,  // payload: link time in ms (u32), after a reset
  kDeviceReady = 0x83,   // channel
  kReceive = 0x84,       // channel, payload
  kFrame = 0x85,         // payload: a whole received frame (kFrameSize bytes)
  kWire = 0x86,          // channel: 1 sent, 0 received; payload: the bytes
  kFault = 0x87,         // payload: one line
  kRefused = 0x88,       // channel, payload: one line naming the holder
  kWaiting = 0x89,       // channel, payload: one line naming the holder
  kGranted = 0x8a,       // channel
  kAccepted = 0x8b,      // payload: bytes passed to the link (u32)
  kBye = 0x8c,           // payload: one line; the daemon is ending
};

inline constexpr uint8_t kWantFrames = 0x01;
inline constexpr uint8_t kWantWire = 0x02;

struct Message {
  MessageType type;
  uint8_t channel = 0;
  std::vector<uint8_t> payload;

  std::string_view text() const { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }
};

// The encoded message. `payload` must fit kMaxMessagePayload.
std::vector<uint8_t> encode_message(MessageType type, uint8_t channel, std::span<const uint8_t> payload = {});
std::vector<uint8_t> encode_text(MessageType type, uint8_t channel, std::string_view text);
std::vector<uint8_t> encode_u32(MessageType type, uint32_t value);

// Checks a message against its type's rules: known type of the expected
// direction, channel in range where one is named, payload sizes, a printable
// name. Empty when it holds, else the reason in a few words.
std::string check_client_message(const Message& message);
std::string check_daemon_message(const Message& message);

uint32_t read_u32(std::span<const uint8_t> bytes);  // little endian; bytes.size() >= 4

// Reassembles messages from a stream. After the first message that breaks
// the rules the reader stays failed (the peer is not one of ours).
class MessageReader {
 public:
  enum class Side { kDaemon, kClient };  // which side reads: the daemon reads clients' messages
  explicit MessageReader(Side side) : side_(side) {}

  void feed(std::span<const uint8_t> bytes);
  // The next whole, valid message; nullopt when none is complete yet or the
  // stream has failed.
  std::optional<Message> next();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t buffered() const { return buffer_.size() - head_; }

 private:
  Side side_;
  std::vector<uint8_t> buffer_;
  size_t head_ = 0;
  std::string error_;
};

// The client's HELLO as the daemon takes it.
struct Hello {
  uint8_t version;
  uint8_t flags;
  std::string name;
};
Hello parse_hello(const Message& checked);

}  // namespace velkor::host::tool
