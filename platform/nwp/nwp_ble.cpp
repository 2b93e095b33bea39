// The BLE half of the NWP model: a semantic model of "the NWP, the air and
// one central" above the link layer. It keeps the GATT table, the one
// advertising set, the accept and resolving lists, the one connection with
// its MTU, encryption, outstanding ATT request, notification buffers and
// unconfirmed indication, and the central's bond.
//
// Locking: `Ble::mutex` guards every field; it is never held while a
// firmware callback runs (events are queued as closures and run one by one
// on the SDK's event thread, or by run_events() in tests).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "cpu_sim.h"
#include "nwp_ble_sim.h"
#include "nwp_internal.h"
#include "rsi_ble.h"

namespace sim::nwp::ble {
namespace {

constexpr uint64_t kAttTransactionTimeoutUs = 30'000'000;  // ATT: 30 s per request
constexpr size_t kAcceptListMax = 8;
// Both the size told to the firmware by rsi_ble_get_resolving_list_size and the limit that
// rsi_ble_resolvlist enforces, so the two cannot disagree.
constexpr uint8_t kResolvingListSize = 4;
// Handles run from 1 to 255. rsi_ble_add_service and rsi_ble_add_attribute both refuse to go
// beyond this.
constexpr uint16_t kMaxHandle = 0x00FF;  // the model's attribute table size
constexpr const char* kBondFile = "ble-central-bond";
constexpr uint8_t kDefaultCentral[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};  // C1:22:33:44:55:66, LSB first

using Bytes = std::vector<uint8_t>;
using Address = std::array<uint8_t, 6>;

// One row of the GATT table, kept under its handle in BleState::table. What the central may do
// with it follows from `type` and bit 0 of `config`.
struct Attribute {
  uint16_t service = 0;  // its service declaration's handle
  // rsi_ble_add_attribute keeps 0x2803 (characteristic declaration) and 0x2902 (CCCD) and turns
  // other types into 0. The rest of the code therefore reads 0 as "a characteristic value".
  uint16_t type = 0;     // 16-bit type UUID (0x2800 for a service)
  uuid_t uuid{};         // the value's UUID (characteristic values, services)
  uint8_t property = 0;
  // Bit 0 set means the firmware answers: reads and writes are raised as events. With it clear, a
  // read is served from `value` at once and a write is refused, which also holds for a CCCD.
  uint16_t config = 0;
  Bytes value;
};

// The firmware's hooks; a null one is skipped. The pointer is copied when an event is queued, not
// when it runs, so registering again does not redirect events already waiting.
struct Callbacks {
  rsi_ble_on_enhance_conn_status_event_t connect = nullptr;
  rsi_ble_on_disconnect_event_t disconnect = nullptr;
  rsi_ble_on_phy_update_complete_t phy = nullptr;
  rsi_ble_on_data_length_update_t data_length = nullptr;
  rsi_ble_on_conn_update_complete_t conn_update = nullptr;
  rsi_ble_on_remote_features_t features = nullptr;
  rsi_ble_on_le_more_data_req_t more_data = nullptr;
  rsi_ble_on_read_req_event_t read = nullptr;
  rsi_ble_on_gatt_write_event_t write = nullptr;
  rsi_ble_on_mtu_event_t mtu = nullptr;
  rsi_ble_on_event_indication_confirmation_t indicate_confirmation = nullptr;
  rsi_bt_on_smp_response_t smp_response = nullptr;
  rsi_bt_on_encrypt_started_t encrypt_started = nullptr;
  rsi_bt_on_le_ltk_req_event_t ltk_request = nullptr;
  rsi_bt_on_le_security_keys_t security_keys = nullptr;
  rsi_bt_on_smp_failed_t smp_failed = nullptr;
};

// The central's copy of the keys from the last pairing. While it exists, central_pair starts
// encryption with it instead of pairing again.
struct Bond {
  Address peer{};       // the NWP's identity address as the central saw it
  uint8_t ltk[16] = {};
  uint16_t ediv = 0;
  uint8_t rand[8] = {};
};

// The ATT request the central is waiting on. There is at most one, and the firmware's answer must
// be of the matching kind.
enum class Request { kNone, kRead, kWrite };

// All state apart from the mutex. It is a struct of its own so that reset() can assign a fresh one
// over the old while the mutex, which cannot be assigned, stays locked.
struct BleState {
  std::string state_dir;
  // Set for tests that drain events with run_events(): no event thread is woken and no time-out is
  // scheduled with the simulated CPU.
  bool manual = false;
  std::deque<std::function<void()>> events;
  // Called with the mutex held, so a sink must not call back into functions here that take Locked;
  // the mutex is not recursive.
  std::function<void(const std::string&)> sink;
  std::vector<std::string> lines;
  Callbacks cb;
  // The fixed seed makes the generated keys the same from run to run, and again after each
  // reset().
  std::mt19937_64 random{0x5eed};

  // Identity and advertising.
  std::optional<Address> random_address;
  rsi_ble_ae_adv_params_t params{};
  bool params_set = false;
  Bytes adv_data;
  bool advertising = false;
  std::vector<std::pair<Address, uint8_t>> accept_list;
  uint8_t local_irk[16] = {};
  std::vector<Address> resolving_list;
  bool resolution = false;

  // GATT table.
  std::map<uint16_t, Attribute> table;
  // Starts at 1 because 0 is not a valid ATT handle; cccd_of() relies on that to return 0 for
  // "none".
  uint16_t next_handle = 1;

  // The connection.
  bool connected = false;
  // Keeps the last address after a disconnect, so it means something only while `connected` is
  // set. from_central() checks both.
  Address central{};
  // Limits what fits in one packet: mtu - 3 bytes for a write, notification or indication, mtu - 1
  // for a read answer. At the default of 23 that is 20 and 22.
  unsigned mtu = RSI_BLE_DEFAULT_MTU;
  bool encrypted = false;
  bool pairing = false;           // the central asked; waiting for the NWP's answer
  bool awaiting_ltk = false;      // the central started encryption with its bond
  Request request = Request::kNone;
  uint16_t request_handle = 0;
  uint64_t request_started_us = 0;
  uint64_t request_seq = 0;  // tells a time-out which request it was set for
  unsigned notify_buffers = 10;
  // Notifications taken from the firmware but not yet delivered. It stays filled only while `hold`
  // is set, since otherwise each one is delivered as soon as it is queued.
  std::deque<std::pair<uint16_t, Bytes>> notify_queue;
  bool hold = false;
  // Set when a notification was refused for lack of buffers; the firmware is then owed one
  // more-data event once the queue has drained.
  bool more_data_wanted = false;
  bool indication_pending = false;
  Confirm confirm = Confirm::kOn;
  std::map<uint16_t, uint8_t> subscriptions;  // value handle -> CCCD bits (central's view)

  std::optional<Bond> bond;
  CentralAbilities abilities;
};

struct Ble : BleState {
  std::mutex mutex;
};

// A function-local static, so it is constructed on first use whatever the order of static
// initialisation elsewhere.
Ble& ble() {
  static Ble b;
  return b;
}

// Events queued under the lock wake the event thread only once the lock is
// released: raising the NWP interrupt from a firmware thread is a
// preemption point, and a task parked there must not hold this mutex.
thread_local bool wake_pending = false;

// The only way the code here takes the mutex. Helpers marked "Mutex held" must be called inside
// one of these, and a second one must not be opened on the same thread.
class Locked {
 public:
  Locked() : guard_(ble().mutex) {}
  ~Locked() {
    // Unlocked by hand because the member's own destructor would run only after this body, which
    // is after the post. The unique_lock then knows it no longer owns the mutex and does not
    // unlock twice.
    guard_.unlock();
    // Reading and clearing in one step means several events queued under one lock cause a single
    // post, and the next Locked on this thread does not post again for them.
    if (std::exchange(wake_pending, false)) detail::post_ble_event();
  }

 private:
  std::unique_lock<std::mutex> guard_;
};

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Addresses are stored least significant byte first and written the other way round, so the bytes
// are printed from a[5] down to a[0]. The buffer holds 17 characters and the terminator.
std::string address_text(const Address& a) {
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
  return text;
}

// The inverse of address_text: "C1:22:33:44:55:66" puts 0xC1 in a[5] and 0x66 in a[0]. The length
// test refuses shortened fields, and `tail` would raise the count to 7 if anything followed the
// last byte.
std::optional<Address> parse_address(const std::string& text) {
  unsigned v[6];
  char tail;
  if (text.size() != 17 ||
      sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[5], &v[4], &v[3], &v[2], &v[1], &v[0], &tail) != 6)
    return std::nullopt;
  Address a;
  for (int i = 0; i < 6; ++i) a[i] = uint8_t(v[i]);
  return a;
}

std::string uuid_text(const uuid_t& u) {
  char text[40];
  if (u.size == 2) {
    snprintf(text, sizeof text, "%04X", u.val.val16);
    return text;
  }
  const auto& v = u.val.val128;
  // data4 arrives as the NWP keeps it: pairs swapped and the last four reversed.
  const uint8_t* d = v.data4;
  // For example, data4 bytes 00 80 80 00 FB 34 9B 5F print as 8000-00805F9B34FB. The text is 36
  // characters long and fits the buffer with its terminator.
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(v.data1), v.data2,
           v.data3, d[1], d[0], d[3], d[2], d[7], d[6], d[5], d[4]);
  return text;
}

// Mutex held.
void line(Ble& b, const std::string& text) {
  b.lines.push_back(text);
  // The sink sees the line at the moment the state changes, before the matching firmware callback
  // has run.
  if (b.sink) b.sink(text);
}

// Mutex held. The closure runs later without the mutex.
void queue_event(Ble& b, std::function<void()> event) {
  b.events.push_back(std::move(event));
  // Only marks the need for a wake-up; the Locked that is open on this thread posts it when it
  // ends. Calling this without a Locked would leave the post until some later one.
  if (!b.manual) wake_pending = true;
}

// Returns the text it logged so that a caller can write `return fail(...)`. In the central_
// functions that return a string, an empty one means success.
std::string fail(Ble& b, const std::string& text) {
  line(b, "error: " + text);
  return text;
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// False for a null address and when there is no link, as well as for a stranger. SDK entry points
// test this before using the address and report all three cases as "not connected".
bool from_central(const Ble& b, const uint8_t* address) {
  return b.connected && address && memcmp(address, b.central.data(), 6) == 0;
}

// Hands an SDK entry point's name, printable arguments and body to detail::call, converting the
// status to sl_status_t and back. The arguments are built before the body runs, so they must cope
// with null pointers, and keys must be kept out of them.
int32_t run(const char* name, std::string args, const std::function<int32_t()>& body) {
  return int32_t(detail::call(name, std::move(args), [&] { return sl_status_t(body()); }));
}

// ------------------------------------------------------- the bond file

void save_bond(Ble& b) {
  // Without a state directory the bond lives in memory only and is lost at the next reset().
  if (b.state_dir.empty()) return;
  std::string path = b.state_dir + "/" + kBondFile;
  if (!b.bond) {
    // No bond is stored as no file, so that the next load_bond() also finds none.
    unlink(path.c_str());
    return;
  }
  // Written under a temporary name and then renamed, so the real name refers to either the old
  // file or the new one and not to a file still being written.
  std::string tmp = path + ".tmp";
  {
    // The stream sits in a scope of its own: it has to be flushed and closed before the rename
    // below.
    std::ofstream out(tmp, std::ios::trunc);
    out << "peer " << address_text(b.bond->peer) << "\nltk " << hex(b.bond->ltk, 16) << "\nediv "
        << b.bond->ediv << "\nrand " << hex(b.bond->rand, 8) << "\n";
  }
  // The file holds a long-term key. The mode is narrowed before the rename, so the file already
  // has it when it takes its final name.
  chmod(tmp.c_str(), 0600);
  rename(tmp.c_str(), path.c_str());
}

// Needs exactly 2 * n digits. On failure `out` may already be partly written, which is why
// load_bond() parses into a local Bond.
bool unhex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v;
    if (sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

void load_bond(Ble& b) {
  // Cleared first, so that a missing or damaged file leaves the central without a bond and not
  // with an earlier one.
  b.bond.reset();
  if (b.state_dir.empty()) return;
  std::ifstream in(b.state_dir + "/" + kBondFile);
  if (!in) return;
  Bond bond;
  std::string key, value;
  int fields = 0;
  // Reads the "key value" pairs that save_bond() writes, in whatever order. An entry that does not
  // parse is not counted, and the total then falls short of 4.
  while (in >> key >> value) {
    if (key == "peer") {
      auto a = parse_address(value);
      if (a) bond.peer = *a, ++fields;
    } else if (key == "ltk" && unhex(value, bond.ltk, 16)) ++fields;
    else if (key == "rand" && unhex(value, bond.rand, 8)) ++fields;
    else if (key == "ediv") bond.ediv = uint16_t(strtoul(value.c_str(), nullptr, 10)), ++fields;
  }
  if (fields == 4) b.bond = bond;  // a damaged file is no bond
}

// ------------------------------------------------------ event builders

void raise_disconnect(Ble& b, uint16_t reason) {
  // Mutex held. Ends the link for every cause: the central, the firmware, a time-out or a key
  // mismatch. The bond survives, and advertising is not started again; that is left to the
  // firmware.
  rsi_ble_event_disconnect_t e{};
  memcpy(e.dev_addr, b.central.data(), 6);
  b.connected = false;
  b.encrypted = false;
  b.pairing = false;
  b.awaiting_ltk = false;
  b.request = Request::kNone;
  b.indication_pending = false;
  b.notify_queue.clear();
  // Subscriptions last only as long as the connection, so a bonded central also has to subscribe
  // again after it reconnects.
  b.subscriptions.clear();
  b.mtu = RSI_BLE_DEFAULT_MTU;
  // Prints the high byte and then the low one. On a little-endian host 0x0013 lies in memory as 13
  // 00, and the two calls give "0x0013".
  line(b, "disconnected " + address_text(b.central) + " reason 0x" + hex(reinterpret_cast<uint8_t*>(&reason) + 1, 1) +
              hex(reinterpret_cast<uint8_t*>(&reason), 1));
  // The closure gets copies of the hook, the event and the reason, because it runs without the
  // mutex and must not look at `b`. It is mutable since the hook takes a non-const pointer.
  auto cb = b.cb.disconnect;
  queue_event(b, [cb, e, reason]() mutable {
    if (cb) cb(&e, reason);
  });
}

void start_request(Ble& b, Request kind, uint16_t handle);

// Mutex held: a request older than the ATT time-out ends the bearer.
bool transaction_timed_out(Ble& b) {
  if (b.request == Request::kNone || !b.connected) return false;
  // Exactly 30 s already counts as timed out; only a shorter wait lets the request live on.
  if (detail::now_us() - b.request_started_us < kAttTransactionTimeoutUs) return false;
  fail(b, "ATT transaction time-out on handle " + std::to_string(b.request_handle));
  raise_disconnect(b, 0x13);
  return true;
}

// Mutex held. The phone gives up on an unanswered request after the ATT
// transaction time-out and drops the link; in tests without a kernel the
// time-out is noticed at the phone's next action instead.
void start_request(Ble& b, Request kind, uint16_t handle) {
  b.request = kind;
  b.request_handle = handle;
  b.request_started_us = detail::now_us();
  // The scheduled event below is not cancelled when the request is answered, so it carries this
  // number. If request 7 is answered and request 8 is waiting, the event set for 7 sees 8 and does
  // nothing.
  uint64_t seq = ++b.request_seq;
  if (b.manual) return;
  sim::cpu::schedule_event(b.request_started_us + kAttTransactionTimeoutUs, [seq] {
    // Runs later from the simulated CPU's schedule, outside the caller's lock, so it takes its own
    // and looks at the state afresh.
    Locked guard;
    Ble& b = ble();
    // The request may have been answered, replaced by a newer one or ended with the link since the
    // event was set. In each of these cases the time-out no longer applies.
    if (b.request == Request::kNone || b.request_seq != seq || !b.connected) return;
    fail(b, "ATT transaction time-out on handle " + std::to_string(b.request_handle));
    raise_disconnect(b, 0x13);
  });
}

// Looks for an overdue request first, because finding one drops the link. The caller then gets the
// time-out as the reason and not a bare "not connected". Returns an empty string when the link is
// usable.
std::string check_connected(Ble& b) {
  if (transaction_timed_out(b)) return "ATT transaction time-out";
  if (!b.connected) return fail(b, "not connected");
  return "";
}

// Fills both events of one pairing. The local EDIV, Rand and LTK in `enc` are what the central
// later presents in its bond; the remote keys in `keys` are fresh random values that go only to
// the firmware.
void generate_keys(Ble& b, rsi_bt_event_encryption_enabled_t* enc, rsi_bt_event_le_security_keys_t* keys) {
  auto fill = [&b](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(b.random());
  };
  memcpy(enc->dev_addr, b.central.data(), 6);
  enc->enabled = 1;
  enc->sc_enable = 0;
  enc->localediv = uint16_t(b.random());
  fill(enc->localrand, 8);
  fill(enc->localltk, 16);
  memcpy(keys->dev_addr, b.central.data(), 6);
  // The local IRK is the one the firmware set with rsi_ble_set_local_irk_value, or zeros if it set
  // none.
  memcpy(keys->local_irk, b.local_irk, 16);
  fill(keys->remote_irk, 16);
  keys->remote_ediv = uint16_t(b.random());
  fill(keys->remote_rand, 16);
  fill(keys->remote_ltk, 16);
  keys->Identity_addr_type = 0;
  // The identity address equals the address the central connected with, so the firmware can
  // recognise it by that address next time.
  memcpy(keys->Identity_addr, b.central.data(), 6);
  keys->dev_addr_type = 0;
}

// Just Works: both sides agree, the link is encrypted with fresh keys and
// the central keeps the NWP's LTK, EDIV and Rand as its bond.
void complete_pairing(Ble& b) {
  // Mutex held. Reached from rsi_ble_smp_pair_response when the central asked, and from
  // rsi_ble_smp_pair_request when the firmware did. An existing bond is replaced.
  rsi_bt_event_encryption_enabled_t enc{};
  rsi_bt_event_le_security_keys_t keys{};
  generate_keys(b, &enc, &keys);
  Bond bond;
  // If the firmware never set a random address, the peer is recorded as all zeros.
  bond.peer = b.random_address.value_or(Address{});
  memcpy(bond.ltk, enc.localltk, 16);
  bond.ediv = enc.localediv;
  memcpy(bond.rand, enc.localrand, 8);
  b.bond = bond;
  save_bond(b);
  b.encrypted = true;
  b.pairing = false;
  line(b, "paired (Just Works), encrypted");
  auto started = b.cb.encrypt_started;
  auto stored = b.cb.security_keys;
  // Queued before the keys event, and the queue is first in, first out: the firmware hears that
  // encryption started before it is given the keys to store.
  queue_event(b, [started, enc]() mutable {
    if (started) started(0, &enc);
  });
  queue_event(b, [stored, keys]() mutable {
    if (stored) stored(&keys);
  });
}

void deliver_notifications(Ble& b) {
  // Noted before the loop empties the queue. Without it a call that delivered nothing could also
  // raise the more-data event.
  bool freed = !b.notify_queue.empty();
  while (!b.hold && !b.notify_queue.empty()) {
    // A copy, not a reference, since the element is removed on the next line while the value is
    // still needed.
    auto [handle, value] = b.notify_queue.front();
    b.notify_queue.pop_front();
    line(b, "notification " + std::to_string(handle) + " " + hex(value.data(), value.size()));
  }
  // For example, with 10 buffers and delivery held, the 11th notification is refused and sets
  // more_data_wanted. Releasing the hold writes 10 lines and then raises one event reporting 10
  // free buffers.
  if (freed && b.more_data_wanted && b.notify_queue.empty()) {
    b.more_data_wanted = false;
    rsi_ble_event_le_dev_buf_ind_t e{};
    memcpy(e.dev_addr, b.central.data(), 6);
    e.avilable_buf_count = uint8_t(b.notify_buffers);
    auto cb = b.cb.more_data;
    queue_event(b, [cb, e]() mutable {
      if (cb) cb(&e);
    });
  }
}

void confirm_indication(Ble& b) {
  if (!b.indication_pending) return;
  // Cleared before the event is queued, so by the time the firmware's hook runs it may send the
  // next indication. A repeated confirmation finds nothing pending and returns above.
  b.indication_pending = false;
  rsi_ble_set_att_resp_t e{};
  memcpy(e.dev_addr, b.central.data(), 6);
  auto cb = b.cb.indicate_confirmation;
  queue_event(b, [cb, e]() mutable {
    if (cb) cb(0, &e);
  });
}

// The pointer leads into the table and may be used only while the mutex is held. Null means there
// is no such handle.
const Attribute* attribute(const Ble& b, uint16_t handle) {
  auto it = b.table.find(handle);
  return it == b.table.end() ? nullptr : &it->second;
}

// The value handle a CCCD belongs to (the attribute just before it).
uint16_t cccd_of(const Ble& b, uint16_t value_handle) {
  // With a value at handle 3 and a CCCD at 4, asking for 3 gives 4. If handle 4 is absent or
  // something else, the result is 0.
  auto* next = attribute(b, value_handle + 1);
  return next && next->type == 0x2902 ? uint16_t(value_handle + 1) : 0;
}

// Mutex held. Shared by write requests, write commands and CCCD writes. The checks come before any
// change, so a refused write starts no request and queues no event.
std::string raise_write(Ble& b, uint16_t handle, const Bytes& value, uint8_t type) {
  if (auto error = check_connected(b); !error.empty()) return error;
  const Attribute* a = attribute(b, handle);
  if (!a || a->type == 0x2800) return fail(b, "no attribute at handle " + std::to_string(handle));
  // A write spends 3 bytes of the MTU on its opcode and handle, so 20 bytes fit at the default MTU
  // of 23.
  if (value.size() > b.mtu - 3) return fail(b, "value longer than the MTU allows (" + std::to_string(b.mtu - 3) + ")");
  // A write command expects no response, so it may be sent while a request is still waiting.
  if (type == RSI_BLE_WRITE_REQUEST && b.request != Request::kNone) return fail(b, "a request is outstanding");
  if (!(a->config & 0x01)) return fail(b, "handle " + std::to_string(handle) + " is not writable");
  rsi_ble_event_write_t e{};
  memcpy(e.dev_addr, b.central.data(), 6);
  e.pkt_type = type;
  rsi_uint16_to_2bytes(e.handle, handle);
  e.length = uint8_t(value.size());
  memcpy(e.att_value, value.data(), value.size());
  // Only a write request waits for rsi_ble_gatt_write_response or one of its alternatives; a
  // command has nothing to time out.
  if (type == RSI_BLE_WRITE_REQUEST) start_request(b, Request::kWrite, handle);
  auto cb = b.cb.write;
  queue_event(b, [cb, e]() mutable {
    if (cb) cb(0, &e);
  });
  return "";
}

}  // namespace

// ================================================================ sim side

void reset(const std::string& state_dir) {
  Ble& b = ble();
  Locked guard;
  // The sink and the delivery mode belong to the simulator's host and survive. Everything else
  // goes, including registered callbacks and queued events, so the firmware has to register and
  // build its table again.
  auto sink = b.sink;
  bool manual = b.manual;
  // Assigns only the BleState part; the mutex in Ble is held at this moment and must not be
  // touched.
  static_cast<BleState&>(b) = BleState{};
  b.sink = sink;
  b.manual = manual;
  b.state_dir = state_dir;
  load_bond(b);
}

void set_manual_delivery(bool manual) {
  Locked guard;
  // Applies to events queued from now on. Switching to automatic does not by itself wake the
  // thread for events already waiting.
  ble().manual = manual;
}

// Runs events until the queue is empty, including those that callbacks add on the way, and returns
// how many ran.
size_t run_events() {
  size_t count = 0;
  for (;;) {
    std::function<void()> event;
    {
      Locked guard;
      if (ble().events.empty()) return count;
      // Moved out and removed under the lock, then called below without it, because a firmware
      // callback will usually call SDK functions that lock the same mutex.
      event = std::move(ble().events.front());
      ble().events.pop_front();
    }
    event();
    ++count;
  }
}

void set_line_sink(std::function<void(const std::string&)> sink) {
  Locked guard;
  ble().sink = std::move(sink);
}

std::vector<std::string> lines() {
  Locked guard;
  return ble().lines;
}

std::vector<std::string> take_lines() {
  Locked guard;
  // Unlike lines(), this empties the log, so the next call returns only what was added in between.
  return std::exchange(ble().lines, {});
}

std::string central_address() {
  Locked guard;
  Address a;
  memcpy(a.data(), kDefaultCentral, 6);
  // Without a connection this gives the address that central_connect() would use by default.
  return address_text(ble().connected ? ble().central : a);
}

std::string central_connect(const std::string& address) {
  Ble& b = ble();
  Locked guard;
  Address peer;
  memcpy(peer.data(), kDefaultCentral, 6);
  if (!address.empty()) {
    auto parsed = parse_address(address);
    if (!parsed) return fail(b, "address must look like C1:22:33:44:55:66, not '" + address + "'");
    peer = *parsed;
  }
  if (b.connected) return fail(b, "already connected");
  if (!b.advertising) return fail(b, "the device is not advertising");
  // Bit 0 of the event properties marks connectable advertising.
  if (!(b.params.adv_event_prop & 0x0001)) return fail(b, "the advertising is not connectable");
  // Policies 2 and 3 filter connection requests by the accept list. Only the address is compared;
  // the stored address type is not consulted.
  if (b.params.adv_filter_policy >= 2) {
    bool listed = false;
    for (auto& [a, type] : b.accept_list) listed |= a == peer;
    if (!listed) return fail(b, "connection refused: " + address_text(peer) + " is not on the accept list");
  }
  b.connected = true;
  b.advertising = false;  // a connectable set stops when it connects
  b.central = peer;
  b.mtu = RSI_BLE_DEFAULT_MTU;
  // Set back to 10 for each connection, so a count chosen with rsi_ble_set_wo_resp_notify_buf_info
  // does not carry over to the next one.
  b.notify_buffers = 10;
  rsi_ble_event_enhance_conn_status_t e{};
  e.dev_addr_type = 0;
  memcpy(e.dev_addr, peer.data(), 6);
  // Own address types 2 and 3 ask for a resolvable address. The model generates none of its own
  // and reports the random address that the firmware set.
  if (b.params.own_addr_type >= 2 && b.resolution && b.random_address) memcpy(e.local_resolvlable_addr, b.random_address->data(), 6);
  e.role = 1;  // peripheral
  e.conn_interval = 24;        // 30 ms in 1.25 ms units
  e.conn_latency = 0;
  e.supervision_timeout = 500;  // 5 s in 10 ms units
  line(b, "connected " + address_text(peer));
  auto cb = b.cb.connect;
  queue_event(b, [cb, e]() mutable {
    if (cb) cb(&e);
  });
  // The controller reads the phone's LE features once connected.
  rsi_ble_event_remote_features_t f{};
  memcpy(f.dev_addr, peer.data(), 6);
  // Both optional bits follow from the abilities: 0x20 in byte 0 is data length extension and 0x01
  // in byte 1 is LE 2M. With data length on, byte 0 reads 0x31.
  f.remote_features[0] = 0x01 | 0x10;  // LE encryption, LE ping
  if (b.abilities.data_length) f.remote_features[0] |= 0x20;
  if (b.abilities.le_2m) f.remote_features[1] |= 0x01;
  auto features = b.cb.features;
  queue_event(b, [features, f]() mutable {
    if (features) features(&f);
  });
  return "";
}

std::string central_pair() {
  Ble& b = ble();
  Locked guard;
  if (auto error = check_connected(b); !error.empty()) return error;
  if (b.encrypted) return fail(b, "already encrypted");
  if (b.bond) {
    // The central has keys: it starts encryption, the NWP is asked for the LTK.
    b.awaiting_ltk = true;
    // The EDIV and Rand let the firmware find the matching key. The link stays unencrypted until
    // rsi_ble_ltk_req_reply brings the same LTK.
    rsi_bt_event_le_ltk_request_t e{};
    memcpy(e.dev_addr, b.central.data(), 6);
    e.localediv = b.bond->ediv;
    memcpy(e.localrand, b.bond->rand, 8);
    line(b, "encrypting with the stored bond");
    auto cb = b.cb.ltk_request;
    queue_event(b, [cb, e]() mutable {
      if (cb) cb(&e);
    });
    return "";
  }
  // Lets rsi_ble_smp_pair_response through. Until that call, nothing is encrypted and no bond is
  // made.
  b.pairing = true;
  rsi_bt_event_smp_resp_t e{};
  memcpy(e.dev_addr, b.central.data(), 6);
  e.io_cap = 3;  // NoInputNoOutput: Just Works
  // The bonding flag: the central asks for keys to be kept, which complete_pairing() does on its
  // side.
  e.auth_req = 0x01;
  e.min_req_key_size = 16;
  e.ini_key_distri = 0x07;
  e.resp_key_distri = 0x07;
  line(b, "pairing request sent");
  auto cb = b.cb.smp_response;
  queue_event(b, [cb, e]() mutable {
    if (cb) cb(&e);
  });
  return "";
}

std::string central_mtu(unsigned mtu) {
  Ble& b = ble();
  Locked guard;
  if (auto error = check_connected(b); !error.empty()) return error;
  if (mtu < RSI_BLE_DEFAULT_MTU || mtu > 517) return fail(b, "MTU must be from 23 to 517");
  // The smaller of the two sides' limits wins. A central asking for more than RSI_BLE_MAX_MTU gets
  // that maximum, and the firmware is told the agreed value.
  b.mtu = std::min<unsigned>(mtu, RSI_BLE_MAX_MTU);
  line(b, "mtu " + std::to_string(b.mtu));
  rsi_ble_event_mtu_t e{};
  memcpy(e.dev_addr, b.central.data(), 6);
  e.mtu_size = uint16_t(b.mtu);
  auto cb = b.cb.mtu;
  queue_event(b, [cb, e]() mutable {
    if (cb) cb(&e);
  });
  return "";
}

std::string central_read(uint16_t handle, uint16_t offset) {
  Ble& b = ble();
  Locked guard;
  if (auto error = check_connected(b); !error.empty()) return error;
  const Attribute* a = attribute(b, handle);
  if (!a) return fail(b, "no attribute at handle " + std::to_string(handle));
  // Also refuses a read that the NWP could answer itself: one request at a time holds for the
  // whole link.
  if (b.request != Request::kNone) return fail(b, "a request is outstanding");
  if (!(a->config & 0x01)) {
    // Held by the NWP itself: answered at once.
    if (offset > a->value.size()) return fail(b, "invalid offset");
    // A read answer spends one byte on the opcode. For a 30-byte value at MTU 23, offset 0 gives
    // 22 bytes and offset 22 gives the remaining 8. An offset equal to the length is allowed and
    // gives none.
    size_t n = std::min<size_t>(a->value.size() - offset, b.mtu - 1);
    line(b, "read " + std::to_string(handle) + " " + hex(a->value.data() + offset, n));
    return "";
  }
  // The read ends with rsi_ble_gatt_read_response or rsi_ble_att_error_response, or with the
  // time-out if the firmware does neither.
  start_request(b, Request::kRead, handle);
  rsi_ble_read_req_t e{};
  memcpy(e.dev_addr, b.central.data(), 6);
  e.handle = handle;
  // 1 marks the continuation of a long value, 0 a read from its start.
  e.type = offset ? 1 : 0;
  e.offset = offset;
  auto cb = b.cb.read;
  queue_event(b, [cb, e]() mutable {
    if (cb) cb(0, &e);
  });
  return "";
}

std::string central_write(uint16_t handle, const std::vector<uint8_t>& value) {
  Ble& b = ble();
  Locked guard;
  if (value.empty()) return fail(b, "nothing to write");
  return raise_write(b, handle, value, RSI_BLE_WRITE_REQUEST);
}

std::string central_write_command(uint16_t handle, const std::vector<uint8_t>& value) {
  Ble& b = ble();
  Locked guard;
  if (value.empty()) return fail(b, "nothing to write");
  return raise_write(b, handle, value, RSI_BLE_WRITE_CMD);
}

std::string central_subscribe(uint16_t handle, Subscription mode) {
  Ble& b = ble();
  Locked guard;
  if (auto error = check_connected(b); !error.empty()) return error;
  // Either the value's handle or its CCCD's.
  uint16_t cccd = handle;
  const Attribute* a = attribute(b, handle);
  // A handle that is not a CCCD is taken as a value's handle, and the attribute after it is tried.
  if (!a || a->type != 0x2902) cccd = cccd_of(b, handle);
  if (!cccd) return fail(b, "handle " + std::to_string(handle) + " has no client configuration");
  uint8_t bits = mode == Subscription::kNotify ? 1 : mode == Subscription::kIndicate ? 2 : 0;
  // Kept under the value's handle, one below the CCCD, because that is the handle
  // rsi_ble_notify_value receives.
  b.subscriptions[uint16_t(cccd - 1)] = bits;
  // The CCCD is a two-byte little-endian field: 01 00 for notifications, 02 00 for indications, 00
  // 00 for neither. The write goes to the firmware like any other and has to be answered.
  return raise_write(b, cccd, Bytes{bits, 0}, RSI_BLE_WRITE_REQUEST);
}

void central_confirm(Confirm mode) {
  Ble& b = ble();
  Locked guard;
  b.confirm = mode;
  // Switching confirmations back on also releases an indication that was left waiting; without
  // this the firmware would stay blocked by RSI_BLE_ERROR_INDICATION_PENDING.
  if (mode == Confirm::kOn && b.connected) confirm_indication(b);
}

std::string central_disconnect() {
  Ble& b = ble();
  Locked guard;
  if (!b.connected) return fail(b, "not connected");
  raise_disconnect(b, 0x13);  // remote user terminated
  return "";
}

void central_forget() {
  Ble& b = ble();
  Locked guard;
  // Only the central forgets. A link that is encrypted stays so, and the next central_pair() on a
  // new link pairs from the start.
  b.bond.reset();
  save_bond(b);
  line(b, "bond forgotten");
}

std::vector<std::string> central_discover() {
  Ble& b = ble();
  Locked guard;
  std::vector<std::string> out;
  char text[160];
  // The table is ordered by handle, so a service line comes before its characteristics, and a CCCD
  // after the characteristic it follows.
  for (auto it = b.table.begin(); it != b.table.end(); ++it) {
    const auto& [handle, a] = *it;
    if (a.type == 0x2800) {
      uint16_t last = handle;
      // Extends the range over the rows that name this declaration as their service. A service at
      // 1 with attributes 2 to 4 is shown as 1..4, and one without attributes as 1..1.
      for (auto j = std::next(it); j != b.table.end() && j->second.service == handle; ++j) last = j->first;
      snprintf(text, sizeof text, "service %u..%u %s", handle, last, uuid_text(a.uuid).c_str());
    } else if (a.type == 0x2803) {
      // A characteristic declaration holds the properties in byte 0 and the value's handle in
      // bytes 1 and 2, low byte first: 12 03 00 means properties 0x12 and value handle 3.
      uint16_t value_handle = a.value.size() >= 3 ? le16(&a.value[1]) : 0;
      const Attribute* v = attribute(b, value_handle);
      snprintf(text, sizeof text, "  char %u value %u props 0x%02X %s", handle, value_handle,
               a.value.empty() ? 0 : a.value[0], v ? uuid_text(v->uuid).c_str() : "?");
    } else if (a.type == 0x2902) {
      snprintf(text, sizeof text, "    cccd %u", handle);
    } else {
      // Values get no line of their own; the characteristic line above already shows their handle
      // and UUID.
      continue;
    }
    out.push_back(text);
  }
  return out;
}

void central_abilities(const CentralAbilities& abilities) {
  Locked guard;
  // The features event uses these at connection time, while PHY and data length requests read them
  // when made. A change during a connection therefore reaches only the latter.
  ble().abilities = abilities;
}

void hold_notifications(bool hold) {
  Ble& b = ble();
  Locked guard;
  b.hold = hold;
  if (!hold) deliver_notifications(b);
}

State state() {
  Ble& b = ble();
  Locked guard;
  // A copy taken under one lock, so its fields belong to the same moment. Addresses are in stored
  // order, least significant byte first.
  State s;
  s.advertising = b.advertising;
  s.connected = b.connected;
  s.encrypted = b.encrypted;
  s.central_bonded = b.bond.has_value();
  s.mtu = b.mtu;
  s.adv_data = b.adv_data;
  for (auto& [a, type] : b.accept_list) s.accept_list.emplace_back(a.begin(), a.end());
  s.filter_policy = b.params.adv_filter_policy;
  s.own_addr_type = b.params.own_addr_type;
  s.event_properties = b.params.adv_event_prop;
  s.interval_min = b.params.primary_adv_intterval_min;
  s.interval_max = b.params.primary_adv_intterval_max;
  s.channel_map = b.params.primary_adv_chnl_map;
  s.tx_power = b.params.adv_tx_power;
  s.primary_phy = b.params.primary_adv_phy;
  s.secondary_phy = b.params.sec_adv_phy;
  s.peer_addr_type = b.params.peer_addr_type;
  s.peer_addr.assign(b.params.peer_dev_addr, b.params.peer_dev_addr + 6);
  s.scan_request_notify = b.params.scan_req_notify_enable;
  for (auto& a : b.resolving_list) s.resolving_list.emplace_back(a.begin(), a.end());
  s.address_resolution = b.resolution;
  s.notify_buffers_used = unsigned(b.notify_queue.size());
  s.indication_pending = b.indication_pending;
  s.request_outstanding = b.request != Request::kNone;
  return s;
}

}  // namespace sim::nwp::ble

// =============================================================== SDK side

using sim::nwp::ble::Address;
using sim::nwp::ble::ble;
using sim::nwp::ble::Ble;
using sim::nwp::ble::Locked;
namespace nb = sim::nwp::ble;

extern "C" {

void rsi_ble_gap_register_callbacks(rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
                                    rsi_ble_on_disconnect_event_t disconnect, rsi_ble_on_unused_event_t,
                                    rsi_ble_on_phy_update_complete_t phy_update,
                                    rsi_ble_on_data_length_update_t data_length_update,
                                    rsi_ble_on_enhance_conn_status_event_t enhance_conn_status,
                                    rsi_ble_on_unused_event_t, rsi_ble_on_conn_update_complete_t conn_update_complete,
                                    rsi_ble_on_unused_event_t) {
  // Registering replaces the whole group of hooks at once; a null argument switches that event
  // off.
  Locked guard;
  auto& cb = ble().cb;
  cb.disconnect = disconnect;
  cb.phy = phy_update;
  cb.data_length = data_length_update;
  cb.connect = enhance_conn_status;
  cb.conn_update = conn_update_complete;
}

void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                             rsi_ble_on_le_more_data_req_t more_data_request) {
  Locked guard;
  ble().cb.features = remote_features;
  ble().cb.more_data = more_data_request;
}

void rsi_ble_gatt_register_callbacks(rsi_ble_on_read_req_event_t read_req, rsi_ble_on_gatt_write_event_t write,
                                     rsi_ble_on_mtu_event_t mtu,
                                     rsi_ble_on_event_indication_confirmation_t indicate_confirmation,
                                     rsi_ble_on_unused_event_t) {
  Locked guard;
  auto& cb = ble().cb;
  cb.read = read_req;
  cb.write = write;
  cb.mtu = mtu;
  cb.indicate_confirmation = indicate_confirmation;
}

void rsi_ble_smp_register_callbacks(rsi_ble_on_unused_event_t, rsi_bt_on_smp_response_t smp_response,
                                    rsi_ble_on_unused_event_t, rsi_bt_on_smp_failed_t smp_failed,
                                    rsi_bt_on_encrypt_started_t encrypt_started, rsi_ble_on_unused_event_t,
                                    rsi_ble_on_unused_event_t, rsi_bt_on_le_ltk_req_event_t le_ltk_req,
                                    rsi_bt_on_le_security_keys_t le_security_keys, rsi_ble_on_unused_event_t,
                                    rsi_ble_on_unused_event_t) {
  Locked guard;
  auto& cb = ble().cb;
  cb.smp_response = smp_response;
  cb.smp_failed = smp_failed;
  cb.encrypt_started = encrypt_started;
  cb.ltk_request = le_ltk_req;
  cb.security_keys = le_security_keys;
}

// Called while the arguments for the journal are built, before the body has checked the pointer,
// so it has to accept null.
static std::string addr_arg(const uint8_t* a) {
  if (!a) return "null";
  Address x;
  memcpy(x.data(), a, 6);
  return nb::address_text(x);
}

int32_t rsi_ble_set_random_address_with_value(const uint8_t* address) {
  return nb::run(__func__, addr_arg(address), [&]() -> int32_t {
    if (!address) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    Address a;
    memcpy(a.data(), address, 6);
    ble().random_address = a;
    return 0;
  });
}

int32_t rsi_ble_clear_acceptlist(void) {
  return nb::run(__func__, "", [&]() -> int32_t {
    Locked guard;
    ble().accept_list.clear();
    return 0;
  });
}

int32_t rsi_ble_addto_acceptlist(const uint8_t* address, uint8_t address_type) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(address_type), [&]() -> int32_t {
    if (!address || address_type > 1) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    auto& list = ble().accept_list;
    // Eight places. Addresses are not compared on the way in, so one that is added twice takes two
    // of them.
    if (list.size() >= nb::kAcceptListMax) return RSI_BLE_ERROR_TABLE_FULL;
    Address a;
    memcpy(a.data(), address, 6);
    list.emplace_back(a, address_type);
    return 0;
  });
}

int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params, int8_t* selected_tx_power) {
  std::string args = params ? "set " + std::to_string(params->adv_handle) + " prop " + std::to_string(params->adv_event_prop) +
                                  " own " + std::to_string(params->own_addr_type) + " filter " +
                                  std::to_string(params->adv_filter_policy)
                            : "null";
  return nb::run(__func__, args, [&]() -> int32_t {
    if (!params || params->adv_handle != 0 || params->primary_adv_chnl_map == 0 || params->primary_adv_chnl_map > 7 ||
        params->primary_adv_intterval_min > params->primary_adv_intterval_max || params->own_addr_type > 3 ||
        params->adv_filter_policy > 3)
      return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    // Parameters cannot change under a running set; the firmware has to stop advertising first.
    if (ble().advertising) return RSI_BLE_ERROR_NOT_SUPPORTED;
    ble().params = *params;
    ble().params_set = true;
    // 127 means "no preference" and is reported as 0 dBm; otherwise the power is capped at 20. So
    // 4 gives 4 and 30 gives 20. The stored parameters keep the value that was asked for.
    if (selected_tx_power) *selected_tx_power = params->adv_tx_power == 127 ? 0 : int8_t(params->adv_tx_power < 20 ? params->adv_tx_power : 20);
    return 0;
  });
}

int32_t rsi_ble_set_ae_data(uint8_t adv_handle, const uint8_t* data, uint16_t length) {
  return nb::run(__func__, std::to_string(adv_handle) + " " + std::to_string(length), [&]() -> int32_t {
    // Null data is accepted with length 0, which clears the advertising data.
    if (adv_handle != 0 || length > RSI_BLE_MAX_ADV_DATA || (length && !data)) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    ble().adv_data.assign(data, data + length);
    return 0;
  });
}

int32_t rsi_ble_start_ae_advertising(uint8_t enable, uint8_t adv_handle) {
  return nb::run(__func__, std::to_string(enable) + " " + std::to_string(adv_handle), [&]() -> int32_t {
    if (adv_handle != 0 || enable > 1) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    Ble& b = ble();
    if (enable && !b.params_set) return RSI_BLE_ERROR_NOT_SUPPORTED;
    // With an empty accept list and a policy that filters connections, no central could ever
    // connect.
    if (enable && b.params.adv_filter_policy >= 2 && b.accept_list.empty()) return RSI_BLE_ERROR_NOT_SUPPORTED;
    b.advertising = enable;
    return 0;
  });
}

int32_t rsi_ble_disconnect(const uint8_t* address) {
  return nb::run(__func__, addr_arg(address), [&]() -> int32_t {
    Locked guard;
    if (!nb::from_central(ble(), address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    // The firmware also hears of its own disconnect through the usual event, which is queued here
    // and runs after the lock is released.
    nb::raise_disconnect(ble(), 0x16);  // terminated by the local host
    return 0;
  });
}

int32_t rsi_ble_setphy(const uint8_t* address, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(tx_phy) + " " + std::to_string(rx_phy), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    if (tx_phy == 0 || tx_phy > 7 || rx_phy == 0 || rx_phy > 7 || coded_phy > 2) return RSI_BLE_ERROR_INVALID_PARAMETER;
    if (!b.abilities.phy_event) {
      nb::line(b, "phy update never completes");
      // The command is accepted but no event follows, so the firmware's handling of a missing
      // completion can be tried.
      return 0;
    }
    rsi_ble_event_phy_update_t e{};
    memcpy(e.dev_addr, b.central.data(), 6);
    bool two_m = b.abilities.le_2m;  // else the procedure ends on LE 1M
    // The request is a bit mask (bit 1 is LE 2M) while the result is a number (1 for LE 1M, 2 for
    // LE 2M). A request of 3 gives 2 if the central can do 2M; a request of 4 gives 1.
    e.TxPhy = (two_m && (tx_phy & 2)) ? 2 : 1;
    e.RxPhy = (two_m && (rx_phy & 2)) ? 2 : 1;
    auto cb = b.cb.phy;
    nb::queue_event(b, [cb, e]() mutable {
      if (cb) cb(&e);
    });
    return 0;
  });
}

int32_t rsi_ble_set_data_len(const uint8_t* address, uint16_t tx_octets, uint16_t tx_time) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(tx_octets) + " " + std::to_string(tx_time), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    if (tx_octets < 27 || tx_octets > 251 || tx_time < 328 || tx_time > 17040) return RSI_BLE_ERROR_INVALID_PARAMETER;
    rsi_ble_event_data_length_update_t e{};
    memcpy(e.dev_addr, b.central.data(), 6);
    bool dle = b.abilities.data_length;  // else the lengths stay at their minimum
    e.MaxTxOctets = dle ? tx_octets : 27;
    e.MaxTxTime = dle ? tx_time : 328;
    e.MaxRxOctets = dle ? 251 : 27;
    e.MaxRxTime = dle ? 17040 : 328;
    auto cb = b.cb.data_length;
    nb::queue_event(b, [cb, e]() mutable {
      if (cb) cb(&e);
    });
    return 0;
  });
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* address, uint8_t mode, uint8_t count) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(mode) + " " + std::to_string(count), [&]() -> int32_t {
    Locked guard;
    if (!nb::from_central(ble(), address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    if (mode > 1 || (mode == 1 && (count == 0 || count > 10))) return RSI_BLE_ERROR_INVALID_PARAMETER;
    // Mode 0 falls back to a single buffer, whatever count was passed.
    ble().notify_buffers = mode == 1 ? count : 1;
    return 0;
  });
}

int32_t rsi_ble_set_local_irk_value(const uint8_t* irk) {
  return nb::run(__func__, "", [&]() -> int32_t {  // a key: never journalled
    if (!irk) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    memcpy(ble().local_irk, irk, 16);
    return 0;
  });
}

int32_t rsi_ble_get_resolving_list_size(uint8_t* size) {
  return nb::run(__func__, "", [&]() -> int32_t {
    if (!size) return RSI_BLE_ERROR_INVALID_PARAMETER;
    *size = nb::kResolvingListSize;
    return 0;
  });
}

int32_t rsi_ble_resolvlist(uint8_t process, uint8_t identity_address_type, const uint8_t* identity_address,
                           const uint8_t* peer_irk, const uint8_t* local_irk) {
  return nb::run(__func__, std::to_string(process) + " " + std::to_string(identity_address_type) + " " + addr_arg(identity_address),
                 [&]() -> int32_t {
    Locked guard;
    auto& list = ble().resolving_list;
    // Handled before the other arguments are checked, since clearing needs no address or keys and
    // may pass null for them.
    if (process == RSI_BLE_RESOLVLIST_CLEAR) {
      list.clear();
      return 0;
    }
    // Both IRKs must be given, but only the identity address is kept: the model counts and finds
    // entries and resolves nothing with the keys. They are also left out of the journalled
    // arguments.
    if (process != RSI_BLE_RESOLVLIST_ADD || !identity_address || !peer_irk || !local_irk || identity_address_type > 1)
      return RSI_BLE_ERROR_INVALID_PARAMETER;
    if (list.size() >= nb::kResolvingListSize) return RSI_BLE_ERROR_TABLE_FULL;
    Address a;
    memcpy(a.data(), identity_address, 6);
    list.push_back(a);
    return 0;
  });
}

int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t timeout_s) {
  return nb::run(__func__, std::to_string(enable) + " " + std::to_string(timeout_s), [&]() -> int32_t {
    // The upper limit, 0xA1B8, is 41400 s, or 11.5 hours. The time-out is checked but not stored.
    if (enable > 1 || timeout_s == 0 || timeout_s > 0xA1B8) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    ble().resolution = enable;
    return 0;
  });
}

int32_t rsi_ble_set_privacy_mode(uint8_t identity_address_type, const uint8_t* identity_address, uint8_t mode) {
  return nb::run(__func__, std::to_string(identity_address_type) + " " + addr_arg(identity_address) + " " + std::to_string(mode),
                 [&]() -> int32_t {
    if (!identity_address || identity_address_type > 1 || mode > 1) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    // The mode itself is not kept; the call only succeeds for an address that was added to the
    // resolving list before.
    for (auto& a : ble().resolving_list)
      if (memcmp(a.data(), identity_address, 6) == 0) return 0;
    return RSI_BLE_ERROR_INVALID_PARAMETER;  // not on the resolving list
  });
}

int32_t rsi_ble_smp_pair_request(const uint8_t* address, uint8_t io_capability, uint8_t mitm) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(io_capability) + " " + std::to_string(mitm), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    if (io_capability > 4) return RSI_BLE_ERROR_INVALID_PARAMETER;
    if (b.encrypted) return RSI_BLE_ERROR_BUSY;
    // The phone accepts a security request with Just Works.
    nb::complete_pairing(b);
    return 0;
  });
}

int32_t rsi_ble_smp_pair_response(const uint8_t* address, uint8_t io_capability, uint8_t mitm) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(io_capability) + " " + std::to_string(mitm), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    if (io_capability > 4) return RSI_BLE_ERROR_INVALID_PARAMETER;
    if (!b.pairing) return RSI_BLE_ERROR_NOT_SUPPORTED;  // nobody asked
    nb::complete_pairing(b);
    return 0;
  });
}

int32_t rsi_ble_ltk_req_reply(const uint8_t* address, uint8_t reply_type, const uint8_t* ltk) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(reply_type), [&]() -> int32_t {  // key not journalled
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    // Bit 0 of the reply type says that a key is supplied; without it `ltk` may be null.
    if ((reply_type & 1) && !ltk) return RSI_BLE_ERROR_INVALID_PARAMETER;
    if (!b.awaiting_ltk) return RSI_BLE_ERROR_NOT_SUPPORTED;
    // Cleared before the outcome is decided, so each request takes one reply and a second gets
    // RSI_BLE_ERROR_NOT_SUPPORTED.
    b.awaiting_ltk = false;
    if (!(reply_type & 1)) {
      nb::line(b, "encryption refused: the device has no key");
      return 0;
    }
    // The bond is checked again because the central may have forgotten it between asking for the
    // key and this reply.
    if (!b.bond || memcmp(b.bond->ltk, ltk, 16) != 0) {
      // Keys that do not match end the link (MIC failure on the air).
      nb::fail(b, "encryption failed: the keys do not match");
      nb::raise_disconnect(b, 0x3D);
      // The reply itself was accepted, so the call succeeds; the failure reaches the firmware as
      // the disconnect event with reason 0x3D.
      return 0;
    }
    b.encrypted = true;
    nb::line(b, "encrypted with the stored bond");
    rsi_bt_event_encryption_enabled_t e{};
    memcpy(e.dev_addr, b.central.data(), 6);
    e.enabled = 1;
    e.localediv = b.bond->ediv;
    memcpy(e.localrand, b.bond->rand, 8);
    memcpy(e.localltk, ltk, 16);
    auto cb = b.cb.encrypt_started;
    nb::queue_event(b, [cb, e]() mutable {
      if (cb) cb(0, &e);
    });
    return 0;
  });
}

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response) {
  return nb::run(__func__, nb::uuid_text(service_uuid), [&]() -> int32_t {
    if (!response || (service_uuid.size != 2 && service_uuid.size != 16)) return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    Ble& b = ble();
    if (b.next_handle > nb::kMaxHandle) return RSI_BLE_ERROR_TABLE_FULL;
    // Takes the next free handle. The service's attributes must then use higher handles, which the
    // firmware chooses itself.
    uint16_t handle = b.next_handle++;
    nb::Attribute a;
    a.service = handle;
    a.type = 0x2800;
    a.uuid = service_uuid;
    b.table[handle] = a;
    // The handler is the declaration's handle, as an opaque token.
    response->serv_handler = reinterpret_cast<void*>(uintptr_t(handle));
    response->start_handle = handle;
    return 0;
  });
}

int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* record) {
  std::string args = record ? std::to_string(record->handle) + " " + nb::uuid_text(record->att_uuid) : "null";
  return nb::run(__func__, args, [&]() -> int32_t {
    if (!record || record->data_len > RSI_BLE_MAX_ATT_VALUE ||
        (record->att_uuid.size != 2 && record->att_uuid.size != 16))
      return RSI_BLE_ERROR_INVALID_PARAMETER;
    Locked guard;
    Ble& b = ble();
    // Turns the token from rsi_ble_add_service back into a handle. The lookup below refuses one
    // that does not name a service declaration.
    uint16_t service = uint16_t(reinterpret_cast<uintptr_t>(record->serv_handler));
    const uint16_t handle = record->handle;  // packed: never bound by reference
    auto svc = b.table.find(service);
    if (svc == b.table.end() || svc->second.type != 0x2800) return RSI_BLE_ERROR_INVALID_PARAMETER;
    // Attributes of a service follow its declaration, before the next one.
    if (handle <= service || handle > nb::kMaxHandle || b.table.count(handle))
      return RSI_BLE_ERROR_INVALID_PARAMETER;
    // With services at 1 and 10, handle 12 is refused for service 1 because it would fall into the
    // range of service 10, while a free handle 5 is accepted.
    for (auto it = std::next(svc); it != b.table.end(); ++it)
      if (it->second.type == 0x2800 && it->first < handle) return RSI_BLE_ERROR_INVALID_PARAMETER;
    nb::Attribute a;
    a.service = service;
    a.type = record->att_uuid.size == 2 ? record->att_uuid.val.val16 : 0;
    // A value with UUID 0x2A37 gets type 0 here, as does one with a 128-bit UUID; the UUID itself
    // is kept in `uuid`.
    if (a.type != 0x2803 && a.type != 0x2902) a.type = 0;  // a value
    a.uuid = record->att_uuid;
    a.property = record->property;
    a.config = record->config_bitmap;
    a.value.assign(record->data, record->data + record->data_len);
    b.table[handle] = a;
    // The firmware may leave gaps: adding handle 20 when the next was 5 moves the next service to
    // 21. Filling a gap later does not move it back.
    if (handle >= b.next_handle) b.next_handle = uint16_t(handle + 1);
    return 0;
  });
}

int32_t rsi_ble_gatt_read_response(const uint8_t* address, uint8_t type, uint16_t handle, uint16_t offset,
                                   uint16_t length, const uint8_t* data) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(type) + " " + std::to_string(handle) + " " +
                               std::to_string(offset) + " " + std::to_string(length),
                 [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    // Must match the waiting request in kind and handle. A refused answer, here or on the next
    // line, leaves the request waiting, so the firmware can still answer it before the time-out.
    if (b.request != nb::Request::kRead || b.request_handle != handle) return RSI_BLE_ERROR_NOT_SUPPORTED;
    if (length > RSI_BLE_MAX_ATT_VALUE || (length && !data) || type > 1) return RSI_BLE_ERROR_INVALID_PARAMETER;
    b.request = nb::Request::kNone;
    // Data beyond what one answer can carry is cut off, at 22 bytes for MTU 23.
    size_t n = std::min<size_t>(length, b.mtu - 1);
    nb::line(b, "read " + std::to_string(handle) + " " + nb::hex(data, n));
    return 0;
  });
}

static int32_t answer_write(const char* name, const uint8_t* address) {
  return nb::run(name, addr_arg(address), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    if (b.request != nb::Request::kWrite) return RSI_BLE_ERROR_NOT_SUPPORTED;
    b.request = nb::Request::kNone;
    // request_handle still names the request just finished; only its kind was cleared.
    nb::line(b, "written " + std::to_string(b.request_handle));
    return 0;
  });
}

int32_t rsi_ble_gatt_write_response(const uint8_t* address, uint8_t type) {
  if (type != 0) return nb::run(__func__, addr_arg(address), [] { return RSI_BLE_ERROR_INVALID_PARAMETER; });
  return answer_write(__func__, address);
}

// Ends a waiting write request exactly as a write response does.
int32_t rsi_ble_indicate_confirm(const uint8_t* address) { return answer_write(__func__, address); }

int32_t rsi_ble_att_error_response(const uint8_t* address, uint16_t handle, uint8_t opcode, uint8_t error) {
  char args[32];
  // At most 16 characters, as in " 65535 0xFF 0xFF", so the buffer is large enough.
  snprintf(args, sizeof args, " %u 0x%02X 0x%02X", unsigned(handle), unsigned(opcode), unsigned(error));
  return nb::run(__func__, addr_arg(address) + args, [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
    // An error may answer a read or a write, so only the handle has to match; the opcode is
    // journalled and not compared.
    if (b.request == nb::Request::kNone || b.request_handle != handle) return RSI_BLE_ERROR_NOT_SUPPORTED;
    b.request = nb::Request::kNone;
    char text[48];
    snprintf(text, sizeof text, "att error 0x%02X on %u", unsigned(error), unsigned(handle));
    nb::line(b, text);
    return 0;
  });
}

// Mutex held. The checks shared by notifications and indications; 0 means go on. Only a value
// (type 0) can be sent, not a declaration or a CCCD, and at most mtu - 3 bytes of it.
static int32_t check_value(Ble& b, const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data) {
  if (!nb::from_central(b, address)) return RSI_BLE_ERROR_NOT_CONNECTED;
  const nb::Attribute* a = nb::attribute(b, handle);
  if (!a || a->type != 0 || (length && !data)) return RSI_BLE_ERROR_INVALID_PARAMETER;
  if (length > b.mtu - 3) return RSI_BLE_ERROR_INVALID_PARAMETER;
  return 0;
}

int32_t rsi_ble_notify_value(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(handle) + " " + std::to_string(length), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (int32_t status = check_value(b, address, handle, length, data)) return status;
    // Compared with >= because the firmware may lower the buffer count while more than that are
    // queued; sending then stays refused until the queue has drained.
    if (b.notify_queue.size() >= b.notify_buffers) {
      b.more_data_wanted = true;
      return RSI_BLE_ERROR_BUFFER_FULL;
    }
    // A central that did not subscribe drops what arrives.
    if (!(b.subscriptions[handle] & 1)) return 0;
    b.notify_queue.emplace_back(handle, nb::Bytes(data, data + length));
    // Delivers at once unless notifications are held, in which case the entry stays and uses up a
    // buffer.
    nb::deliver_notifications(b);
    return 0;
  });
}

int32_t rsi_ble_indicate_value(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data) {
  return nb::run(__func__, addr_arg(address) + " " + std::to_string(handle) + " " + std::to_string(length), [&]() -> int32_t {
    Locked guard;
    Ble& b = ble();
    if (int32_t status = check_value(b, address, handle, length, data)) return status;
    if (b.indication_pending) return RSI_BLE_ERROR_INDICATION_PENDING;
    // Set before the confirmation below, because confirm_indication() does nothing when no
    // indication is pending.
    b.indication_pending = true;
    nb::line(b, "indication " + std::to_string(handle) + " " + nb::hex(data, length));
    // With confirmations on, the flag is cleared again before this returns, and the confirmation
    // event runs later on the event thread. Otherwise the indication waits for central_confirm()
    // or a disconnect.
    if (b.confirm == nb::Confirm::kOn) nb::confirm_indication(b);
    return 0;
  });
}

}  // extern "C"
