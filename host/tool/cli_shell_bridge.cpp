// velkor-host shell: the person's terminal on the device's command line.
// The terminal is put in raw mode (no echo, no line editing, no signals
// from Ctrl+C, no CR/LF translation either way) so every key reaches the
// device as typed and the device's output is shown verbatim; the previous
// mode is restored on every way out. Each read of the terminal is sent
// whole, so an escape sequence arrives within the shell's key window.
// Ctrl+] leaves at any time; a device that has gone quiet (no frame for
// three heartbeat periods) ends the session with the reason.
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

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
    "`exit` or Ctrl+D closes it (and ends velkor-host). Ctrl+] leaves at once,\n"
    "whatever the device does. When the device stops answering (no heartbeat for\n"
    "15 s, or a link fault) the session ends with the reason.\n"
    "\n"
    "Only ASCII reaches the command line: the device refuses other characters with\n"
    "the bell.\n";

constexpr auto kOpenLimit = std::chrono::milliseconds(30000);
constexpr auto kCloseLimit = std::chrono::milliseconds(2000);
constexpr size_t kReadChunk = 512;
// Three of the device's 5 s heartbeat periods without a frame: its link is dead.
constexpr auto kQuietLimit = std::chrono::milliseconds(15000);
// Ctrl+], the escape key telnet uses.
constexpr char kEscapeKey = 0x1d;

// Raw mode for the life of the object, when standard input is a terminal.
// Our own messages meanwhile (standard error) are held back and shown once
// the terminal is itself again: in raw mode their line ends would not
// return the cursor.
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
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return;
    active_ = true;
    hold_messages();
  }
  ~RawTerminal() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    show_held_messages();
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  void hold_messages() {
    if (!isatty(STDERR_FILENO)) return;  // a file or pipe takes them as they come
    held_ = memfd_create("velkor-host-messages", MFD_CLOEXEC);
    stderr_ = dup(STDERR_FILENO);
    if (held_ < 0 || stderr_ < 0) return;
    fflush(stderr);
    dup2(held_, STDERR_FILENO);
  }
  void show_held_messages() {
    if (held_ < 0 || stderr_ < 0) return;
    fflush(stderr);
    dup2(stderr_, STDERR_FILENO);
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(held_, buffer, sizeof buffer, at)) > 0; at += n) {
      if (at == 0) (void)!write(STDERR_FILENO, "\r\n", 2);
      (void)!write(STDERR_FILENO, buffer, size_t(n));
    }
    close(held_);
    close(stderr_);
  }

  termios saved_{};
  bool active_ = false;
  int held_ = -1;
  int stderr_ = -1;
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
    bool escaped = false;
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
      // What was typed before the escape key still goes out.
      size_t keep = size_t(std::find(buffer, buffer + n, kEscapeKey) - buffer);
      escaped = keep < size_t(n);
      if (keep > 0 && !cli.send_input(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer), keep)))
        send_failed = true;
    });
    bool quiet = false;
    bool done = cli.run_until(
        [&] {
          quiet = cli.quiet_for() > kQuietLimit;
          return cli.device_closed() || input_ended || send_failed || escaped || quiet;
        },
        std::chrono::hours(24 * 365), "the command line to close");
    cli.link().watch(-1, nullptr);
    if (quiet && !cli.device_closed()) {
      fprintf(stderr, "velkor-host: the device has not been heard for %lld s (its link is dead); leaving\n",
              (long long)(cli.quiet_for().count() / 1000));
      status = 1;
    } else if (escaped) {
      fprintf(stderr, "velkor-host: left the command line (Ctrl+])\n");
      cli.close(std::chrono::milliseconds(500));  // tidy if the device still answers; never waits long
    } else if (send_failed) {
      status = cli.failure_status();
    } else if (!done) {
      status = cli.failure_status();
      if (status == 0) cli.close(kCloseLimit);  // a stop signal: leave the device tidy
    } else if (input_ended && !cli.device_closed()) {
      // A refusal of the channel (a daemon's other client holds it) may
      // come only now, after the input ended: it is this command's failure.
      if (!cli.close(kCloseLimit)) status = cli.failure_status();
    }
  }
  // The terminal is back in its own mode here.
  if (status == 0) fprintf(stderr, "\nvelkor-host: the command line is closed\n");
  return status;
}

}  // namespace velkor::host::tool
