#include "link_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velkor::host {

namespace {

// How much of what the peer sent during the handshake is kept for the report.
constexpr size_t kHandshakeEchoLimit = 64;

// A synchronising device sends one character and waits for our answer, so
// all it ever sends during the handshake are the control string's
// characters, never one before it has our answer to the last; a few other
// bytes are line noise. More than this many, or a byte that came before our
// answer could have arrived, and the device is doing something else (its
// link already runs or has failed and it sends frames): characters found in
// that are not a handshake.
constexpr uint64_t kHandshakeNoiseLimit = 16;

const char kNotSynchronising[] =
    "The device is not waiting for synchronisation (it sends other data: its link is already running or has "
    "failed); reset it";

// The transmit queue is compacted once this much has been sent from its front.
constexpr size_t kCompactAfter = 16 * kFrameSize;

std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out += c;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(u));
    out += escaped;
  }
  return out;
}

size_t frames_for(size_t payload_size) {
  return payload_size == 0 ? 1 : (payload_size + kMaxPayload - 1) / kMaxPayload;
}

}  // namespace

LinkEngine::LinkEngine(Options options, Handlers handlers, milliseconds now)
    : options_(std::move(options)), handlers_(std::move(handlers)), start_(now), now_(now) {
  if (options_.control_string.empty()) throw std::invalid_argument("LinkEngine: empty control string");
  if (options_.role == Role::kDevice) queue_handshake_char();
}

// ---------------------------------------------------------------------------
// Time

void LinkEngine::on_time(milliseconds now) {
  now_ = std::max(now_, now);
  switch (state_) {
    case State::kSynchronising:
      if (now_ < handshake_deadline()) return;
      // Silence is no version mismatch: the device is not synchronising.
      if (received_count_ == 0)
        fail({LinkFault::Kind::kSync,
              "The device sent nothing: it is not waiting for synchronisation (its link is already running or "
              "has failed, or it is not running); reset it",
              ""});
      else
        fail({LinkFault::Kind::kSync, "Handshake failure, possible version mismatch", handshake_report()});
      return;
    case State::kSynchronised:
      if (now_ < next_heartbeat_) return;
      queue_heartbeat();
      // Keep the period's phase; after a long gap one heartbeat stands for
      // all the missed ones.
      while (next_heartbeat_ <= now_) next_heartbeat_ += kHeartbeatPeriod;
      return;
    case State::kFailed:
      return;
  }
}

std::optional<milliseconds> LinkEngine::next_deadline() const {
  switch (state_) {
    case State::kSynchronising:
      return handshake_deadline();
    case State::kSynchronised:
      return next_heartbeat_;
    case State::kFailed:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Receiving

void LinkEngine::on_bytes(std::span<const uint8_t> bytes) {
  if (handlers_.wire && !bytes.empty()) handlers_.wire(false, bytes);
  size_t i = 0;
  bool was_synchronising = state_ == State::kSynchronising;
  while (state_ == State::kSynchronising && i < bytes.size()) {
    bool answered = handshake_byte(bytes[i++]);
    // The host answers each character; the device's next byte cannot be in
    // the same read as the one we answered. (The device's side may get our
    // last answer and the first frame together: we begin at once.)
    if (answered && options_.role == Role::kHost && i < bytes.size()) {
      fail({LinkFault::Kind::kSync, kNotSynchronising, ""});
      return;
    }
  }
  if (state_ != State::kSynchronised) return;
  // On the device's side, whatever follows the last handshake character in
  // the same read is the start of the first frame.
  if (was_synchronising && options_.role == Role::kHost) return;
  frame_bytes(bytes.subspan(i));
}

milliseconds LinkEngine::handshake_deadline() const {
  milliseconds budget_start = start_ + options_.boot_allowance;
  if (first_byte_ && *first_byte_ < budget_start) budget_start = *first_byte_;
  return budget_start + kHandshakeBudget;
}

bool LinkEngine::handshake_byte(uint8_t byte) {
  if (!first_byte_) first_byte_ = now_;
  ++received_count_;
  if (received_.size() < kHandshakeEchoLimit) received_ += char(byte);
  // A byte that is not the expected character is skipped; a stream of them
  // is not a handshake at all.
  if (byte != uint8_t(options_.control_string[matched_])) {
    if (++unexpected_count_ > kHandshakeNoiseLimit) fail({LinkFault::Kind::kSync, kNotSynchronising, ""});
    return false;
  }
  if (options_.role == Role::kHost) {
    queue_handshake_char();  // our own copy of character `matched_`
    ++matched_;
  } else {
    ++matched_;
    if (matched_ < options_.control_string.size()) queue_handshake_char();
  }
  if (matched_ == options_.control_string.size()) begin_operation();
  return true;
}

void LinkEngine::queue_handshake_char() {
  out_.push_back(uint8_t(options_.control_string[matched_]));
}

void LinkEngine::begin_operation() {
  state_ = State::kSynchronised;
  queue_heartbeat();
  next_heartbeat_ = now_ + kHeartbeatPeriod;
  for (unsigned n = 0; n < kChannelCount; ++n)
    if (opened_.test(n)) queue_meta({MetaType::kChannelReady, static_cast<Channel>(n)});
  if (handlers_.synchronised) handlers_.synchronised();
}

void LinkEngine::frame_bytes(std::span<const uint8_t> bytes) {
  // Frames are counted from the end of the handshake; there is no marker to
  // resynchronise on, so every 1024 bytes are one frame.
  while (!bytes.empty() && state_ == State::kSynchronised) {
    size_t take = std::min(bytes.size(), kFrameSize - rx_fill_);
    std::memcpy(rx_.data() + rx_fill_, bytes.data(), take);
    rx_fill_ += take;
    bytes = bytes.subspan(take);
    if (rx_fill_ == kFrameSize) {
      rx_fill_ = 0;
      process_frame();
    }
  }
}

void LinkEngine::process_frame() {
  IntercomFrame frame;
  static_assert(sizeof frame == kFrameSize);
  std::memcpy(&frame, rx_.data(), kFrameSize);
  auto kind = classify_frame(frame);
  if (auto* bad = std::get_if<BadFrame>(&kind)) {
    fail({LinkFault::Kind::kFraming, bad->reason, dump_frame(frame)});
    return;
  }
  if (handlers_.frame) handlers_.frame(frame);
  if (auto* data = std::get_if<DataFrame>(&kind)) {
    if (handlers_.receive) handlers_.receive(data->channel, data->payload);
    return;
  }
  const auto& meta = std::get<MetaFrame>(kind);
  if (meta.type != MetaType::kChannelReady) return;  // heartbeats are not tracked
  unsigned n = channel_number(meta.channel);
  if (device_ready_.test(n)) return;
  device_ready_.set(n);
  if (handlers_.device_ready) handlers_.device_ready(meta.channel);
}

void LinkEngine::fail(LinkFault fault) {
  state_ = State::kFailed;
  fault_ = std::move(fault);
  if (handlers_.fault) handlers_.fault(*fault_);
}

std::string LinkEngine::handshake_report() const {
  const std::string& ours = options_.control_string;
  std::string report = "our control string \"" + printable(ours) + "\", " + std::to_string(matched_) + " of " +
                       std::to_string(ours.size()) + " characters exchanged; ";
  if (received_count_ == 0) return report + "nothing received from the other side";
  report += "received " + std::to_string(received_count_) + " bytes: \"" + printable(received_) + "\"";
  if (received_count_ > received_.size()) report += "...";
  return report;
}

// ---------------------------------------------------------------------------
// Sending

void LinkEngine::open_channel(Channel channel) {
  unsigned n = channel_number(channel);
  if (n >= kChannelCount || opened_.test(n)) return;
  opened_.set(n);
  if (state_ == State::kSynchronised) queue_meta({MetaType::kChannelReady, channel});
}

size_t LinkEngine::send_space() const {
  size_t queued = queued_bytes();
  if (state_ != State::kSynchronised || queued >= options_.max_queued_bytes) return 0;
  return (options_.max_queued_bytes - queued) / kFrameSize * kMaxPayload;
}

bool LinkEngine::send(Channel channel, std::span<const uint8_t> payload) {
  if (state_ != State::kSynchronised || channel_number(channel) >= kChannelCount) return false;
  size_t frames = frames_for(payload.size());
  // Checked without overflow: frames * kFrameSize could wrap for a huge span.
  size_t queued = queued_bytes();
  if (queued > options_.max_queued_bytes) return false;
  if (frames > (options_.max_queued_bytes - queued) / kFrameSize) return false;
  do {
    size_t take = std::min(payload.size(), kMaxPayload);
    queue_frame(uint8_t(channel_number(channel)), payload.first(take));
    payload = payload.subspan(take);
  } while (!payload.empty());
  return true;
}

void LinkEngine::queue_frame(uint8_t channel_id, std::span<const uint8_t> payload) {
  // A cleared frame, so that the unused payload bytes carry nothing stale.
  IntercomFrame frame{};
  intercom_build_frame(&frame, IntercomChannelId(channel_id), payload.data(), payload.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
  out_.insert(out_.end(), bytes, bytes + kFrameSize);
}

void LinkEngine::queue_meta(const MetaFrame& meta) {
  auto payload = encode_meta(meta);
  queue_frame(kMetaChannel, payload);
}

void LinkEngine::queue_heartbeat() {
  // A heartbeat still waiting in the queue already tells the peer we are
  // alive; a second one would only grow a queue nobody drains.
  if (heartbeat_end_ > consumed_total_) return;
  queue_meta({MetaType::kHeartbeat, Channel::kInput});
  heartbeat_end_ = consumed_total_ + queued_bytes();
}

std::span<const uint8_t> LinkEngine::output() const {
  return std::span<const uint8_t>(out_).subspan(out_head_);
}

void LinkEngine::consume_output(size_t count) {
  count = std::min(count, queued_bytes());
  if (handlers_.wire && count > 0) handlers_.wire(true, output().first(count));
  out_head_ += count;
  consumed_total_ += count;
  if (out_head_ == out_.size()) {
    out_.clear();
    out_head_ = 0;
  } else if (out_head_ >= kCompactAfter && out_head_ * 2 >= out_.size()) {
    out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(out_head_));
    out_head_ = 0;
  }
}

std::vector<uint8_t> LinkEngine::take_output() {
  std::vector<uint8_t> bytes(out_.begin() + std::ptrdiff_t(out_head_), out_.end());
  consume_output(bytes.size());
  return bytes;
}

}  // namespace velkor::host
