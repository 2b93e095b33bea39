/*
 * Turns device frames and locally submitted values into lines to print and frames to send, holding
 * all state in the object and touching no link itself. A payload goes through on_payload and
 * on_frame to one of three handlers, and each service frame ends in pump, which starts whatever
 * waiting update can now go. submit and check_time reach pump too, so it is the one place where
 * updates leave pending_. The handlers and pump share seq_, in_flight_ and outbox_; the caller
 * must drain outbox_ and call check_time regularly, since nothing here runs on a timer.
 */
#include "ble_server.h"

#include <cstring>

namespace velkor::host::tool {

using std::chrono::milliseconds;

namespace {

// Appends an acknowledgement entry: a header alone, with no value bytes after it. The caller has
// to count the entries, because the pack's leading count is not touched here.
void put_response_entry(std::vector<uint8_t>& pack, uint16_t index, uint32_t seq_num) {
  BleCharacteristicDataHeader h{};
  h.index = index;
  h.data_size = 0;
  h.frame_type = BleIntercomFrameTypeResponse;
  h.seq_num = seq_num;
  const auto* p = reinterpret_cast<const uint8_t*>(&h);
  pack.insert(pack.end(), p, p + sizeof h);
}

struct Walk {
  std::vector<BleCharacteristicDataView> entries;
};

// Callback for ble_service_pack_parse, whose context argument is the Walk. Each entry is copied so
// that the handlers can go through the entries after the parse has returned.
bool collect(const BleCharacteristicDataView* entry, void* context) {
  static_cast<Walk*>(context)->entries.push_back(*entry);
  return true;
}

}  // namespace

// Does no bounds check, unlike sequence(): callers pass indexes that came from a pack walk or from
// a value slot.
uint32_t& BleServer::seq(uint16_t service, uint16_t index) { return seq_[service][index]; }

uint32_t BleServer::sequence(uint16_t service, uint16_t index) const {
  // Out-of-range arguments give 0, which is also the starting number of a characteristic that has
  // exchanged nothing yet.
  if (service >= BLE_SERVICE_COUNT || index >= ble_char_count(service)) return 0;
  return seq_[service][index];
}

bool BleServer::on_payload(std::span<const uint8_t> payload, milliseconds now) {
  BleIntercomFrameHeader h;
  BleIntercomFrameCheck check = ble_intercom_frame_check(payload.data(), payload.size(), &h);
  if (check != BleIntercomFrameCheckOk) {
    err_("dropped a frame of " + std::to_string(payload.size()) + " bytes from the device: " +
         ble_intercom_frame_check_name(check));
    // A dropped frame still counts as handled; false is kept for system responses alone.
    return true;
  }
  // Cuts the data to the declared size, so bytes after it never reach the handlers.
  return on_frame(h, payload.subspan(sizeof h, h.data_size), now);
}

bool BleServer::on_frame(const BleIntercomFrameHeader& h, std::span<const uint8_t> data, milliseconds now) {
  if (h.source == BleIntercomFrameSourceSystem) {
    if (h.frame_type == BleIntercomFrameTypeResponse) return false;
    if (h.command == BleCommandSetStatus) on_status_report(data);
    else err_("ignored a system request " + std::to_string(h.command) + " from the device");
    return true;
  }
  // A service frame (the check bounded service_index).
  if (!h.result) {
    // Tested before the command, so the entries of a failure frame are never read. It moves no
    // sequence number and frees no service; an update in flight stays there until a matching
    // answer or the time limit.
    err_("the device reports a failure on service " + std::to_string(h.service_index) + " (command " +
         std::to_string(h.command) + ")");
  } else if (h.command == BleServiceCommandUpdate && h.frame_type == BleIntercomFrameTypeRequest) {
    on_update_request(h, data);
  } else if ((h.command == BleServiceCommandUpdate || h.command == BleServiceCommandInit) &&
             h.frame_type == BleIntercomFrameTypeResponse) {
    on_response(h, data);
  } else {
    err_("ignored service command " + std::to_string(h.command) + " (type " + std::to_string(h.frame_type) +
         ") for service " + std::to_string(h.service_index));
  }
  // on_response may just have freed the service, so its next waiting update leaves within the same
  // call.
  pump(now);
  return true;
}

void BleServer::on_status_report(std::span<const uint8_t> data) {
  std::string line = ble_status_line(data);
  if (line.empty()) {
    err_("a status report of " + std::to_string(data.size()) + " bytes, expected " +
         std::to_string(BLE_STATUS_DATA_SIZE));
    return;
  }
  out_(line);
}

// The phone wrote: print each value and acknowledge every Request entry in
// one Update Response (entries after a bad one are not read).
void BleServer::on_update_request(const BleIntercomFrameHeader& h, std::span<const uint8_t> data) {
  uint16_t service = h.service_index;
  Walk walk;
  uint32_t visited = 0;
  BleServicePackResult r =
      ble_service_pack_parse(data.data(), data.size(), ble_char_count(service), collect, &walk, &visited);
  // The first four bytes are kept for the entry count, which is known only after the loop.
  std::vector<uint8_t> pack(4);
  uint32_t count = 0;
  for (const BleCharacteristicDataView& e : walk.entries) {
    if (e.header.frame_type != BleIntercomFrameTypeRequest) continue;
    const BleValueSlot* slot = ble_value_slot(service, e.header.index);
    // The walk bounded the index by the service's characteristic count.
    out_("phone wrote " + std::string(slot->word) + " " +
         ble_render_value(*slot, std::span<const uint8_t>(e.data, e.header.data_size)));
    put_response_entry(pack, e.header.index, e.header.seq_num);
    // The answer carries the device's own number and the host moves one past it: a write numbered
    // 3 is acknowledged with 3, and the next update of that characteristic goes out with 4.
    seq(service, e.header.index) = e.header.seq_num + 1;
    count++;
  }
  if (r != BleServicePackOk)
    err_("a write from the phone in a bad pack (service " + std::to_string(service) + "): " +
         ble_service_pack_result_name(r));
  // Without a Request entry there is nothing to acknowledge, so no empty response is sent.
  if (count == 0) return;
  memcpy(pack.data(), &count, 4);
  outbox_.push_back(ble_frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeResponse,
                              pack, service, num_++));
}

// The device took values (ours, or the Init's): follow its sequence
// numbers and complete the update in flight.
void BleServer::on_response(const BleIntercomFrameHeader& h, std::span<const uint8_t> data) {
  uint16_t service = h.service_index;
  Walk walk;
  uint32_t visited = 0;
  BleServicePackResult r =
      ble_service_pack_parse(data.data(), data.size(), ble_char_count(service), collect, &walk, &visited);
  InFlight& f = in_flight_[service];
  for (const BleCharacteristicDataView& e : walk.entries) {
    if (e.header.frame_type != BleIntercomFrameTypeResponse) continue;
    // The number is followed for every Response entry, whether or not an update was waiting for
    // it.
    seq(service, e.header.index) = e.header.seq_num + 1;
    // An Init response only teaches numbers. An update is completed by an Update response naming
    // the same characteristic.
    if (h.command == BleServiceCommandUpdate && f.busy && f.index == e.header.index) {
      out_(std::string(ble_value_slot(service, e.header.index)->word) + " updated");
      f.busy = false;
    }
  }
  if (r != BleServicePackOk)
    err_("an answer in a bad pack (service " + std::to_string(service) + "): " + ble_service_pack_result_name(r));
}

void BleServer::submit(const BleValueSlot& slot, std::vector<uint8_t> value, std::string label, milliseconds now) {
  // The slot is kept by address, so it must outlive the queued update.
  pending_.push_back({&slot, std::move(value), std::move(label)});
  pump(now);
}

// Goes through the queue from the front and sends the first update of each free service. Marking
// the service busy makes later ones for it wait, which keeps their order, while other services may
// overtake them.
void BleServer::pump(milliseconds now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    InFlight& f = in_flight_[it->slot->service];
    if (f.busy) {
      ++it;
      continue;
    }
    std::vector<uint8_t> pack(4);
    uint32_t count = 1;
    memcpy(pack.data(), &count, 4);
    BleCharacteristicDataHeader e{};
    e.index = it->slot->index;
    e.data_size = uint16_t(it->value.size());
    e.frame_type = BleIntercomFrameTypeRequest;
    // Read when the frame is built, not at submit, so answers that came in between count. Sending
    // does not advance it: after a timeout the next update of that characteristic reuses the
    // number.
    e.seq_num = seq(it->slot->service, it->slot->index);
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    pack.insert(pack.end(), p, p + sizeof e);
    pack.insert(pack.end(), it->value.begin(), it->value.end());
    outbox_.push_back(ble_frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest,
                                pack, it->slot->service, num_++));
    f.busy = true;
    f.index = it->slot->index;
    f.label = std::move(it->label);
    f.since = now;
    // Erasing invalidates deque iterators, so the loop goes on from the one returned.
    it = pending_.erase(it);
  }
}

void BleServer::check_time(milliseconds now) {
  bool freed = false;
  for (InFlight& f : in_flight_) {
    // Reaching the limit exactly counts as expired: sent at 1000 ms, an update still waits at
    // 30999 and is given up at 31000.
    if (!f.busy || now - f.since < kAnswerLimit) continue;
    err_("no answer from the device to '" + f.label + "' in " + std::to_string(kAnswerLimit.count() / 1000) +
         " s; going on");
    f.busy = false;
    freed = true;
  }
  if (freed) pump(now);
}

bool BleServer::idle() const {
  if (!pending_.empty() || !outbox_.empty()) return false;
  for (const InFlight& f : in_flight_)
    if (f.busy) return false;
  return true;
}

}  // namespace velkor::host::tool
