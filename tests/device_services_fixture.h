// The host-facing device services in virtual time: the link fixture
// (hardware abstraction, "IntercomSrv", the host inside the simulator) with
// "InputSrv", "StatusLightsSrv" and, when asked, the start-up
// firmware-update hook started as the firmware's tables start them. The
// board is driven in-process (sim::board), the LED read back from its PWM
// history, and input events from the frames the host received on channel 0.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "board_io.h"
#include "input.h"
#include "link_fixture.h"
#include "memmgr.h"
#include "omek_kernel.h"
#include "omek_record.h"
#include "omek_thread.h"
#include "startup_dfu_hook.h"
#include "status_lights.h"

namespace velkor::testing {

// The LED's three PWM levels (high counts of the 60000-count period).
struct Rgb {
  uint32_t red, green, blue;
  bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// The LED at one instant, after every register write of that instant.
struct LedStep {
  uint64_t at_us;
  Rgb levels;
};

inline std::ostream& operator<<(std::ostream& os, const LedStep& s) { return os << s.at_us << "us " << s.levels; }

inline std::string describe(const std::vector<LedStep>& steps) {
  std::ostringstream os;
  for (const LedStep& s : steps) os << s << "\n";
  return os.str();
}

// What a 16-bit PWM value becomes on the 60000-count period.
inline uint32_t duty_of(uint16_t value) { return uint32_t(value) * 60000u >> 16; }

class DeviceServicesTest : public LinkTest {
 protected:
  // Boots the services; `with_hook` also runs the start-up hook. Nothing
  // moves until run_for().
  void boot_services(bool with_hook = false) {
    with_hook_ = with_hook;
    boot([this](Intercom*) {
      omek_thread_start(omek_thread_alloc_ex("InputSrv", 1024, input_srv, nullptr));
      omek_thread_start(omek_thread_alloc_ex("StatusLightsSrv", 1024, status_lights_srv, nullptr));
      if (with_hook_) {
        OmekThread* hook = omek_thread_alloc_ex("Hook thread", 1024, [](void*) -> int32_t {
          startup_dfu_hook_on_system_start();
          hook_done_at = omek_get_tick();
          return 0;
        }, nullptr);
        omek_thread_start(hook);
      }
      // Watch the absolute state from a thread of the firmware, as other
      // services would read it, and the heap.
      Input* input = static_cast<Input*>(omek_record_open(RECORD_INPUT));
      for (;;) {
        absolute = input_get_absolute_state(input);
        free_heap = memmgr_get_free_heap();
        if (flick_steps != 0) {
          // Turned while this thread holds the CPU: the decoder counts the
          // whole movement before its interrupt runs, as with a fast flick.
          sim::board::turn(flick_steps);
          flick_steps = 0;
        }
        omek_delay_tick(kStatePollTicks);
      }
    });
  }

  // Sends a record on channel 3 as the host does.
  void lights(std::vector<uint8_t> record) { peer->send(host::Channel::kStatusLights, record); }
  void run_preset(StatusLightsPreset preset, Color c) { lights({0, preset, c.b, c.g, c.r, c.a}); }
  void set_brightness(uint8_t percent) { lights({1, percent, 0, 0, 0, 0}); }

  // The LED's settled levels at each step from `since_us` on (from
  // power-on when 0, where the first change is a lit one): the register
  // writes of one step (a few microseconds apart, one channel at a time)
  // collapse into the levels after the last of them, timed at the first; a
  // step that leaves the levels as they were is not a change.
  static constexpr uint64_t kStepWindowUs = 100;
  static std::vector<LedStep> led_steps(uint64_t since_us = 0) {
    std::vector<LedStep> steps;
    uint64_t last_write_us = 0;
    for (const sim::board::LedChange& c : sim::board::led_history()) {
      if (c.time_us < since_us) continue;
      Rgb levels{c.levels.red, c.levels.green, c.levels.blue};
      bool same_step = !steps.empty() && c.time_us - last_write_us <= kStepWindowUs;
      last_write_us = c.time_us;
      if (same_step) {
        steps.back().levels = levels;
      } else {
        steps.push_back({c.time_us, levels});
      }
      if (steps.size() >= 2 && steps[steps.size() - 2].levels == steps.back().levels) steps.pop_back();
      // The LED is dark from power-on: the PWM's set-up is no change.
      if (since_us == 0 && steps.size() == 1 && steps[0].levels == Rgb{0, 0, 0}) steps.pop_back();
    }
    return steps;
  }

  static Rgb led_now() {
    sim::board::LedLevels l = sim::board::leds();
    return {l.red, l.green, l.blue};
  }

  // Every input event the host received, in order.
  std::vector<InputCommonEvent> host_events() const {
    std::vector<InputCommonEvent> events;
    for (const auto& f : peer->frames) {
      if (f.channel_id != IntercomChannelIdInput) continue;
      EXPECT_EQ(f.payload.size(), sizeof(InputCommonEvent));
      if (f.payload.size() != sizeof(InputCommonEvent)) continue;
      InputCommonEvent e;
      memcpy(&e, f.payload.data(), sizeof e);
      events.push_back(e);
    }
    return events;
  }

  static constexpr uint32_t kStatePollTicks = 5;
  static inline InputAbsoluteState absolute{};
  static inline size_t free_heap = 0;  // the firmware heap's free bytes, as last sampled
  static inline uint32_t hook_done_at = 0;
  // Steps to turn in one go at the watcher thread's next turn.
  static inline int32_t flick_steps = 0;

 private:
  bool with_hook_ = false;
};

// Event texts for comparisons: "press ok", "switch apps", "encoder -3".
inline std::string describe(const InputCommonEvent& e) {
  static const char* const buttons[] = {"ok", "back", "start"};
  static const char* const positions[] = {"kadu", "status", "off", "apps", "settings"};
  switch (e.device) {
    case InputDeviceButton:
      return std::string(e.button_event.action == InputActionPress ? "press " : "release ") +
             (e.button_event.button < 3 ? buttons[e.button_event.button] : "?");
    case InputDeviceSwitch: return std::string("switch ") + (e.switch_position < 5 ? positions[e.switch_position] : "?");
    case InputDeviceEncoder: return "encoder " + std::to_string(e.encoder_delta);
  }
  return "device " + std::to_string(e.device);
}

inline std::vector<std::string> describe(const std::vector<InputCommonEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace velkor::testing
