// LinkEngine: the host microcontroller's side of the link protocol, without
// sockets or clocks. It is fed received bytes and the current time, and
// yields the bytes to send; the caller moves them (a socket in real time,
// another engine or the simulated board in virtual time). It does the
// commit-hash handshake, then frames: channel-ready announcements, heartbeats,
// payloads split into frames, received frames checked with the firmware's own
// checksum code and delivered per channel. Every link fault is final, as on
// the device. Not synchronised: one thread drives an engine, and handlers run
// inside on_bytes/on_time on that thread (they may call send/open_channel).
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_link.h"
#include "link_frame.h"

namespace velkor::host {

using std::chrono::milliseconds;

struct LinkFault {
  enum class Kind {
    kSync,     // the handshake did not complete within its budget, or the
               // peer sends something else than the handshake
    kFraming,  // a corrupt or malformed frame arrived
  };
  Kind kind;
  std::string message;  // one line: "Handshake failure, possible version mismatch", "Corrupt frame received", ...
  std::string detail;   // what helps the user: the characters received, or the frame's dump
};

class LinkEngine : public LinkPort {
 public:
  // Which side of the handshake this engine plays. The device (the
  // co-processor's firmware) sends character i of the control string and then
  // waits for the peer's character i; the host waits for the device's
  // character i and answers with its own. kDevice lets a test or a simulation
  // stand in for the firmware; everything after the handshake is symmetric.
  enum class Role { kHost, kDevice };

  enum class State { kSynchronising, kSynchronised, kFailed };

  // The handshake must complete this long after the engine starts (the
  // firmware gives itself the same budget).
  static constexpr milliseconds kHandshakeBudget{2000};
  // A heartbeat meta frame goes out at synchronisation and then this often.
  static constexpr milliseconds kHeartbeatPeriod{5000};

  struct Options {
    // The build's commit hash (8 characters); both sides must hold the same.
    std::string control_string;
    Role role = Role::kHost;
    // Bound of the transmit queue for send(): bytes not yet taken by the
    // caller. Meta frames are queued whatever the bound (they are few: one
    // announcement per channel, and a heartbeat is never queued twice) but
    // count towards it.
    size_t max_queued_bytes = 64 * kFrameSize;
    // Time allowed before the device's first byte in addition to the
    // handshake budget, for a device that only powers on once we are there
    // (velkor-sim --wait-for-host). The 2000 ms budget runs from the first
    // byte received or from start + boot_allowance, whichever comes first.
    milliseconds boot_allowance{0};
  };

  // Each handler may be empty. Pointers and spans passed to a handler are
  // valid only until it returns.
  struct Handlers {
    std::function<void()> synchronised;
    // Every well-formed frame received, service and meta, before it is acted on.
    std::function<void(const IntercomFrame&)> frame;
    // The payload of a frame received on a service channel.
    std::function<void(Channel, std::span<const uint8_t>)> receive;
    // The peer announced `channel` (once per channel; repeats are ignored).
    std::function<void(Channel)> device_ready;
    // The link failed; the engine is now kFailed for good.
    std::function<void(const LinkFault&)> fault;
    // Every byte as it crosses the wire, for captures: received bytes as
    // on_bytes gets them (even once failed), sent bytes as the caller
    // consumes them from output(). `sent` tells the direction.
    std::function<void(bool sent, std::span<const uint8_t>)> wire;
  };

  // Starts the handshake at time `now` (any monotonic millisecond count;
  // the engine only compares and subtracts). A kDevice engine has its first
  // character to send at once. Throws std::invalid_argument for an empty
  // control string.
  LinkEngine(Options options, Handlers handlers, milliseconds now);

  LinkEngine(const LinkEngine&) = delete;
  LinkEngine& operator=(const LinkEngine&) = delete;

  // Advances the engine's time: handshake deadline, heartbeats. Times earlier
  // than one already seen are taken as that one.
  void on_time(milliseconds now);

  // Consumes received bytes, at the time of the last on_time. Ignored once
  // the engine has failed.
  void on_bytes(std::span<const uint8_t> bytes);

  // Bytes waiting to be sent, oldest first: the head of the queue as one
  // contiguous block (more may follow once it is consumed). Valid until the
  // next call of a non-const member.
  std::span<const uint8_t> output() const;
  // Removes the first `count` bytes of output() (at most its size).
  void consume_output(size_t count);
  // All waiting bytes at once, removed from the queue.
  std::vector<uint8_t> take_output();
  bool has_output() const override { return out_head_ < out_.size(); }

  // When on_time next has something to do: the handshake deadline, then the
  // next heartbeat; nothing once failed.
  std::optional<milliseconds> next_deadline() const;

  // Announces `channel` to the peer with a channel-ready meta frame: at once
  // when synchronised, else as soon as the handshake completes. A channel is
  // announced once; later calls do nothing.
  void open_channel(Channel channel) override;
  bool channel_open(Channel channel) const override { return opened_.test(channel_number(channel)); }

  // True once the peer has announced `channel`.
  bool device_ready(Channel channel) const override { return device_ready_.test(channel_number(channel)); }

  // Queues `payload` on `channel` as frames of at most 1019 bytes, in order
  // (an empty payload is one empty frame). All or nothing: false when not
  // synchronised, failed, or when the frames would take the queue beyond
  // max_queued_bytes (the caller waits for output to drain and tries again).
  // Sending on a channel the peer has not announced is allowed; the firmware
  // drops such frames with a warning.
  bool send(Channel channel, std::span<const uint8_t> payload) override;

  // Bytes that send() could queue now without exceeding the bound (a payload
  // of n bytes takes ceil(n / 1019) frames of 1024 bytes).
  size_t send_space() const override;
  size_t queued_bytes() const { return out_.size() - out_head_; }

  State state() const { return state_; }
  bool synchronised() const override { return state_ == State::kSynchronised; }
  bool failed() const override { return state_ == State::kFailed; }
  const std::optional<LinkFault>& fault() const { return fault_; }
  milliseconds now() const override { return now_; }
  const Options& options() const { return options_; }

 private:
  // True when the byte was the next character (and is answered).
  bool handshake_byte(uint8_t byte);
  void queue_handshake_char();
  void begin_operation();
  void frame_bytes(std::span<const uint8_t> bytes);
  void process_frame();
  void queue_frame(uint8_t channel_id, std::span<const uint8_t> payload);
  void queue_meta(const MetaFrame& meta);
  void queue_heartbeat();
  void fail(LinkFault fault);
  milliseconds handshake_deadline() const;
  std::string handshake_report() const;

  Options options_;
  Handlers handlers_;
  State state_ = State::kSynchronising;
  milliseconds start_;
  milliseconds now_;

  // Handshake: characters matched so far, and what the peer sent (bounded).
  std::optional<milliseconds> first_byte_;
  size_t matched_ = 0;
  std::string received_;
  uint64_t received_count_ = 0;
  uint64_t unexpected_count_ = 0;  // bytes that were not the next character

  // Operation.
  milliseconds next_heartbeat_{0};
  std::bitset<kChannelCount> opened_;
  std::bitset<kChannelCount> device_ready_;
  std::array<uint8_t, kFrameSize> rx_{};
  size_t rx_fill_ = 0;
  std::optional<LinkFault> fault_;

  // Transmit queue: out_[out_head_..] is still to be sent. Absolute stream
  // offsets tell whether the last heartbeat has left the queue.
  std::vector<uint8_t> out_;
  size_t out_head_ = 0;
  uint64_t consumed_total_ = 0;
  uint64_t heartbeat_end_ = 0;
};

}  // namespace velkor::host
