// The host's side of the six GATT services while `ble serve` runs, as pure
// code (no link, no I/O): it takes the device's channel-5 frames and the
// value updates read from standard input, and gives back the lines to print
// and the frames to send.
//
// - A phone's write arrives as an Update Request; it is printed and
//   acknowledged at once with an Update Response (the phone's write is
//   answered only then).
// - A value update goes out as an Update Request with the characteristic's
//   sequence number; a service has one update in flight at a time (the
//   device holds one frame per service and drops a second that arrives
//   while the first is processed), the others wait their turn in order.
//   The device's Update Response completes it; one that does not come
//   within kAnswerLimit is reported and the service is free again.
// - Sequence numbers follow the device's: every exchange it completes
//   (Init Response, Update Response, a Request we acknowledge) moves the
//   characteristic's number on by one.
// - SetStatus reports are printed as status lines.
//
// Every device frame goes through the channel-5 header check and the pack
// walk before anything is read. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ble_records.h"

namespace velkor::host::tool {

class BleServer {
 public:
  using Print = std::function<void(const std::string& line)>;
  static constexpr std::chrono::milliseconds kAnswerLimit{30000};

  // `out` gets what a person watches for (status, the phone's writes,
  // updates done); `err` gets what went wrong. Lines come without "\n".
  BleServer(Print out, Print err) : out_(std::move(out)), err_(std::move(err)) {}

  // A channel-5 payload from the device, unchecked. System responses are
  // not the server's: they are handed back (false) for whoever asked.
  bool on_payload(std::span<const uint8_t> payload, std::chrono::milliseconds now);
  // A checked frame (header and its data_size bytes).
  bool on_frame(const BleIntercomFrameHeader& header, std::span<const uint8_t> data, std::chrono::milliseconds now);

  // Queues an update of `slot` to `value`; `label` names it in reports.
  void submit(const BleValueSlot& slot, std::vector<uint8_t> value, std::string label, std::chrono::milliseconds now);
  // Reports and frees services whose update had no answer in time.
  void check_time(std::chrono::milliseconds now);

  // Frames to send, oldest first: send front(), then pop_front() once the
  // link took it.
  std::deque<std::vector<uint8_t>>& outbox() { return outbox_; }
  // Nothing queued, in flight or unsent.
  bool idle() const;
  // The sequence number the host holds for (service, index).
  uint32_t sequence(uint16_t service, uint16_t index) const;
  // Frames sent so far (the header's `num` of the next one).
  uint32_t frames_built() const { return num_; }

 private:
  struct Update {
    const BleValueSlot* slot;
    std::vector<uint8_t> value;
    std::string label;
  };
  struct InFlight {
    bool busy = false;
    uint16_t index = 0;
    std::string label;
    std::chrono::milliseconds since{0};
  };

  void on_status_report(std::span<const uint8_t> data);
  void on_update_request(const BleIntercomFrameHeader& header, std::span<const uint8_t> data);
  void on_response(const BleIntercomFrameHeader& header, std::span<const uint8_t> data);
  void pump(std::chrono::milliseconds now);
  uint32_t& seq(uint16_t service, uint16_t index);

  Print out_, err_;
  std::deque<Update> pending_;
  InFlight in_flight_[BLE_SERVICE_COUNT];
  // Indexed [service][characteristic]; three characteristics at most.
  uint32_t seq_[BLE_SERVICE_COUNT][3] = {};
  std::deque<std::vector<uint8_t>> outbox_;
  uint32_t num_ = 0;
};

}  // namespace velkor::host::tool
