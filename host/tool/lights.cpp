/*
 * Parses a light preset with its colour and brightness, packs them into fixed-size command records
 * and sends these to the device. lights_main parses first, so a bad command line never touches the
 * link. It then opens the session and the channel, waits for the device's side to be ready, queues
 * the records, and waits until the output has drained before it reports success. LightsOptions
 * carries the request through all steps; parsing, packing and describing need no link.
 */
#include "lights.h"

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "status_lights_command.h"

namespace velkor::host::tool {

const char* const kLightsUsage =
    "usage: velkor-host [global options] lights PRESET [COLOR] [--brightness N] [--keep]\n"
    "\n"
    "Synchronises, waits for the device to open its status-lights channel, and\n"
    "sends it the brightness (when given) and then the preset. The device plays\n"
    "the preset until another one replaces it, or until its host link fails: a\n"
    "host that leaves makes the link fail within about six seconds, which\n"
    "darkens the light. --keep stays connected so the light stays on. With\n"
    "--spawn the simulated device ends with the session: use --keep there.\n"
    "\n"
    "PRESET: off, static, fade, rainbow, blink, notification (or 0-5)\n"
    "  off           darkens the light\n"
    "  static        COLOR steadily\n"
    "  fade          COLOR fading in and out, 2.56 s a round\n"
    "  rainbow       the hue wheel, 4.1 s a round (COLOR is ignored)\n"
    "  blink         COLOR and dark, 0.5 s each\n"
    "  notification  three blinks at full brightness, then dark\n"
    "COLOR: RRGGBB or #RRGGBB in hex, or red, green, blue, white, orange,\n"
    "  yellow, cyan, magenta, purple (default: white)\n"
    "\n"
    "options:\n"
    "  --brightness N  brightness in percent, 0-100, for this and later presets\n"
    "                  (the device starts at 100; notification ignores it)\n"
    "  --keep          stay connected after sending, until SIGINT or SIGTERM\n"
    "  --help          show this text\n"
    "\n"
    "exit status: 0 sent (or stopped), 1 link failure or the channel never\n"
    "opened, 2 bad command line\n";

namespace {

struct Named {
  const char* name;
  uint8_t r, g, b;
};

// Names are compared exactly, in lower case, and tried before hex.
constexpr Named kColors[] = {
    {"red", 255, 0, 0},      {"green", 0, 255, 0},    {"blue", 0, 0, 255},
    {"white", 255, 255, 255}, {"orange", 255, 165, 0}, {"yellow", 255, 255, 0},
    {"cyan", 0, 255, 255},   {"magenta", 255, 0, 255}, {"purple", 128, 0, 128},
};

// The position in this table is the preset number sent to the device, and describe_lights uses it
// to get the name back. The assertion below checks the count, not the order, so a new preset must
// be added at its enumeration value.
constexpr const char* kPresets[] = {"off", "static", "fade", "rainbow", "blink", "notification"};
static_assert(std::size(kPresets) == StatusLightsPresetsCount);

// Accepts a name or a single digit below the preset count: with six presets "5" passes, while "6"
// and "05" do not.
std::optional<uint8_t> parse_preset(const std::string& word) {
  for (size_t i = 0; i < std::size(kPresets); ++i)
    if (word == kPresets[i]) return uint8_t(i);
  if (word.size() == 1 && word[0] >= '0' && word[0] < char('0' + StatusLightsPresetsCount)) return uint8_t(word[0] - '0');
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the colour into the options only on success. For "#ffa500" the mark is removed and the
// pairs give 15*16+15 = 255, 10*16+5 = 165 and 0, the same as orange.
bool parse_color(std::string word, LightsOptions& o) {
  for (const Named& n : kColors) {
    if (word == n.name) {
      o.red = n.r, o.green = n.g, o.blue = n.b;
      return true;
    }
  }
  if (!word.empty() && word[0] == '#') word.erase(0, 1);
  if (word.size() != 6) return false;
  uint8_t bytes[3];
  // All three pairs are decoded into a local array first, so a bad digit in the last pair leaves
  // the options as they were.
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit(word[2 * i]), lo = hex_digit(word[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = uint8_t(hi * 16 + lo);
  }
  o.red = bytes[0], o.green = bytes[1], o.blue = bytes[2];
  return true;
}

std::optional<uint8_t> parse_percent(const std::string& text) {
  // Three digits at most keep the sum below 1000, so it cannot overflow before the range check.
  // Leading zeros are accepted: "007" is 7.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  // Has to come before the narrowing below, which would turn 300 into 44.
  if (value > STATUS_LIGHTS_BRIGHTNESS_MAX) return std::nullopt;
  return uint8_t(value);
}

}  // namespace

// Options and words may be mixed in any order; the words are collected and judged after the loop.
// Arguments are read left to right, so an error before --help is reported instead of the help.
Parsed<LightsOptions> parse_lights_options(std::span<const std::string> args) {
  Parsed<LightsOptions> result;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      result.action = Parsed<LightsOptions>::Action::kHelp;
      result.text = kLightsUsage;
      return result;
    }
    if (arg == "--keep") {
      result.options.keep = true;
    } else if (arg == "--brightness") {
      if (i + 1 >= args.size()) return parse_error<LightsOptions>("--brightness needs a percentage (0-100)");
      // Takes the next argument whatever it looks like, so "--brightness --keep" is refused as a
      // bad percentage and --keep is not read as an option.
      result.options.brightness = parse_percent(args[++i]);
      if (!result.options.brightness)
        return parse_error<LightsOptions>("'" + args[i] + "' is not a brightness (a whole percentage, 0-100)");
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      // Two dashes are needed to get here. A word such as "-x" is collected below and then refused
      // as a preset or colour.
      return parse_error<LightsOptions>("unknown option '" + arg + "'");
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return parse_error<LightsOptions>("which preset? (off, static, fade, rainbow, blink, notification)");
  if (words.size() > 2) return parse_error<LightsOptions>("unexpected '" + words[2] + "' after the colour");
  auto preset = parse_preset(words[0]);
  if (!preset)
    return parse_error<LightsOptions>("'" + words[0] + "' is not a preset (off, static, fade, rainbow, blink, notification)");
  result.options.preset = *preset;
  // Replaces the default white, so that off is sent and described as #000000. It runs before the
  // colour is parsed, so a colour given with off still takes effect.
  if (*preset == StatusLightsPresetOff) result.options.red = result.options.green = result.options.blue = 0;
  if (words.size() == 2 && !parse_color(words[1], result.options))
    return parse_error<LightsOptions>("'" + words[1] + "' is not a colour (RRGGBB in hex, or a name such as red or orange)");
  return result;
}

// Gives one or two records in the order they must be sent: the brightness goes first so that it is
// already set when the preset starts.
std::vector<LightsRecord> lights_records(const LightsOptions& options) {
  std::vector<LightsRecord> records;
  auto add = [&](const StatusLightsCommand& command) {
    LightsRecord record;
    // The copy takes exactly the record's size, so a command of another size would be cut or read
    // past its end.
    static_assert(sizeof command == std::tuple_size_v<LightsRecord>);
    memcpy(record.data(), &command, record.size());
    records.push_back(record);
  };
  if (options.brightness) {
    // The braces zero the whole command, so bytes this command does not use are sent as zero.
    StatusLightsCommand c{};
    c.id = StatusLightsCommandIdSetBrightness;
    c.set_brightness.brightness = *options.brightness;
    add(c);
  }
  StatusLightsCommand c{};
  c.id = StatusLightsCommandIdRunPreset;
  c.run_preset.preset = options.preset;
  // The initialiser lists blue before green and red, unlike the options. Swapping them would still
  // compile and show wrong colours.
  c.run_preset.color = Color{options.blue, options.green, options.red, 255};
  add(c);
  return records;
}

// The preset indexes the name table unchecked, so it must come from parse_preset or be below the
// preset count. Orange at half brightness reads "static #ffa500 at 50 %".
std::string describe_lights(const LightsOptions& options) {
  char text[96];
  snprintf(text, sizeof text, "%s #%02x%02x%02x", kPresets[options.preset], options.red, options.green, options.blue);
  std::string out = text;
  if (options.brightness) out += " at " + std::to_string(*options.brightness) + " %";
  return out;
}

int lights_main(Session& session, std::span<const std::string> args) {
  Parsed<LightsOptions> parsed = parse_lights_options(args);
  if (parsed.action == Parsed<LightsOptions>::Action::kHelp) {
    fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.action == Parsed<LightsOptions>::Action::kError) return command_usage_error("lights", parsed.text);
  const LightsOptions& options = parsed.options;

  LinkEngine::Handlers handlers;
  handlers.synchronised = [&] {
    fprintf(stderr, "velkor-host: synchronised with the device (commit %s)\n", session.control().c_str());
  };
  handlers.fault = Session::report_fault;
  HostLink* link = session.open(handlers);
  // A stop request while connecting counts as a normal end; failing to get a link for another
  // reason gives status 1.
  if (!link) return session.stop_requested() ? 0 : 1;
  link->engine().open_channel(Channel::kStatusLights);
  // The device opens the channel once its link is up: the handshake's budget
  // and the boot allowance, with room to spare.
  constexpr milliseconds kChannelWait{20000};
  SocketLink::Outcome outcome =
      link->run_until([&] { return link->engine().device_ready(Channel::kStatusLights); }, kChannelWait);
  if (outcome == SocketLink::Outcome::kTimedOut) {
    fprintf(stderr, "velkor-host lights: the device did not open its status-lights channel\n");
    return 1;
  }
  // The timeout was handled above with its own message; other endings, such as a stop or a fault,
  // get their status from the session.
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);
  for (const LightsRecord& record : lights_records(options)) {
    // Two small frames always fit the engine's queue.
    if (!link->engine().send(Channel::kStatusLights, record)) {
      fprintf(stderr, "velkor-host lights: the link refused the record\n");
      return 1;
    }
  }
  // Once the bytes are in the socket they reach the device even if we close
  // it now: the peer reads what was written before the end of the stream.
  outcome = link->run_until([&] { return !link->engine().has_output(); }, milliseconds(5000));
  // Success is printed only once the engine has no output left. If that takes more than five
  // seconds, or the link ends first, the session's status is returned and nothing is reported as
  // sent.
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);
  printf("sent: %s\n", describe_lights(options).c_str());
  fflush(stdout);
  if (!options.keep) return 0;
  // Without a finishing condition or time limit, this holds the link open until a stop or a fault
  // ends it, which keeps the light on.
  return session.status_of(link->run_until(nullptr));
}

}  // namespace velkor::host::tool
