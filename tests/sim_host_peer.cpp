#include "sim_host_peer.h"

#include "cpu_sim.h"
#include "rtos_sim.h"
#include "soc_gpio_sim.h"

namespace velkor::testing {

using std::chrono::milliseconds;

static milliseconds sim_now() { return milliseconds(sim::rtos::now_us() / 1000); }

SimHostPeer::SimHostPeer(std::string control_string, bool present) : rts_(present) {
  host::LinkEngine::Options options;
  options.control_string = std::move(control_string);
  // The firmware waits for our presence first; the budget runs from its
  // first character.
  options.boot_allowance = milliseconds(1000000);
  host::LinkEngine::Handlers handlers;
  handlers.synchronised = [this] {
    synchronised = true;
    synchronised_at_ms = uint64_t(sim_now().count());
  };
  handlers.frame = [this](const IntercomFrame& f) {
    frames.push_back(Received{uint64_t(sim_now().count()), f.channel_id,
                              std::vector<uint8_t>(f.data, f.data + std::min<size_t>(f.data_size, sizeof f.data))});
  };
  handlers.fault = [this](const host::LinkFault& fault) { faults.push_back(fault); };
  engine_ = std::make_unique<host::LinkEngine>(std::move(options), std::move(handlers), milliseconds(0));
  sim::soc::uart_attach_line(sim::soc::UartPort::kUsart0, this);
  drive_cts();
}

// The host's RTS on our CTS pad (HP 56): low while asserted.
void SimHostPeer::drive_cts() {
  sim::soc::pin_drive(sim::soc::PinDomain::kHp, 56, rts_ ? sim::soc::PinDrive::kLow : sim::soc::PinDrive::kHigh);
}

SimHostPeer::~SimHostPeer() {
  if (deadline_event_) sim::cpu::cancel_event(deadline_event_);
  sim::soc::uart_attach_line(sim::soc::UartPort::kUsart0, nullptr);
  sim::soc::pin_drive(sim::soc::PinDomain::kHp, 56, sim::soc::PinDrive::kFloat);
}

void SimHostPeer::set_rts(bool asserted) {
  sim::rtos::with_cpu([&] {
    rts_ = asserted;
    drive_cts();
    sim::soc::uart_line_changed(sim::soc::UartPort::kUsart0);
  });
}

void SimHostPeer::open_channel(host::Channel channel) {
  sim::rtos::with_cpu([&] {
    engine_->open_channel(channel);
    pump();
  });
}

bool SimHostPeer::send(host::Channel channel, std::span<const uint8_t> payload) {
  bool ok = false;
  sim::rtos::with_cpu([&] {
    ok = engine_->send(channel, payload);
    pump();
  });
  return ok;
}

void SimHostPeer::send_raw(const std::vector<uint8_t>& bytes) {
  sim::rtos::with_cpu([&] {
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
    pump();
  });
}

bool SimHostPeer::clear_to_send() { return rts_; }

void SimHostPeer::on_transmit(const uint8_t* data, size_t size) {
  engine_->on_time(sim_now());
  engine_->on_bytes(std::span<const uint8_t>(data, size));
  pump();
}

// Moves the engine's output onto USART0's receive line, as much as the line
// takes; the rest waits for the next event.
void SimHostPeer::pump() {
  std::vector<uint8_t> out = engine_->take_output();
  backlog_.insert(backlog_.end(), out.begin(), out.end());
  if (!backlog_.empty()) {
    size_t n = sim::soc::uart_peer_send(sim::soc::UartPort::kUsart0, backlog_.data(), backlog_.size());
    backlog_.erase(backlog_.begin(), backlog_.begin() + long(n));
  }
  schedule_deadline();
}

// Wakes the peer at its engine's next deadline (heartbeat) and, while bytes
// wait for room on the line, every millisecond.
void SimHostPeer::schedule_deadline() {
  uint64_t next = UINT64_MAX;
  if (auto d = engine_->next_deadline()) next = uint64_t(d->count());
  if (!backlog_.empty()) next = std::min<uint64_t>(next, uint64_t(sim_now().count()) + 1);
  if (next == deadline_ms_) return;
  if (deadline_event_) sim::cpu::cancel_event(deadline_event_);
  deadline_event_ = 0;
  deadline_ms_ = next;
  if (next == UINT64_MAX) return;
  deadline_event_ = sim::cpu::schedule_event(next * 1000, [this] {
    deadline_event_ = 0;
    deadline_ms_ = UINT64_MAX;
    engine_->on_time(sim_now());
    pump();
  });
}

}  // namespace velkor::testing
