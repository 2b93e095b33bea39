// The NWP model's core: configuration from the state directory, the call
// journal and scripted statuses, the fault knobs, the event queue, the
// device secret and the information record.
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "cpu_sim.h"
#include "json.h"
#include "nwp_config.h"
#include "nwp_ble_sim.h"
#include "nwp_internal.h"
#include "rtos_sim.h"
#include "sim_file.h"

namespace sim::nwp {

namespace detail {

// Hands out the one process-wide model. The function-local static is built on first use, and C++
// makes that first use thread-safe, so callers need no start-up order. Its mutex guards the
// scripts, journal, faults and events; it is a plain std::mutex, so a function that holds it must
// not call another that locks it.
Model& model() {
  static Model m;
  return m;
}

// Reads both flags without taking the lock. A power cut and a failed start silence the model in
// the same way for whoever asks here.
bool answering(const Model& m) { return !m.powered_off && !m.faults.start_failure; }

sl_status_t call(const char* name, const std::function<sl_status_t()>& body) { return call(name, {}, body); }

// Wraps an SDK function: it answers from the power state or a script if it can, otherwise runs the
// body, and journals the outcome either way. The entry is written after the body returns, so
// overlapping calls appear in the order they finished.
sl_status_t call(const char* name, std::string args, const std::function<sl_status_t()>& body) {
  Model& m = model();
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.scripts.find(name);
    std::optional<sl_status_t> scripted;
    // Power is tested before the script, so a call made without power fails without using up a
    // scripted answer.
    if (m.powered_off) scripted = SL_STATUS_FAIL;
    else if (it != m.scripts.end() && it->second.second > 0) {
      scripted = it->second.first;
      // The status was copied out above, so the entry may go. With a count of 2, the first call
      // leaves 1, the second leaves 0 and erases the script, and the third runs the body.
      if (--it->second.second == 0) m.scripts.erase(it);
    }
    if (scripted) {
      m.journal.push_back({name, *scripted, args});
      // One push can exceed the limit by one entry at most, so one pop is enough.
      if (m.journal.size() > NWP_JOURNAL_MAX) m.journal.pop_front();
      return *scripted;
    }
  }
  // The body runs with the lock released so that it can lock the model itself; holding the lock
  // here would deadlock such a body.
  sl_status_t status = body();
  std::lock_guard<std::mutex> guard(m.mutex);
  m.journal.push_back({name, status, std::move(args)});
  if (m.journal.size() > NWP_JOURNAL_MAX) m.journal.pop_front();
  return status;
}

// Queues an event that carries just its kind. Unlike a frame in post_event, it is queued however
// full the queue is.
void post_ble_event() {
  {
    std::lock_guard<std::mutex> guard(model().mutex);
    Event e;
    e.kind = Event::Kind::kBle;
    model().events.push_back(std::move(e));
  }
  // Raised after the event is queued and the lock released, so whoever answers the interrupt finds
  // the event and can take the lock.
  sim::cpu::raise_irq(NWP_IRQ);
}

uint64_t now_us() { return sim::rtos::now_us(); }

// Returns false only for a frame dropped on a full queue; that frame is counted and raises no
// interrupt.
bool post_event(Event event) {
  Model& m = model();
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    // The limit compares the whole queue length, events of other kinds included, but refuses only
    // frames. Losing a status event would leave the firmware waiting, whereas networks tolerate
    // lost frames.
    if (event.kind == Event::Kind::kFrame && m.events.size() >= NWP_EVENT_QUEUE_MAX) {
      ++m.frames_dropped;
      return false;
    }
    m.events.push_back(std::move(event));
  }
  sim::cpu::raise_irq(NWP_IRQ);
  return true;
}

// Removes the oldest event, or gives nullopt when none is waiting, so a caller can drain the queue
// by looping until then.
std::optional<Event> take_event() {
  Model& m = model();
  std::lock_guard<std::mutex> guard(m.mutex);
  if (m.events.empty()) return std::nullopt;
  Event e = std::move(m.events.front());
  m.events.pop_front();
  return e;
}

// Returns the first match by exact name, or null. The pointer leads into the model's own vector,
// so it must not be kept across a change to the access points, and the caller has to hold the
// lock.
const sim::world::AccessPoint* find_ap(const Model& m, const std::string& ssid) {
  for (const auto& ap : m.config.world.access_points)
    if (ap.ssid == ssid) return &ap;
  return nullptr;
}

namespace {

std::string state_path(const Model& m, const char* name) { return m.config.state_dir + "/" + name; }

// Written out when there is no record yet and then read by parse_info like any other, so an edit
// here must still satisfy that parser.
const char* kDefaultInfo =
    "{\n"
    "  \"firmware_version\": {\"chip_id\": 1, \"rom_id\": 11, \"major\": 2, \"minor\": 14, \"security\": 0,\n"
    "                       \"patch\": 5, \"customer_id\": 0, \"build\": 6},\n"
    "  \"wifi_mac\": \"02:56:4b:00:00:01\",\n"
    "  \"ble_address\": \"c2:56:4b:00:00:02\",\n"
    "  \"mbr\": {\"0x151\": 0, \"0x152\": 0, \"0x157\": 0, \"0x159\": 0, \"0x15f\": 0, \"0x162\": 0, \"0x165\": 0,\n"
    "          \"0x194\": 1}\n"
    "}\n";

// Returns false so that a parser can report and fail in one return statement.
bool info_error(std::string* error, const std::string& path, int line, const std::string& field,
                const std::string& what) {
  *error = path + ": line " + std::to_string(line) + ": " + field + ": " + what;
  return false;
}

// Accepts whole numbers from 0 to max, which may exceed a byte. The range is checked before the
// cast to long; the cast then exposes fractions, as 3.5 becomes 3 and no longer compares equal. On
// refusal out is untouched.
bool byte_value(const sim::json::Value& v, long max, long* out) {
  if (v.kind != sim::json::Value::Kind::kNumber || v.number < 0 || v.number > double(max) ||
      v.number != double(long(v.number)))
    return false;
  *out = long(v.number);
  return true;
}

// Fields missing from the text keep what info already holds, while an unknown field is an error,
// so a misspelt name is reported. A failure part-way leaves the earlier fields filled in.
bool parse_info(const std::string& text, const std::string& path, Info* info, std::string* error) {
  using sim::json::Value;
  Value doc;
  if (!sim::json::parse(text, &doc, error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (doc.kind != Value::Kind::kObject) return info_error(error, path, doc.line, "(document)", "must be an object");
  for (const auto& [key, v] : doc.fields) {
    if (key == "wifi_mac" || key == "ble_address") {
      uint8_t bytes[6];
      if (v.kind != Value::Kind::kString || !sim::world::parse_bssid(v.text, bytes))
        return info_error(error, path, v.line, key, "must be six hexadecimal bytes like \"02:00:00:00:00:01\"");
      // The Wi-Fi address keeps the order of its text, but the Bluetooth address is stored
      // reversed: "66:55:44:33:22:11" becomes 11 22 33 44 55 66.
      if (key == "wifi_mac") memcpy(info->wifi_mac, bytes, 6);
      else
        for (int i = 0; i < 6; ++i) info->ble_address[i] = bytes[5 - i];
    } else if (key == "firmware_version") {
      if (v.kind != Value::Kind::kObject) return info_error(error, path, v.line, key, "must be an object");
      for (const auto& [name, f] : v.fields) {
        long n = 0;
        // The build number is the one 16-bit field. Checking against the field's own limit here
        // keeps the narrowing casts below from cutting a value: 300 passes as a build but not as a
        // patch.
        long max = name == "build" ? 0xFFFF : 0xFF;
        if (!byte_value(f, max, &n))
          return info_error(error, path, f.line, key + "." + name, "must be a number from 0 to " + std::to_string(max));
        auto& fv = info->version;
        if (name == "chip_id") fv.chip_id = uint8_t(n);
        else if (name == "rom_id") fv.rom_id = uint8_t(n);
        else if (name == "major") fv.major = uint8_t(n);
        else if (name == "minor") fv.minor = uint8_t(n);
        else if (name == "security") fv.security_version = uint8_t(n);
        else if (name == "patch") fv.patch_num = uint8_t(n);
        else if (name == "customer_id") fv.customer_id = uint8_t(n);
        else if (name == "build") fv.build_num = uint16_t(n);
        else return info_error(error, path, f.line, key + "." + name, "unknown field");
      }
    } else if (key == "mbr") {
      if (v.kind != Value::Kind::kObject) return info_error(error, path, v.line, key, "must be an object");
      for (const auto& [offset, f] : v.fields) {
        char* end = nullptr;
        unsigned long at = strtoul(offset.c_str(), &end, 16);
        long n = 0;
        // The prefix must be written out because strtoul in base 16 would also take "151". The
        // bound protects the array index below: "0x151" gives 337 and is accepted.
        if (offset.rfind("0x", 0) != 0 || *end != '\0' || offset.size() < 3 || at >= SL_SI91X_MBR_SIZE)
          return info_error(error, path, f.line, key + "." + offset, "offsets are hexadecimal (\"0x151\") below 0x200");
        if (!byte_value(f, 0xFF, &n)) return info_error(error, path, f.line, key + "." + offset, "must be a byte");
        info->mbr[at] = uint8_t(n);
      }
    } else {
      return info_error(error, path, v.line, key, "unknown field");
    }
  }
  return true;
}

}  // namespace

bool load_info(Model& m, std::string* error) {
  std::string path = state_path(m, NWP_INFO_FILE);
  auto bytes = sim::file::read_all(path);
  std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string(kDefaultInfo);
  if (!bytes) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if (!sim::file::write_atomic(path, out, 0644, error)) return false;
  }
  // Starts from defaults, so a field absent from the new record does not keep its value from an
  // earlier configure().
  m.info = Info{};
  return parse_info(text, path, &m.info, error);
}

// Loads the device's secret, or creates it on the first power-on. A file of the wrong size is an
// error and is not replaced, since a new secret would make keys wrapped under the old one useless.
bool load_secret(Model& m, std::string* error) {
  std::string path = state_path(m, NWP_SECRET_FILE);
  auto bytes = sim::file::read_all(path);
  if (bytes) {
    struct stat st {};
    // Any permission bit for group or others refuses the file: 0640 leaves 040 under the mask,
    // 0600 leaves 0.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      char mode[8];
      snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
      *error = path + " may be read by others (mode " + mode + "); it must be 0600";
      return false;
    }
    if (bytes->size() != sizeof m.secret) {
      *error = path + " is damaged (" + std::to_string(bytes->size()) +
               " bytes); keys wrapped under it cannot be used. Remove the state directory to start a new device";
      return false;
    }
    memcpy(m.secret, bytes->data(), sizeof m.secret);
    // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is about
    // to be freed.
    explicit_bzero(bytes->data(), bytes->size());
    return true;
  }
  // First power-on of this device: its unique secret.
  std::vector<uint8_t> fresh(sizeof m.secret);
  if (getrandom(fresh.data(), fresh.size(), 0) != ssize_t(fresh.size())) {
    *error = "no randomness for the device secret";
    return false;
  }
  bool ok = sim::file::write_atomic(path, fresh, 0600, error);
  // Taken into use only once it is on disk; otherwise keys could be wrapped under a secret that
  // the next power-on would not find.
  if (ok) memcpy(m.secret, fresh.data(), sizeof m.secret);
  explicit_bzero(fresh.data(), fresh.size());
  return ok;
}

}  // namespace detail

using detail::model;

bool configure(const Config& config, std::string* error) {
  detail::Model& m = model();
  detail::forget_event_thread();
  detail::reset_random(config.random_seed);
  sim::nwp::ble::reset(config.state_dir);
  // Held until the return, so a thread that locks the model cannot see it half reset.
  std::lock_guard<std::mutex> guard(m.mutex);
  detail::close_flash(m);
  m.config = config;
  m.journal.clear();
  m.scripts.clear();
  m.faults = Faults{};
  m.flash_fail_at.clear();
  m.flash_fail_next.clear();
  m.flash_cut.reset();
  m.powered_off = false;
  m.events.clear();
  // Wiped first so that a failure below does not leave the previous device's secret in the model.
  explicit_bzero(m.secret, sizeof m.secret);
  detail::reset_wifi(m);
  if (config.state_dir.empty()) {
    *error = "the NWP needs a state directory";
    return false;
  }
  // The result is ignored because the directory usually exists already.
  mkdir(config.state_dir.c_str(), 0700);
  // Stops at the first failure, so error describes that one.
  return detail::load_info(m, error) && detail::load_secret(m, error) && detail::open_flash(m, error);
}

std::vector<JournalEntry> journal() {
  std::lock_guard<std::mutex> guard(model().mutex);
  // Copied under the lock, so the caller's list does not change as further calls arrive.
  return {model().journal.begin(), model().journal.end()};
}

void clear_journal() {
  std::lock_guard<std::mutex> guard(model().mutex);
  model().journal.clear();
}

// The name must equal the one passed to call(). A new script replaces the old count and does not
// add to it.
void script_status(const std::string& call, uint32_t status, unsigned count) {
  std::lock_guard<std::mutex> guard(model().mutex);
  if (count == 0) model().scripts.erase(call);
  else model().scripts[call] = {status, count};
}

Faults faults() {
  std::lock_guard<std::mutex> guard(model().mutex);
  return model().faults;
}

// Replaces the whole set. To change one knob, start from the copy that faults() returns, or the
// others fall back to whatever the new set holds.
void set_faults(const Faults& faults) {
  std::lock_guard<std::mutex> guard(model().mutex);
  model().faults = faults;
}

bool powered_off() {
  std::lock_guard<std::mutex> guard(model().mutex);
  return model().powered_off;
}

void on_power_cut(void (*action)()) {
  std::lock_guard<std::mutex> guard(model().mutex);
  model().power_cut_action = action;
}

}  // namespace sim::nwp
