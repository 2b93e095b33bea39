// The NWP's Wi-Fi station: start-up, profiles and credentials, scans of the
// simulated world, joins with their modelled duration, module state reports
// (association, loss with reason, rejoin by the rejoin configuration), the
// data frames' transmit side, and the information reads.
#include <algorithm>
#include <cstring>

#include "cpu_sim.h"
#include "nwp_internal.h"
#include "rtos.h"

namespace sim::nwp::detail {

// Puts the station back to its power-on state. It takes no lock itself. The two generation
// counters are counted up, not zeroed, because delayed events carry the value they were scheduled
// with: a rejoin, beacon loss or scan end left over from before the reset then finds a different
// number and does nothing.
void reset_wifi(Model& m) {
  m.initialised = false;
  m.scanning = false;
  m.stored_results.clear();
  m.profiles.clear();
  m.credentials.clear();
  m.rejoin = {0xFFFFFFFFu, 5, 40, 0};
  m.scan_callback = {};
  m.stats_callback = {};
  m.associated = false;
  m.joined.reset();
  m.rejoining = false;
  m.rejoin_attempts = 0;
  m.frames_sent = m.frames_received = m.frames_dropped = 0;
  ++m.generation;
  ++m.scan_generation;
}

namespace {

bool station_interface(sl_wifi_interface_t i) { return i == SL_WIFI_CLIENT_INTERFACE || i == SL_WIFI_CLIENT_2_4GHZ_INTERFACE; }

// Whether the station may take commands (mutex held).
sl_status_t station_ready(const Model& m) {
  // Callers get the same status whether the NWP is not answering or sl_wifi_init has not yet run.
  if (!answering(m) || !m.initialised) return SL_STATUS_NOT_INITIALIZED;
  return SL_STATUS_OK;
}

// Builds a module state report from the model, so the caller must hold the mutex. Channel and
// BSSID are those of the last association, which a lost link leaves in place, so a loss report
// still names the access point that went away.
sl_wifi_module_state_stats_t report(const Model& m, uint8_t state, uint8_t reason) {
  sl_wifi_module_state_stats_t r{};
  // Milliseconds cut to 32 bits, so the stamp wraps after about 49.7 days.
  r.timestamp = uint32_t(now_us() / 1000);
  r.state_code = state;
  r.reason_code = reason;
  r.channel = m.channel;
  // Signal strength travels as a positive magnitude: -60 becomes 60. It stays 0 when there is no
  // joined network or its access point is no longer in the world.
  if (m.joined)
    if (const auto* ap = find_ap(m, m.joined->ssid)) r.rssi = uint8_t(-ap->rssi);
  memcpy(r.bssid, m.bssid, 6);
  return r;
}

// Queues a report as an event. The callers build the report under the mutex and post it only after
// releasing it.
void post_report(const sl_wifi_module_state_stats_t& r) {
  Event e;
  e.kind = Event::Kind::kModuleState;
  e.report = r;
  post_event(std::move(e));
}

using sim::world::Security;

bool wpa_personal(Security s) {
  return s == Security::kWpa || s == Security::kWpa2 || s == Security::kWpaWpa2Mixed;
}

// Whether a station asking for `asked` can join an access point of `ap`.
bool security_matches(sl_wifi_security_t asked, Security ap) {
  // The cast relies on the SDK's security enumeration and the world's having the same numeric
  // values.
  Security a = Security(asked);
  // Equal modes match at once, except the enterprise ones, which are refused even when both sides
  // agree.
  if (a == ap) return ap != Security::kWpaEnterprise && ap != Security::kWpa2Enterprise &&
                      ap != Security::kWpa3Enterprise && ap != Security::kWpa3TransitionEnterprise;
  // The personal WPA modes are interchangeable: asking for WPA joins a WPA2 or mixed access point,
  // and each of them joins a WPA3 transition one. The reverse does not hold: asking for the
  // transition mode does not match a plain WPA2 access point.
  if (wpa_personal(a) && (wpa_personal(ap) || ap == Security::kWpa3Transition)) return true;
  return a == Security::kWpa3 && ap == Security::kWpa3Transition;
}

// What a join of `joined` against the world gives now (mutex held).
sl_status_t join_outcome(const Model& m, const Joined& joined, const sl_wifi_client_configuration_t* c,
                         const sim::world::AccessPoint** found) {
  // The checks run from presence to filters, security and key, and the first failure decides the
  // status. A wrong mode together with a wrong passphrase therefore gives JOIN_FAILURE, not
  // INVALID_PSK. The found pointer is set even when a later check fails, and must only be used
  // while the mutex is held.
  const auto* ap = find_ap(m, joined.ssid);
  *found = ap;
  if (!ap) return SL_STATUS_SI91X_NO_AP_FOUND;
  static const uint8_t kAny[6] = {};
  // The filters apply only with a configuration. A rejoin passes null, so a BSSID or channel asked
  // for in sl_wifi_connect does not restrict it. An all-zero BSSID accepts any address.
  if (c && memcmp(c->bssid.octet, kAny, 6) != 0 && memcmp(c->bssid.octet, ap->bssid, 6) != 0)
    return SL_STATUS_SI91X_NO_AP_FOUND;
  // Channel 0 means any channel.
  if (c && c->channel.channel != 0 && c->channel.channel != ap->channel) return SL_STATUS_SI91X_NO_AP_FOUND;
  if (!security_matches(joined.security, ap->security)) return SL_STATUS_SI91X_JOIN_FAILURE;
  // An open access point never compares passphrases.
  if (ap->security != Security::kOpen && joined.passphrase != ap->passphrase) return SL_STATUS_SI91X_INVALID_PSK;
  return SL_STATUS_OK;
}

// Records a completed join; the caller holds the mutex. Setting associated and joined together
// keeps the rule that an associated station has a joined network, on which the information reads
// depend when they dereference it.
void associate(Model& m, const Joined& joined, const sim::world::AccessPoint& ap) {
  m.associated = true;
  m.rejoining = false;
  // On a rejoin the argument refers to the value already inside m.joined, so this is a
  // self-assignment and changes nothing.
  m.joined = joined;
  memcpy(m.bssid, ap.bssid, 6);
  m.channel = ap.channel;
  // Makes events scheduled for the former link or for a pending rejoin stale.
  ++m.generation;
}

// Declared ahead because an attempt schedules its successor and the scheduled event runs the next
// attempt.
void schedule_rejoin(Model& m);

// One timed try to get back onto the lost network, run from a scheduled event. It either
// associates, schedules the next try or gives up, and reports the result in all three cases.
void rejoin_attempt(uint64_t generation) {
  Model& m = model();
  sl_wifi_module_state_stats_t r;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    // A connect, disconnect or reset since scheduling has changed the generation, so the old chain
    // of attempts ends here without a report. Retries themselves do not change it, so one chain
    // keeps a single generation throughout.
    if (m.generation != generation || !m.rejoining || !m.joined || !answering(m)) return;
    ++m.rejoin_attempts;
    const sim::world::AccessPoint* ap = nullptr;
    sl_status_t outcome = join_outcome(m, *m.joined, nullptr, &ap);
    if (outcome == SL_STATUS_OK) {
      associate(m, *m.joined, *ap);
      r = report(m, 0x80, 0);
    } else {
      // A failed attempt is reported with reason 3 when the network was not found and 2 for every
      // other failure.
      r = report(m, 0x90, outcome == SL_STATUS_SI91X_NO_AP_FOUND ? 3 : 2);
      // The value 0xFFFFFFFF retries without limit. With a limit of 3, failures one and two
      // schedule another attempt and the third clears rejoining. A limit of 0 still gets one
      // attempt, because lose_link schedules the first without looking at the limit.
      if (m.rejoin.max_retry_attempts == 0xFFFFFFFFu || m.rejoin_attempts < m.rejoin.max_retry_attempts)
        schedule_rejoin(m);
      else
        m.rejoining = false;
    }
  }
  post_report(r);
}

// Schedules the next attempt; the caller holds the mutex, since the generation and interval are
// read from the model.
void schedule_rejoin(Model& m) {
  uint64_t generation = m.generation;
  // An interval of 0 is raised to one second, so failing attempts cannot follow each other without
  // time passing. The product is taken in 64 bits: 5 gives 5,000,000 microseconds, while anything
  // above 4294 seconds would overflow 32.
  uint64_t interval_us = uint64_t(std::max<uint32_t>(m.rejoin.scan_interval, 1)) * 1000000u;
  sim::cpu::schedule_event(now_us() + interval_us, [generation] { rejoin_attempt(generation); });
}

}  // namespace

// Turns an association into a loss report and a chain of rejoin attempts. It locks the mutex
// itself, so it must be called without it. When the link is already down it does nothing, so two
// causes for one loss give a single report. m.joined is kept because the rejoin needs its SSID,
// security and passphrase.
void lose_link(uint8_t reason) {
  Model& m = model();
  sl_wifi_module_state_stats_t r;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!m.associated) return;
    m.associated = false;
    m.rejoining = true;
    m.rejoin_attempts = 0;
    // Must come before schedule_rejoin, which captures the generation; the other way round the
    // first attempt would find itself stale.
    ++m.generation;
    r = report(m, 0x90, reason);
    schedule_rejoin(m);
  }
  post_report(r);
}

// Decides what a change in the world means for the current link. The callers change the access
// point list under the mutex and release it first, because this function and lose_link both lock
// it again.
void access_points_changed(const std::string& ssid) {
  Model& m = model();
  uint64_t generation;
  uint64_t beacon_loss_us;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    // Changes to other networks, or while the station is not associated, need no action; a running
    // rejoin sees the new world at its next attempt.
    if (!m.associated || !m.joined || m.joined->ssid != ssid) return;
    const auto* ap = find_ap(m, ssid);
    // Only the passphrase is compared, so replacing the access point with one of another channel
    // or BSSID but the same key leaves the link up.
    if (ap && ap->passphrase == m.joined->passphrase) return;
    if (ap) {
      // A new key: the access point drops its stations at once.
      generation = 0;
    } else {
      generation = m.generation;
    }
    // Each missed beacon counts 102,400 microseconds, so a count of 40 notices the loss after
    // 4,096,000 microseconds.
    beacon_loss_us = uint64_t(m.rejoin.beacon_missed_count) * 102400u;
  }
  if (generation == 0) {
    lose_link(1);
    return;
  }
  // Gone from the air: the link counts as lost after the missed beacons.
  sim::cpu::schedule_event(now_us() + beacon_loss_us, [generation, ssid] {
    Model& mm = model();
    {
      std::lock_guard<std::mutex> guard(mm.mutex);
      // The link survives if the access point came back in the meantime, and a changed generation
      // means that this link has already ended or been replaced.
      if (mm.generation != generation || find_ap(mm, ssid)) return;
    }
    lose_link(1);
  });
}

}  // namespace sim::nwp::detail

// ------------------------------------------------------------------ the SDK
using sim::nwp::detail::call;
using sim::nwp::detail::Model;
using sim::nwp::detail::model;

namespace {

// The common entry for station commands: checks the interface, locks the model, checks readiness
// and only then runs the body. The body runs with the mutex held, so it must not call anything
// that locks it; callers that post events or wait do so after this returns.
sl_status_t with_station(sl_wifi_interface_t interface, const std::function<sl_status_t(Model&)>& body) {
  if (!sim::nwp::detail::station_interface(interface)) return SL_STATUS_INVALID_PARAMETER;
  Model& m = model();
  std::lock_guard<std::mutex> guard(m.mutex);
  sl_status_t ready = sim::nwp::detail::station_ready(m);
  return ready != SL_STATUS_OK ? ready : body(m);
}

sl_wifi_extended_scan_result_t scan_entry(const sim::world::AccessPoint& ap) {
  sl_wifi_extended_scan_result_t r{};
  r.rf_channel = ap.channel;
  r.security_mode = uint8_t(ap.security);
  // Same positive magnitude as in report(): -45 is stored as 45.
  r.rssi = uint8_t(-ap.rssi);
  r.network_type = 1;
  // At most 32 bytes are copied; the zero-initialised result leaves the remainder of the field
  // zero for shorter names.
  memcpy(r.ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
  memcpy(r.bssid, ap.bssid, 6);
  return r;
}

// The access points a scan sees now, strongest first (mutex held).
std::vector<sl_wifi_extended_scan_result_t> scan_world(const Model& m, const std::string& only_ssid, uint16_t channels) {
  // Matches are copied out and sorted as copies, so the order of the configured world stays as it
  // is.
  std::vector<sim::world::AccessPoint> seen;
  for (const auto& ap : m.config.world.access_points) {
    if (!only_ssid.empty() && ap.ssid != only_ssid) continue;
    // Bit 0 stands for channel 1, so channel 6 is tested with 0x20. A mask of 0 filters nothing.
    if (channels != 0 && !(channels & (1u << (ap.channel - 1)))) continue;
    seen.push_back(ap);
  }
  // The stable sort keeps access points of equal strength in their configured order, which makes
  // results repeatable.
  std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
  std::vector<sl_wifi_extended_scan_result_t> out;
  for (const auto& ap : seen) out.push_back(scan_entry(ap));
  return out;
}

// Ends a scan at its scheduled time. The results show the world as it is now, not as it was when
// the scan began, and are stored before the event is posted so that a callback can read them.
void finish_scan(uint64_t generation, std::string only_ssid, uint16_t channels) {
  Model& m = model();
  sim::nwp::detail::Event e;
  e.kind = sim::nwp::detail::Event::Kind::kScanDone;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    // A reset during the scan has counted scan_generation up, so its results are dropped and no
    // event follows.
    if (m.scan_generation != generation || !m.scanning) return;
    m.scanning = false;
    // The injected failure is used up by this scan; the next one succeeds unless it is set again.
    e.status = m.faults.scan_failure;
    m.faults.scan_failure = 0;
    // A failed scan also discards the results of the one before it.
    m.stored_results = e.status == SL_STATUS_OK ? scan_world(m, only_ssid, channels)
                                                : std::vector<sl_wifi_extended_scan_result_t>{};
  }
  sim::nwp::detail::post_event(std::move(e));
}

// The SSID is counted, not zero-terminated, so the length decides where it ends.
std::string ssid_text(const sl_wifi_ssid_t& s) {
  return std::string(reinterpret_cast<const char*>(s.value), std::min<size_t>(s.length, 32));
}

}  // namespace

// The channel mask of 0xFFFF lets channels 1 to 16 through scan_world.
const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    SL_WIFI_SCAN_TYPE_ACTIVE, 0, 0, 0xFFFF,
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0};

sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t, void*, uint32_t, void*) { return SL_STATUS_OK; }

// Marks the station as initialised and starts event delivery. The context and the event handler
// are not used here; scan and statistics callbacks are registered through sli_wifi_set_callback.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void*, sl_wifi_event_handler_t) {
  return call("sl_wifi_init", [&]() -> sl_status_t {
    if (!configuration) return SL_STATUS_NULL_POINTER;
    if (configuration->boot_config.oper_mode != 0) return SL_STATUS_NOT_SUPPORTED;
    {
      Model& m = model();
      std::lock_guard<std::mutex> guard(m.mutex);
      // Tested before the initialised flag, so an injected start failure shows even on a repeated
      // call.
      if (m.faults.start_failure) return SL_STATUS_TIMEOUT;  // the NWP never reported ready
      // A repeated call succeeds without reaching the thread start below.
      if (m.initialised) return SL_STATUS_OK;
      m.initialised = true;
    }
    sim::nwp::detail::start_event_thread();
    return SL_STATUS_OK;
  });
}

// Sends the call to the client or access point hook by interface. The mutex is not held, because
// the default client hook ends in sl_wifi_init, which locks it.
sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* context,
                        sl_net_event_handler_t event_handler) {
  return call("sl_net_init", [&]() -> sl_status_t {
    if (interface == SL_NET_WIFI_AP_1_INTERFACE)
      return sl_net_wifi_ap_init(interface, configuration, context, event_handler);
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    return sl_net_wifi_client_init(interface, configuration, context, event_handler);
  });
}

sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration) {
  return call("sl_wifi_set_advanced_client_configuration", [&]() -> sl_status_t {
    if (!configuration) return SL_STATUS_NULL_POINTER;
    return with_station(interface, [&](Model& m) {
      // A rejoin already scheduled keeps its time; the new interval applies from the next one,
      // while the retry limit is read at each attempt.
      m.rejoin = *configuration;
      return SL_STATUS_OK;
    });
  });
}

// Stores the one callback of a group, replacing the previous one. It works before sl_wifi_init,
// but reset_wifi forgets the registration.
sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function,
                                  sl_wifi_callback_function_t secondary, void* arg) {
  return call("sli_wifi_set_callback", [&]() -> sl_status_t {
    if (secondary) return SL_STATUS_INVALID_PARAMETER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (group == SL_WIFI_SCAN_RESULT_EVENTS) m.scan_callback = {function, arg};
    else if (group == SL_WIFI_STATS_RESPONSE_EVENTS) m.stats_callback = {function, arg};
    else return SL_STATUS_INVALID_PARAMETER;
    return SL_STATUS_OK;
  });
}

// Starts a scan and returns at once. IN_PROGRESS is the success status here: the outcome arrives
// later as a scan event from finish_scan, after which the results can be fetched.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration) {
  return call("sl_wifi_start_scan", [&]() -> sl_status_t {
    if (optional_ssid && optional_ssid->length > 32) return SL_STATUS_INVALID_PARAMETER;
    return with_station(interface, [&](Model& m) -> sl_status_t {
      // One scan at a time; the flag is cleared by finish_scan or by a reset.
      if (m.scanning) return SL_STATUS_BUSY;
      m.scanning = true;
      uint64_t generation = m.scan_generation;
      std::string only = optional_ssid ? ssid_text(*optional_ssid) : std::string();
      // Without a configuration the mask is 0, which scans every channel.
      uint16_t channels = configuration ? configuration->channel_bitmap_2g4 : 0;
      uint64_t at = sim::nwp::detail::now_us() + uint64_t(m.config.world.air.scan_ms) * 1000u;
      // SSID and mask are captured as copies, since the caller's structures may be gone when the
      // event runs.
      sim::cpu::schedule_event(at, [generation, only, channels] { finish_scan(generation, only, channels); });
      return SL_STATUS_IN_PROGRESS;
    });
  });
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* p) {
  return call("sl_wifi_get_stored_scan_results", [&]() -> sl_status_t {
    if (!p || !p->scan_results || !p->result_count) return SL_STATUS_NULL_POINTER;
    if (p->array_length == 0) return SL_STATUS_INVALID_PARAMETER;
    return with_station(interface, [&](Model& m) {
      // A short array gets the strongest entries: with 12 stored and room for 10, the first 10 are
      // copied. Reading does not remove them, so the call can be repeated.
      uint16_t n = uint16_t(std::min<size_t>(m.stored_results.size(), p->array_length));
      std::copy_n(m.stored_results.begin(), n, p->scan_results);
      *p->result_count = n;
      return SL_STATUS_OK;
    });
  });
}

sl_status_t sli_wifi_flush_scan_results_database(void) {
  return call("sli_wifi_flush_scan_results_database", [&]() -> sl_status_t {
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    // A scan still running is not stopped and will store its results when it ends.
    m.stored_results.clear();
    return SL_STATUS_OK;
  });
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile) {
  return call("sl_net_set_profile", [&]() -> sl_status_t {
    if (!profile) return SL_STATUS_NULL_POINTER;
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE || id >= SL_NET_PROFILE_ID_MAX || profile->config.ssid.length > 32)
      return SL_STATUS_INVALID_PARAMETER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Setting an id again overwrites its profile. The SSID length was checked above, so a stored
    // profile never exceeds 32 bytes there.
    m.profiles[id] = *profile;
    return SL_STATUS_OK;
  });
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile) {
  return call("sl_net_get_profile", [&]() -> sl_status_t {
    if (!profile) return SL_STATUS_NULL_POINTER;
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE || id >= SL_NET_PROFILE_ID_MAX) return SL_STATUS_INVALID_PARAMETER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.profiles.find(id);
    // An id that was never set, or was set before a reset, is not found, and the caller's profile
    // stays untouched.
    if (it == m.profiles.end()) return SL_STATUS_NOT_FOUND;
    *profile = it->second;
    return SL_STATUS_OK;
  });
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length) {
  return call("sl_net_set_credential", [&]() -> sl_status_t {
    if (!credential) return SL_STATUS_NULL_POINTER;
    if (id >= SL_NET_CREDENTIAL_ID_MAX || type != SL_NET_WIFI_PSK || credential_length == 0 || credential_length > 64)
      return SL_STATUS_INVALID_PARAMETER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    // The bytes are taken by length and need no terminator. An 8-character passphrase must be
    // given with length 8; with 9 the trailing zero would be stored as part of it and compared in
    // a join.
    m.credentials[id].assign(static_cast<const char*>(credential), credential_length);
    return SL_STATUS_OK;
  });
}

// Routes to the interface's hook without holding the mutex, since the default client hook goes on
// to sl_net_get_profile and sl_wifi_connect, which both take it.
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
  return call("sl_net_up", [&]() -> sl_status_t {
    if (interface == SL_NET_WIFI_AP_1_INTERFACE) return sl_net_wifi_ap_up(interface, profile_id);
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    return sl_net_wifi_client_up(interface, profile_id);
  });
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
  return call("sl_net_down", [&]() -> sl_status_t {
    if (interface == SL_NET_WIFI_AP_1_INTERFACE) return sl_net_wifi_ap_down(interface);
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) return SL_STATUS_INVALID_PARAMETER;
    return sl_net_wifi_client_down(interface);
  });
}

// Joins a network and blocks the calling task for the modelled time. The outcome is worked out
// first to learn the duration, the wait runs without the mutex so that the rest of the system goes
// on, and the join is then checked again and recorded.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms) {
  return call("sl_wifi_connect", [&]() -> sl_status_t {
    if (!configuration) return SL_STATUS_NULL_POINTER;
    if (configuration->ssid.length == 0 || configuration->ssid.length > 32 || timeout_ms == 0 ||
        configuration->credential_id >= SL_NET_CREDENTIAL_ID_MAX)
      return SL_STATUS_INVALID_PARAMETER;
    sim::nwp::detail::Joined joined;
    joined.ssid = ssid_text(configuration->ssid);
    joined.security = configuration->security;
    sl_status_t outcome;
    uint32_t duration_ms;
    sl_status_t ready = with_station(interface, [&](Model& m) {
      // A credential id without a stored value gives an empty passphrase. For an open network the
      // credential is not looked at.
      if (joined.security != SL_WIFI_OPEN) joined.passphrase = m.credentials[configuration->credential_id];
      const sim::world::AccessPoint* ap = nullptr;
      // An injected failure takes precedence over the world and is used up by this one join.
      if (m.faults.join_failures > 0) {
        --m.faults.join_failures;
        outcome = SL_STATUS_SI91X_JOIN_FAILURE;
      } else {
        outcome = sim::nwp::detail::join_outcome(m, joined, configuration, &ap);
      }
      // A failing join still takes its time; a missing network is known
      // after one scan of the channels.
      duration_ms = outcome == SL_STATUS_SI91X_NO_AP_FOUND ? m.config.world.air.scan_ms : m.config.world.air.join_ms;
      // Joining leaves any current network first (without a report).
      m.associated = false;
      // m.joined is left alone until associate() replaces it, so after a failed join station()
      // still names the earlier network although it is neither associated nor rejoining.
      m.rejoining = false;
      // Stops a rejoin chain or beacon loss event of the network being left from acting on the new
      // join.
      ++m.generation;
      return SL_STATUS_OK;
    });
    // Must come first: when the station is not ready the body never ran, and outcome and
    // duration_ms hold no value.
    if (ready != SL_STATUS_OK) return ready;
    // With a join time of 3000 and a timeout of 2000 the task waits 2000 ms and gets TIMEOUT,
    // whatever the outcome would have been. Equal times still complete.
    if (duration_ms > timeout_ms) {
      vTaskDelay(pdMS_TO_TICKS(timeout_ms));
      return SL_STATUS_TIMEOUT;
    }
    vTaskDelay(pdMS_TO_TICKS(duration_ms));
    if (outcome != SL_STATUS_OK) return outcome;
    sl_wifi_module_state_stats_t r;
    {
      Model& m = model();
      std::lock_guard<std::mutex> guard(m.mutex);
      // Looked up afresh, because the access point list may have been changed during the wait and
      // the earlier pointer may no longer be valid.
      const sim::world::AccessPoint* ap = nullptr;
      outcome = sim::nwp::detail::join_outcome(m, joined, configuration, &ap);  // the world may have moved
      if (outcome != SL_STATUS_OK) return outcome;
      sim::nwp::detail::associate(m, joined, *ap);
      // Taken after associate(), so that it carries the new BSSID, channel and signal strength.
      r = sim::nwp::detail::report(m, 0x80, 0);
    }
    sim::nwp::detail::post_report(r);
    return SL_STATUS_OK;
  });
}

// Leaves the network for good: unlike a loss it forgets m.joined and stops any rejoin. Calling it
// while not associated succeeds without a report.
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
  return call("sl_wifi_disconnect", [&]() -> sl_status_t {
    bool was_associated = false;
    sl_wifi_module_state_stats_t r{};
    sl_status_t status = with_station(interface, [&](Model& m) {
      was_associated = m.associated;
      // Must be built before m.joined is reset, since the signal strength is looked up through it.
      if (was_associated) r = sim::nwp::detail::report(m, 0x90, 6);
      m.associated = false;
      m.rejoining = false;
      m.joined.reset();
      ++m.generation;
      return SL_STATUS_OK;
    });
    if (was_associated) sim::nwp::detail::post_report(r);
    return status;
  });
}

sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface, sl_wifi_interface_info_t* info) {
  return call("sl_wifi_get_interface_info", [&]() -> sl_status_t {
    if (!info) return SL_STATUS_NULL_POINTER;
    return with_station(interface, [&](Model& m) -> sl_status_t {
      // Also guards the reads of m.joined below, which is set whenever the station is associated.
      if (!m.associated) return SL_STATUS_NOT_CONNECTED;
      *info = {};
      info->wlan_state = 1;
      info->channel_number = m.channel;
      memcpy(info->ssid, m.joined->ssid.data(), std::min<size_t>(m.joined->ssid.size(), 32));
      memcpy(info->mac_address.octet, m.info.wifi_mac, 6);
      memcpy(info->bssid, m.bssid, 6);
      info->security = uint8_t(m.joined->security);
      return SL_STATUS_OK;
    });
  });
}

sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
  return call("sl_wifi_get_signal_strength", [&]() -> sl_status_t {
    if (!rssi) return SL_STATUS_NULL_POINTER;
    return with_station(interface, [&](Model& m) -> sl_status_t {
      if (!m.associated) return SL_STATUS_NOT_CONNECTED;
      const auto* ap = sim::nwp::detail::find_ap(m, m.joined->ssid);
      *rssi = ap ? ap->rssi : -100;  // gone, but the loss is not yet noticed
      return SL_STATUS_OK;
    });
  });
}

// Needs only an answering NWP, not an initialised station, and so does not go through
// with_station.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
  return call("sl_wifi_get_mac_address", [&]() -> sl_status_t {
    if (!mac) return SL_STATUS_NULL_POINTER;
    if (!sim::nwp::detail::station_interface(interface)) return SL_STATUS_INVALID_PARAMETER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!sim::nwp::detail::answering(m)) return SL_STATUS_NOT_INITIALIZED;
    if (m.faults.info_unavailable) return SL_STATUS_FAIL;
    memcpy(mac->octet, m.info.wifi_mac, 6);
    return SL_STATUS_OK;
  });
}

// Checks the link under the mutex, hands the frame to the air without it, then locks again to
// count it. Only frames that air_send accepted are counted.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length) {
  return call("sl_wifi_send_raw_data_frame", [&]() -> sl_status_t {
    if (!data) return SL_STATUS_NULL_POINTER;
    if (data_length < SL_WIFI_FRAME_MIN || data_length > SL_WIFI_FRAME_MAX) return SL_STATUS_INVALID_PARAMETER;
    sl_status_t status = with_station(interface, [&](Model& m) -> sl_status_t {
      if (!m.associated) return SL_STATUS_NOT_CONNECTED;
      if (m.faults.frames_refused_always) return SL_STATUS_TRANSMIT_BUSY;
      // A count of 2 refuses the next two frames and lets the third through; the flag above
      // refuses without using up this count.
      if (m.faults.frames_refused > 0) {
        --m.faults.frames_refused;
        return SL_STATUS_TRANSMIT_BUSY;
      }
      return SL_STATUS_OK;
    });
    if (status != SL_STATUS_OK) return status;
    if (!sim::nwp::detail::air_send(static_cast<const uint8_t*>(data), data_length)) return SL_STATUS_TRANSMIT_BUSY;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    ++m.frames_sent;
    return SL_STATUS_OK;
  });
}

// Returns a pointer into the buffer at an offset counted from the start of the descriptor, not of
// the payload. The remaining length is optional.
uint8_t* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* data_length) {
  if (!buffer) return nullptr;
  // The payload length is in the first two descriptor bytes, low byte first: 0x34, 0x02 gives
  // 0x234, or 564 bytes, to which the descriptor's own size is added.
  size_t total = sizeof buffer->descriptor + (size_t(buffer->descriptor[0]) | size_t(buffer->descriptor[1]) << 8);
  // A length beyond the buffer type or an offset past the end gives null. An offset equal to the
  // total is accepted and leaves a length of 0.
  if (total > sizeof *buffer || offset > total) return nullptr;
  if (data_length) *data_length = uint16_t(total - offset);
  return reinterpret_cast<uint8_t*>(buffer) + offset;
}

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
  return call("sl_wifi_get_firmware_version", [&]() -> sl_status_t {
    if (!version) return SL_STATUS_NULL_POINTER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!sim::nwp::detail::answering(m)) return SL_STATUS_NOT_INITIALIZED;
    if (m.faults.info_unavailable) return SL_STATUS_FAIL;
    *version = m.info.version;
    return SL_STATUS_OK;
  });
}

// The caller's buffer must hold 6 bytes. The result is the SDK status as a signed integer, so 0 is
// success only as far as SL_STATUS_OK is.
int32_t rsi_bt_get_local_device_address(uint8_t* address) {
  return int32_t(call("rsi_bt_get_local_device_address", [&]() -> sl_status_t {
    if (!address) return SL_STATUS_NULL_POINTER;
    Model& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!sim::nwp::detail::answering(m)) return SL_STATUS_NOT_INITIALIZED;
    if (m.faults.info_unavailable) return SL_STATUS_FAIL;
    memcpy(address, m.info.ble_address, 6);
    return SL_STATUS_OK;
  }));
}

const volatile uint8_t* sl_si91x_mbr(void) {
  // Read-only once configured; the firmware reads it as flash.
  return model().info.mbr;
}

// The system's hooks: the SDK's defaults, used until the data path supplies
// its own.
extern "C" __attribute__((weak)) sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration,
                                                                      void*, sl_net_event_handler_t) {
  return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                      sl_wifi_default_event_handler);
}

// Loads the stored profile and connects with it, waiting up to 120,000 ms, or two minutes. A
// missing profile ends it before the current link is touched.
extern "C" __attribute__((weak)) sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t profile_id) {
  sl_net_wifi_client_profile_t profile{};
  sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
  if (status != SL_STATUS_OK) return status;
  return sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
}

extern "C" __attribute__((weak)) sl_status_t sl_net_wifi_client_down(sl_net_interface_t) {
  return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

// The access point hooks refuse by default, so sl_net_init, sl_net_up and sl_net_down for that
// interface fail until strong definitions replace them.
extern "C" __attribute__((weak)) sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*,
                                                                  sl_net_event_handler_t) {
  return SL_STATUS_NOT_SUPPORTED;
}
extern "C" __attribute__((weak)) sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) {
  return SL_STATUS_NOT_SUPPORTED;
}
extern "C" __attribute__((weak)) sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) { return SL_STATUS_NOT_SUPPORTED; }
// Accepts a received frame and does nothing with it.
extern "C" __attribute__((weak)) sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t*) {
  return SL_STATUS_OK;
}

// ---------------------------------------------------- the world, from outside
namespace sim::nwp {

void add_access_point(const sim::world::AccessPoint& ap) {
  Model& m = model();
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto& aps = m.config.world.access_points;
    // An entry of the same SSID is replaced, not doubled, and the new one goes to the end of the
    // list.
    aps.erase(std::remove_if(aps.begin(), aps.end(), [&](const auto& a) { return a.ssid == ap.ssid; }), aps.end());
    aps.push_back(ap);
  }
  // Called after the guard's scope because it locks the same non-recursive mutex.
  detail::access_points_changed(ap.ssid);
}

bool remove_access_point(const std::string& ssid) {
  Model& m = model();
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto& aps = m.config.world.access_points;
    auto it = std::remove_if(aps.begin(), aps.end(), [&](const auto& a) { return a.ssid == ssid; });
    // Nothing matched, so the link is not examined.
    if (it == aps.end()) return false;
    aps.erase(it, aps.end());
  }
  detail::access_points_changed(ssid);
  return true;
}

bool set_access_point_rssi(const std::string& ssid, int rssi) {
  Model& m = model();
  std::lock_guard<std::mutex> guard(m.mutex);
  for (auto& ap : m.config.world.access_points)
    if (ap.ssid == ssid) {
      // No change notice is needed: strength does not affect the link, only later reports, reads
      // and the order of scan results.
      ap.rssi = rssi;
      return true;
    }
  return false;
}

bool set_access_point_passphrase(const std::string& ssid, const std::string& passphrase) {
  Model& m = model();
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto* found = static_cast<sim::world::AccessPoint*>(nullptr);
    for (auto& ap : m.config.world.access_points)
      if (ap.ssid == ssid) found = &ap;
    if (!found) return false;
    found->passphrase = passphrase;
  }
  // If the station is joined to this network and the key differs, the link drops at once, and
  // rejoin attempts with the old passphrase fail on a secured network until the key is put back.
  detail::access_points_changed(ssid);
  return true;
}

// Returns a copy made under the mutex, so the caller can walk it while the world changes.
std::vector<sim::world::AccessPoint> access_points() {
  std::lock_guard<std::mutex> guard(model().mutex);
  return model().config.world.access_points;
}

bool deassociate(uint8_t reason) {
  {
    std::lock_guard<std::mutex> guard(model().mutex);
    // The lock is released before lose_link, which takes it again and repeats this check.
    if (!model().associated) return false;
  }
  detail::lose_link(reason);
  return true;
}

// Copies the state under one lock, so its fields belong to the same moment. The SSID stays filled
// while rejoining and after the attempts ran out, and is empty after a disconnect or reset.
StationState station() {
  Model& m = model();
  std::lock_guard<std::mutex> guard(m.mutex);
  StationState s;
  s.initialised = m.initialised;
  s.associated = m.associated;
  s.rejoining = m.rejoining;
  s.ssid = m.joined ? m.joined->ssid : std::string();
  s.frames_sent = m.frames_sent;
  s.frames_received = m.frames_received;
  s.frames_dropped = m.frames_dropped;
  return s;
}

}  // namespace sim::nwp
