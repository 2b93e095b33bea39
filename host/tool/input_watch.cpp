/*
 * Prints a timestamped line for each record that arrives on the input channel. input_main checks
 * the arguments, installs the handlers, opens the session and runs the link with no finishing
 * condition. The receive handler passes the link's clock and the raw payload to
 * format_input_event, which puts the stamp in front of the text from describe. Both work without a
 * link, so they can be tested alone.
 */
#include "input_watch.h"

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "input.h"

namespace velkor::host::tool {

const char* const kInputUsage =
    "usage: velkor-host [global options] input watch\n"
    "\n"
    "Synchronises, opens the input channel, and prints one line per input\n"
    "event the device sends, as it arrives: seconds since the link began, then\n"
    "  button ok|back|start press|release\n"
    "  switch kadu|status|off|apps|settings   (the position now active)\n"
    "  encoder +N|-N                          (steps since the last report)\n"
    "The device sends the switch position and any button held when the link\n"
    "comes up. SIGINT or SIGTERM end the watch with status 0; a link fault\n"
    "ends it with status 1.\n"
    "\n"
    "options:\n"
    "  --help  show this text\n";

namespace {

// Both tables are indexed by the raw value in the record, so their order must follow the
// enumerations: button 2 is start, position 3 is apps.
const char* const kButtons[] = {"ok", "back", "start"};
const char* const kPositions[] = {"kadu", "status", "off", "apps", "settings"};

// The size is checked before the copy, so a short record is never read past its end and a long one
// is not cut silently.
std::string describe(std::span<const uint8_t> record) {
  if (record.size() != sizeof(InputCommonEvent))
    return "(record of " + std::to_string(record.size()) + " bytes, expected 4)";
  InputCommonEvent e;
  memcpy(&e, record.data(), sizeof e);
  switch (e.device) {
    case InputDeviceButton: {
      // Guards the table lookup below. It also limits the action to press or release, which lets
      // the conditional treat whatever is not a press as a release.
      if (e.button_event.button >= InputButtonMAX || e.button_event.action > InputActionRelease)
        return "button (unknown button " + std::to_string(e.button_event.button) + " action " +
               std::to_string(e.button_event.action) + ")";
      return std::string("button ") + kButtons[e.button_event.button] +
             (e.button_event.action == InputActionPress ? " press" : " release");
    }
    case InputDeviceSwitch:
      if (e.switch_position >= InputSwitchPositionMAX)
        return "switch (unknown position " + std::to_string(e.switch_position) + ")";
      return std::string("switch ") + kPositions[e.switch_position];
    case InputDeviceEncoder: {
      char text[24];
      // The plus flag keeps the sign on upward steps, giving "+5". The longest 16-bit result,
      // "encoder -32768", needs 15 bytes with its terminator.
      snprintf(text, sizeof text, "encoder %+d", int(e.encoder_delta));
      return text;
    }
  }
  return "(unknown device " + std::to_string(e.device) + ")";
}

}  // namespace

std::string format_input_event(std::chrono::milliseconds since_start, std::span<const uint8_t> record) {
  auto ms = since_start.count();
  char stamp[32];
  // 1234 ms splits into 1 and 234 and prints as "     1.234". Seconds beyond six digits widen the
  // column instead of being cut.
  snprintf(stamp, sizeof stamp, "%6lld.%03lld  ", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return stamp + describe(record);
}

int input_main(Session& session, std::span<const std::string> args) {
  // Help is looked for in all arguments first, so it wins even after a wrong action.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      fputs(kInputUsage, stdout);
      return 0;
    }
  }
  if (args.empty()) return command_usage_error("input", "what to do? (watch)");
  if (args[0] != "watch") return command_usage_error("input", "unknown action '" + args[0] + "' (watch)");
  if (args.size() > 1) return command_usage_error("input", "unexpected '" + args[1] + "' after watch");

  // The receive handler captures this variable by reference because the link does not exist yet
  // when the handlers are built. It is set before the input channel is opened.
  HostLink* link = nullptr;
  LinkEngine::Handlers handlers;
  handlers.synchronised = [&] {
    fprintf(stderr, "velkor-host: synchronised with the device (commit %s); watching input\n",
            session.control().c_str());
  };
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel != Channel::kInput) return;
    printf("%s\n", format_input_event(link->engine().now(), payload).c_str());
    // Without the flush, events would sit in the buffer when the output goes to a pipe or file.
    fflush(stdout);
  };
  handlers.fault = Session::report_fault;
  link = session.open(handlers);
  if (!link) return session.stop_requested() ? 0 : 1;
  link->engine().open_channel(Channel::kInput);
  return session.status_of(link->run_until(nullptr));
}

}  // namespace velkor::host::tool
