// velkor-host shell: the person's terminal on the device's command line.
// The terminal is put in raw mode (no echo, no line editing, no signals
// from Ctrl+C, no CR/LF translation either way) so every key reaches the
// device as typed and the device's output is shown verbatim; the previous
// mode is restored on every way out. Each read of the terminal is sent
// whole, so an escape sequence arrives within the shell's key window.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "cli_session.h"
#include "cli_tool.h"
#include "commands.h"

namespace velkor::host::tool {

namespace {

constexpr const char* kShellHelp =
    "usage: velkor-host [--link ENDPOINT | --spawn] shell\n"
    "\n"
    "Opens the device's command line in this terminal. Every key goes to the device;\n"
    "`exit` or Ctrl+D on an empty line closes it (and ends velkor-host).\n";

constexpr auto kOpenLimit = std::chrono::milliseconds(30000);
constexpr auto kCloseLimit = std::chrono::milliseconds(2000);
constexpr size_t kReadChunk = 512;

// Raw mode for the life of the object, when standard input is a terminal.
class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) active_ = true;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

}  // namespace

int shell_main(Session& session, std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      fputs(kShellHelp, stdout);
      return 0;
    }
    return command_usage_error("shell", "unexpected argument " + a);
  }
  CliSession cli(session, [](std::string_view text) { write_all(STDOUT_FILENO, text); });
  if (!cli.open(kOpenLimit)) return cli.failure_status();
  int status = 0;
  {
    RawTerminal raw;
    bool input_ended = false;
    bool send_failed = false;
    cli.link().watch(STDIN_FILENO, [&] {
      char buffer[kReadChunk];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        // The terminal went away (or standard input ended): close the
        // command line like a host that disconnects.
        input_ended = true;
        cli.link().watch(-1, nullptr);
        return;
      }
      if (!cli.send_input(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer), size_t(n))))
        send_failed = true;
    });
    bool done = cli.run_until([&] { return cli.device_closed() || input_ended || send_failed; },
                              std::chrono::hours(24 * 365), "the command line to close");
    cli.link().watch(-1, nullptr);
    if (send_failed) {
      status = cli.failure_status();
    } else if (!done) {
      status = cli.failure_status();
      if (status == 0) cli.close(kCloseLimit);  // a stop signal: leave the device tidy
    } else if (input_ended && !cli.device_closed()) {
      cli.close(kCloseLimit);
    }
  }
  // The terminal is back in its own mode here.
  if (status == 0) fprintf(stderr, "\nvelkor-host: the command line is closed\n");
  return status;
}

}  // namespace velkor::host::tool
