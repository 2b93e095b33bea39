// The host microcontroller inside the simulator, for scenario tests in
// virtual time: velkor-host's link engine wired straight to USART0's pins.
// What the firmware transmits is fed to the engine at the simulated instant
// it leaves the wire; what the engine has to send goes onto USART0's
// receive line (paced at the line rate, held off by our RTS); the engine's
// clock is the simulated clock. The peer's RTS (our CTS) is asserted while
// it is attached and not held off with set_rts(false).
//
// Build it before the firmware boots; everything it reports happens with the
// CPU held, so test code reads its results after run_until/run_until_quiet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link_engine.h"
#include "uart_model.h"

namespace velkor::testing {

class SimHostPeer final : public sim::soc::UartLine {
 public:
  struct Received {
    uint64_t at_ms;
    uint8_t channel_id;
    std::vector<uint8_t> payload;
  };

  // `control_string`: the commit hash the host holds (the firmware's own
  // unless a test wants a mismatch). `present`: the host is powered and
  // listening from the start.
  explicit SimHostPeer(std::string control_string, bool present = true);
  ~SimHostPeer() override;

  // The engine, for its state; act on it through the calls below, which
  // take the CPU so the bytes move at once.
  const host::LinkEngine& engine() const { return *engine_; }
  void open_channel(host::Channel channel);
  bool send(host::Channel channel, std::span<const uint8_t> payload);
  // Puts raw bytes (a hand-made frame) onto the line as they are.
  void send_raw(const std::vector<uint8_t>& bytes);
  void set_rts(bool asserted);

  // Everything the engine received, frames in order (meta frames included).
  std::vector<Received> frames;
  std::vector<host::LinkFault> faults;
  bool synchronised = false;
  uint64_t synchronised_at_ms = 0;

  // UartLine
  void on_transmit(const uint8_t* data, size_t size) override;
  bool clear_to_send() override;

 private:
  void pump();
  void drive_cts();
  void schedule_deadline();

  std::unique_ptr<host::LinkEngine> engine_;
  std::vector<uint8_t> backlog_;  // engine output not yet on the line
  bool rts_ = true;
  uint64_t deadline_event_ = 0;
  uint64_t deadline_ms_ = UINT64_MAX;
};

}  // namespace velkor::testing
