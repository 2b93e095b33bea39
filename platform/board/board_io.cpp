// The board's wiring: buttons, switch, encoder and the LED's level history.
#include "board_io.h"

#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "board_control.h"
#include "cpu_sim.h"
#include "rtos_sim.h"
#include "soc_mcpwm.h"

namespace sim::board {
namespace {

using sim::soc::PinDomain;
using sim::soc::PinDrive;

struct Pad {
  PinDomain domain;
  unsigned pin;
};

// Indexed by the Button value, so the order must match that enum.
constexpr Pad kButtonPads[] = {{PinDomain::kUulp, 1}, {PinDomain::kUulp, 3}, {PinDomain::kUulp, 2}};
// One pad for each switch position, indexed by SwitchPosition; parse_position keeps its names in
// the same order.
constexpr Pad kSwitchPads[] = {{PinDomain::kHp, 50}, {PinDomain::kUlp, 7}, {PinDomain::kUulp, 0},
                               {PinDomain::kUlp, 6}, {PinDomain::kHp, 51}};
constexpr Pad kEncoderA{PinDomain::kUlp, 9};
constexpr Pad kEncoderB{PinDomain::kUlp, 10};
// LED colour: PWM channel and pad.
struct LedWire {
  unsigned channel;
  unsigned pad;
};
// In the order red, green, blue, which levels() relies on when it pairs the entries with its
// fields.
constexpr LedWire kLedWires[] = {{0, 7}, {2, 11}, {3, 15}};
// A pad carries the PWM output on this function.
constexpr uint8_t kPwmFunction = 10;

// Encoder phases (A, B) in Gray-code order; a contact closed pulls its pin
// low, an open one leaves it to the pad's pull-up.
constexpr bool kPhaseA[4] = {false, false, true, true};
// Read together with kPhaseA, true meaning open: the phases are 00, 01, 11, 10, so each step
// changes one contact and four steps return to the start.
constexpr bool kPhaseB[4] = {false, true, true, false};

class Board {
 public:
  Board() {
    // An open button or switch contact leaves its pad floating, so the board's pull-up gives the
    // UULP pads their level.
    for (unsigned p = 0; p < SOC_UULP_PADS; ++p) sim::soc::pin_set_board_pull_up(PinDomain::kUulp, p, true);
    apply_switch(SwitchPosition::kOff);
    // Listeners last: nothing above is an LED change, and the kernel's clock
    // may not exist yet while static objects are built.
    sim::soc::pins_add_listener([this] { track_leds(); });
    sim::soc::pwm_add_listener([this] { track_leds(); });
  }

  // Pulls the chosen position's pad low and floats the other four. The pads are set one after
  // another in index order, so a move from off to settings passes through a moment with none low,
  // and one from settings to status through a moment with two.
  void apply_switch(SwitchPosition position) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < std::size(kSwitchPads); ++i)
      sim::soc::pin_drive(kSwitchPads[i].domain, kSwitchPads[i].pin,
                          i == size_t(position) ? PinDrive::kLow : PinDrive::kFloat);
  }

  void step(int direction) {
    // Steps come from callers' threads and from scheduled events; the lock keeps the phase and
    // both pins in agreement.
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding 3 modulo 4 is one step back without going below zero. From the rest phase 2, a
    // positive direction gives 3 (A open, B closed) and a negative one gives 1 (A closed, B open).
    phase_ = (phase_ + (direction > 0 ? 1 : 3)) & 3;
    sim::soc::pin_drive(kEncoderA.domain, kEncoderA.pin, kPhaseA[phase_] ? PinDrive::kFloat : PinDrive::kLow);
    sim::soc::pin_drive(kEncoderB.domain, kEncoderB.pin, kPhaseB[phase_] ? PinDrive::kFloat : PinDrive::kLow);
  }

  // Reads the live PWM and pad state and takes neither of the board's locks, so track_leds() can
  // call it while holding led_mutex_.
  LedLevels levels() {
    LedLevels l{0, 0, 0, 0};
    uint32_t* colour[] = {&l.red, &l.green, &l.blue};
    for (size_t i = 0; i < std::size(kLedWires); ++i) {
      sim::soc::PwmOutput out = sim::soc::pwm_output(kLedWires[i].channel);
      // The period reported is that of the red channel; the per mille figures of all three colours
      // are worked out against it.
      if (i == 0) l.period = out.period;
      // A running PWM channel lights its LED only if the pad is switched to the PWM function with
      // its output on; otherwise the colour reads 0, whatever the channel's high count.
      sim::soc::PadConfig pad = sim::soc::pin_config(PinDomain::kHp, kLedWires[i].pad);
      *colour[i] = pad.mode == kPwmFunction && pad.output ? out.high : 0;
    }
    return l;
  }

  // Run on pin and PWM changes, including those that do not concern the LEDs. The lock covers
  // reading, comparing and appending, so two listeners at once cannot record the same change twice
  // or out of order.
  void track_leds() {
    std::lock_guard<std::mutex> lock(led_mutex_);
    LedLevels now = levels();
    // A change of the period alone counts as well. As last_ starts as all zeros, the dark state at
    // power-on is not recorded.
    if (now.red == last_.red && now.green == last_.green && now.blue == last_.blue && now.period == last_.period)
      return;
    last_ = now;
    history_.push_back(LedChange{sim::rtos::now_us(), now});
    // One entry is added at a time, so dropping one is enough to keep the history within
    // kLedHistorySize.
    if (history_.size() > kLedHistorySize) history_.pop_front();
  }

  std::vector<LedChange> history(size_t count) {
    std::lock_guard<std::mutex> lock(led_mutex_);
    // Asking for more than is stored gives all there is. The result runs from the oldest to the
    // newest change.
    size_t n = std::min(count, history_.size());
    return std::vector<LedChange>(history_.end() - std::ptrdiff_t(n), history_.end());
  }

 private:
  std::mutex mutex_;  // switch and encoder state
  unsigned phase_ = 2;  // both contacts open: the knob rests in a detent
  std::mutex led_mutex_;
  LedLevels last_{0, 0, 0, 0};
  std::deque<LedChange> history_;
};

Board& board() {
  static Board b;
  return b;
}

// The wiring exists from power-on, whoever asks first.
[[maybe_unused]] const bool wired = (board(), true);

// ---------------------------------------------------------------------------
// Commands

[[noreturn]] void fail(const std::string& message) { throw CommandError{message}; }

void expect_args(const std::vector<std::string>& args, size_t min, size_t max, const char* usage) {
  if (args.size() < min || args.size() > max) fail(std::string("usage: ") + usage);
}

template <class T>
T parse_number(const std::string& word, T min, T max, const char* what) {
  T value{};
  const char* end = word.data() + word.size();
  // from_chars skips no blanks and accepts no plus sign, nor a minus for an unsigned type, and it
  // reports overflow through ec. Comparing ptr with end refuses trailing text: "12x" yields 12 but
  // stops at the x.
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max)
    fail(std::string(what) + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
         ", not '" + word + "'");
  return value;
}

Button parse_button(const std::string& word) {
  if (word == "ok") return Button::kOk;
  if (word == "back") return Button::kBack;
  if (word == "start") return Button::kStart;
  fail("unknown button '" + word + "' (ok, back or start)");
}

SwitchPosition parse_position(const std::string& word) {
  // The index found is cast to SwitchPosition, so the names must stay in the order of that enum
  // and of kSwitchPads.
  static const char* const kNames[] = {"kadu", "status", "off", "apps", "settings"};
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (word == kNames[i]) return SwitchPosition(i);
  fail("unknown switch position '" + word + "' (kadu, status, off, apps or settings)");
}

PinDomain parse_domain(const std::string& word) {
  if (word == "hp") return PinDomain::kHp;
  if (word == "ulp") return PinDomain::kUlp;
  if (word == "uulp") return PinDomain::kUulp;
  fail("unknown pin domain '" + word + "' (hp, ulp or uulp)");
}

std::string levels_line(const char* name, uint32_t high, uint32_t period) {
  // The product is taken in 64 bits because a high count above 4,294,967 times 1000 overflows 32.
  // The result is rounded down, so 1 of 3 gives 333, and a period of 0 gives 0 instead of a
  // division by zero.
  uint32_t per_mille = period ? uint32_t(uint64_t(high) * 1000u / period) : 0;
  return std::string(name) + " " + std::to_string(high) + " " + std::to_string(per_mille) + "\n";
}

const char* drive_name(PinDrive d) {
  return d == PinDrive::kLow ? "low" : d == PinDrive::kHigh ? "high" : "float";
}

}  // namespace

// The pad stays low until release() floats it, so the length of a press is up to the caller.
void press(Button button) {
  const Pad& p = kButtonPads[int(button)];
  sim::soc::pin_drive(p.domain, p.pin, PinDrive::kLow);
}

void release(Button button) {
  const Pad& p = kButtonPads[int(button)];
  sim::soc::pin_drive(p.domain, p.pin, PinDrive::kFloat);
}

void set_switch(SwitchPosition position) { board().apply_switch(position); }

void turn(int32_t steps, uint64_t us_per_step) {
  int direction = steps < 0 ? -1 : 1;
  // Widened before the sign is changed, since the lowest int32_t value has no positive counterpart
  // in 32 bits.
  uint32_t count = steps < 0 ? uint32_t(-int64_t(steps)) : uint32_t(steps);
  if (count == 0) return;
  // Without spacing, all steps have been made when this returns.
  if (us_per_step == 0) {
    for (uint32_t i = 0; i < count; ++i) board().step(direction);
    return;
  }
  // The first step is made at once and the others are scheduled, so the call returns before the
  // turn is finished. With 3 steps, 100 us apart, at time 5000, the second comes at 5100 and the
  // third at 5200. All times count from one reading of the clock, so delays do not add up.
  board().step(direction);
  uint64_t now = sim::rtos::now_us();
  for (uint32_t i = 1; i < count; ++i)
    sim::cpu::schedule_event(now + i * us_per_step, [direction] { board().step(direction); });
}

// The levels at this moment, not the last entry of the history.
LedLevels leds() { return board().levels(); }

std::vector<LedChange> led_history(size_t count) { return board().history(count); }

void drive_pin(PinDomain domain, unsigned pin, PinDrive drive) { sim::soc::pin_drive(domain, pin, drive); }

// To be called once, as add_command() aborts on a name it already has. The handlers report bad
// arguments by throwing through fail(), and those with nothing to show return an empty string,
// which execute() turns into a plain "ok".
void install_io_commands() {
  add_command("press", "ok|back|start", "hold a button down", [](const std::vector<std::string>& args) {
    expect_args(args, 1, 1, "press ok|back|start");
    press(parse_button(args[0]));
    return std::string();
  });
  add_command("release", "ok|back|start", "let a button go", [](const std::vector<std::string>& args) {
    expect_args(args, 1, 1, "release ok|back|start");
    release(parse_button(args[0]));
    return std::string();
  });
  add_command("switch", "kadu|status|off|apps|settings", "move the slide switch",
              [](const std::vector<std::string>& args) {
                expect_args(args, 1, 1, "switch kadu|status|off|apps|settings");
                set_switch(parse_position(args[0]));
                return std::string();
              });
  add_command("turn", "STEPS [US_PER_STEP]", "turn the encoder by signed STEPS, optionally spaced in time",
              [](const std::vector<std::string>& args) {
                expect_args(args, 1, 2, "turn STEPS [US_PER_STEP]");
                int32_t steps = parse_number<int32_t>(args[0], -100000, 100000, "STEPS");
                // A missing spacing means 0, which makes all steps at once.
                uint64_t spacing = args.size() > 1 ? parse_number<uint64_t>(args[1], 0, 10000000, "US_PER_STEP") : 0;
                turn(steps, spacing);
                return std::string();
              });
  add_command("leds", "", "LED levels: colour, high counts, per mille of the period",
              [](const std::vector<std::string>& args) {
                expect_args(args, 0, 0, "leds");
                LedLevels l = leds();
                return levels_line("red", l.red, l.period) + levels_line("green", l.green, l.period) +
                       levels_line("blue", l.blue, l.period) + "period " + std::to_string(l.period) + "\n";
              });
  add_command("led-history", "[N]", "last N LED changes: time in us, red, green, blue counts, period",
              [](const std::vector<std::string>& args) {
                expect_args(args, 0, 1, "led-history [N]");
                // Without N the whole history is shown; an N of 0 is refused.
                size_t n = args.empty() ? kLedHistorySize
                                        : parse_number<size_t>(args[0], 1, kLedHistorySize, "N");
                std::string out;
                for (const LedChange& c : led_history(n))
                  out += std::to_string(c.time_us) + " " + std::to_string(c.levels.red) + " " +
                         std::to_string(c.levels.green) + " " + std::to_string(c.levels.blue) + " " +
                         std::to_string(c.levels.period) + "\n";
                return out;
              });
  add_command("pin", "hp|ulp|uulp N [low|high|float]", "drive a pad from outside, or show its level",
              [](const std::vector<std::string>& args) {
                expect_args(args, 2, 3, "pin hp|ulp|uulp N [low|high|float]");
                PinDomain domain = parse_domain(args[0]);
                unsigned limit = domain == PinDomain::kHp    ? SOC_HP_PADS
                                 : domain == PinDomain::kUlp ? SOC_ULP_PADS
                                                             : SOC_UULP_PADS;
                // Each domain has its own number of pads, so the limit is chosen first; a number
                // beyond it is refused before any pin function sees it.
                unsigned pin = parse_number<unsigned>(args[1], 0, limit - 1, "N");
                if (args.size() == 3) {
                  const std::string& d = args[2];
                  if (d == "low") drive_pin(domain, pin, PinDrive::kLow);
                  else if (d == "high") drive_pin(domain, pin, PinDrive::kHigh);
                  else if (d == "float") drive_pin(domain, pin, PinDrive::kFloat);
                  else fail("unknown drive '" + d + "' (low, high or float)");
                }
                // Read after any drive has been applied, so the reply shows its result; with two
                // arguments the pad is only read.
                return args[0] + " " + args[1] + " level " + (sim::soc::pin_level(domain, pin) ? "1" : "0") +
                       " drive " + drive_name(sim::soc::pin_drive_of(domain, pin)) + "\n";
              });
}

}  // namespace sim::board
