// The host's view of link frames: channel identifiers as a type of their own,
// the meta frames of channel 11, the classification of a received frame and
// a text dump. The frame layout and its checksum are the firmware's own
// (intercom_frame.h), linked unchanged so both sides agree by construction.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "intercom_frame.h"

namespace velkor::host {

inline constexpr size_t kFrameSize = INTERCOM_FRAME_SIZE;
inline constexpr size_t kMaxPayload = INTERCOM_FRAME_DATA_SIZE;
// Service channels are 0 .. kChannelCount - 1; the next number carries meta frames.
inline constexpr unsigned kChannelCount = IntercomChannelIdMax;
inline constexpr uint8_t kMetaChannel = IntercomChannelIdMax;
// Payload size of every meta frame: type and channel.
inline constexpr size_t kMetaFrameSize = 2;

// A service channel. Only the named values exist; channel_from_number is the
// way in from a number.
enum class Channel : uint8_t {
  kInput = IntercomChannelIdInput,
  kWifiControl = IntercomChannelIdWifiControl,
  kWifiData = IntercomChannelIdWifiData,
  kStatusLights = IntercomChannelIdStatusLights,
  kCli = IntercomChannelIdCli,
  kBle = IntercomChannelIdBle,
  kCryptoBackup = IntercomChannelIdCryptoBackup,
  kTlsCrypto = IntercomChannelIdTlsCrypto,
  kMatter = IntercomChannelIdMatter,
  kSlInfo = IntercomChannelIdSlInfo,
  kDebug = IntercomChannelIdDebug,
};

inline unsigned channel_number(Channel channel) { return static_cast<unsigned>(channel); }

// The channel numbered `number`, or nothing above 10.
std::optional<Channel> channel_from_number(unsigned number);

// The firmware's name of the channel ("Input", "Wifi", ... "Debug").
std::string_view channel_name(Channel channel);

// A channel written as its number (0-10) or its name in any letter case.
std::optional<Channel> parse_channel(std::string_view text);

enum class MetaType : uint8_t { kChannelReady = 0, kHeartbeat = 1 };

struct MetaFrame {
  MetaType type;
  Channel channel;  // kChannelReady: the channel the sender opened; kHeartbeat: kInput (0)
};

// A checksum-valid frame on a service channel; `payload` points into the frame.
struct DataFrame {
  Channel channel;
  std::span<const uint8_t> payload;
};

// A frame that a conforming peer cannot send.
struct BadFrame {
  bool corrupt;         // the checksum or size failed (otherwise well-summed but malformed)
  std::string reason;   // one line, e.g. "Corrupt frame received"
};

// Classifies 1024 received bytes: corrupt (invalid size or check), a service
// frame, a meta frame, or malformed (channel above 11; a meta frame not of 2
// bytes, of an unknown type, or naming a channel above 10). Never reads
// outside the frame.
std::variant<DataFrame, MetaFrame, BadFrame> classify_frame(const IntercomFrame& frame);

// The payload of a meta frame.
std::array<uint8_t, kMetaFrameSize> encode_meta(const MetaFrame& meta);

// The frame in the firmware's dump layout (chan, size, all 1019 payload bytes
// 32 to a line, check), with "\n" line ends.
std::string dump_frame(const IntercomFrame& frame);

}  // namespace velkor::host
