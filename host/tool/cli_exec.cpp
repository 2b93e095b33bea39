// velkor-host exec "LINE" ["LINE"...]: each line typed on the device's
// command line and followed by Enter; the transcript goes to standard
// output, then the session ends.
#include <cstdio>
#include <cstdlib>

#include "cli_session.h"
#include "cli_tool.h"
#include "commands.h"

namespace velkor::host::tool {

namespace {

constexpr const char* kExecHelp =
    "usage: velkor-host [--link ENDPOINT | --spawn] exec [--plain] [--timeout MS] LINE [LINE...]\n"
    "\n"
    "Runs each LINE on the device's command line as if typed and followed by Enter,\n"
    "prints what the device printed (the prompt, the line, its output), then closes\n"
    "the command line. A line must end by itself: `top 0` rather than `top`.\n"
    "\n"
    "  --plain       strip escape sequences and carriage returns from the output\n"
    "  --timeout MS  longest wait for the banner and for each line (default 10000)\n"
    "\n"
    "Exit status: 0 done (also when a line closes the command line), 1 link or\n"
    "session failure, 2 bad usage.\n";

// Separate from --timeout, which covers the banner and each line but not the closing.
constexpr auto kCloseLimit = std::chrono::milliseconds(3000);

struct ExecOptions {
  bool plain = false;
  std::chrono::milliseconds timeout{10000};
  std::vector<std::string> lines;
};

}  // namespace

// Keeps everything the device prints in one growing string and finds the end of each line's output
// by waiting for the prompt to come back. The prompt text is learned from the banner, so it need
// not be known beforehand.
int exec_main(Session& session, std::span<const std::string> args) {
  ExecOptions options;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      fputs(kExecHelp, stdout);
      return 0;
    }
    if (a == "--plain") {
      options.plain = true;
    } else if (a == "--timeout") {
      if (i + 1 >= args.size()) return command_usage_error("exec", "--timeout needs a value in milliseconds");
      char* end = nullptr;
      long ms = strtol(args[++i].c_str(), &end, 10);
      // *end catches trailing characters, as in "10s"; an empty value parses as 0 and is refused
      // by the range test.
      if (*end != 0 || ms <= 0) return command_usage_error("exec", "bad --timeout: " + args[i]);
      options.timeout = std::chrono::milliseconds(ms);
    } else if (a.starts_with("--")) {
      // A LINE starting with two dashes is therefore never sent to the device.
      return command_usage_error("exec", "unknown option " + a);
    } else {
      options.lines.push_back(a);
    }
  }
  if (options.lines.empty()) return command_usage_error("exec", "give at least one LINE to run");

  std::string output;
  CliSession cli(session, [&](std::string_view text) { output.append(text); });
  if (!cli.open(options.timeout)) return cli.failure_status();
  // The banner ends with the first prompt; its last line is the prompt text.
  if (!cli.run_until([&] { return cli.device_closed() || output.ends_with(">: "); }, options.timeout,
                     "the device's prompt"))
    return cli.failure_status();
  // The wait above also ends when the device closes, so the two outcomes are told apart here.
  if (cli.device_closed()) {
    fprintf(stderr, "velkor-host exec: the device closed the command line at once\n");
    return 1;
  }
  size_t line_start = output.rfind("\r\n");
  std::string prompt = output.substr(line_start == std::string::npos ? 0 : line_start + 2);
  // With the prompt ">: " the mark is "\r\n>: ", which matches the prompt only at the start of a
  // line.
  const std::string end_mark = "\r\n" + prompt;

  auto emit = [&](std::string_view text) {
    // Stripping affects only what is shown; the prompt is matched against the raw output.
    std::string shown = options.plain ? strip_terminal_controls(text) : std::string(text);
    fwrite(shown.data(), 1, shown.size(), stdout);
    fflush(stdout);
  };
  for (const std::string& line : options.lines) {
    // Output from here on belongs to this line, beginning with its echo.
    size_t mark = output.size();
    std::string typed = line + "\r";
    if (!cli.send_input(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(typed.data()), typed.size())))
      return cli.failure_status();
    bool done = cli.run_until(
        [&] {
          return cli.device_closed() ||
                 (output.size() >= mark + line.size() + end_mark.size() && output.ends_with(end_mark));
        },
        options.timeout, "line `" + line + "` to finish");
    std::string_view answer(output.data() + mark, output.size() - mark);
    // Takes off the next prompt, which the following round prints itself. The line break goes with
    // it and is put back below.
    if (done && !cli.device_closed()) answer.remove_suffix(end_mark.size());
    emit(prompt);
    emit(answer);
    if (!answer.ends_with("\n")) emit("\r\n");
    // Comes after printing, so a line that timed out still shows what it produced.
    if (!done) return cli.failure_status();
    if (cli.device_closed()) return 0;  // the line closed the command line ("exit")
  }
  if (!cli.close(kCloseLimit)) return cli.failure_status();
  return 0;
}

}  // namespace velkor::host::tool
