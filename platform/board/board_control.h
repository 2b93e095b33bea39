// The board-control interface: a line protocol that drives the simulated
// board from outside (buttons, switch, encoder, the host's RTS line, the
// network processor's fault knobs) and reads it back (LED levels and their
// history). velkor-sim serves it on a socket; tests call execute() or the
// models' own functions in-process.
//
// Models add their commands with add_command() while the board is built,
// before the kernel starts. execute() may be called from any host thread:
// handlers only touch model state that is safe from there (they take the
// model's own lock, or act through sim::rtos::with_cpu).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::board {

// A command's handler gets the words after the command name. It returns the
// reply: zero or more lines, each ending in "\n". A failure is reported by
// throwing CommandError; the reply is then one line "error: <message>".
using CommandHandler = std::function<std::string(const std::vector<std::string>& args)>;

struct CommandError {
  std::string message;
};

// Registers `name`. `usage` shows the arguments ("BUTTON", "STEPS"...);
// `help` is one line. A second registration of a name is a simulator error.
void add_command(std::string name, std::string usage, std::string help, CommandHandler handler);

// Runs one line. Words are separated by blanks; a blank line does nothing
// and replies "ok\n". The reply of a success ends with "ok\n"; a failure is exactly one
// line "error: ...\n" (an unknown command, wrong arguments, the handler's
// CommandError).
std::string execute(std::string_view line);

// For a handler whose effect must follow its reply (reset: the client gets
// "ok" before the board goes away): `action` runs on the same thread once the
// reply has been sent on the board-control socket, and that connection then
// closes. In-process callers of execute() never run it.
void run_after_reply(std::function<void()> action);
// The action the last handler on this thread asked for, taken (empty if none).
std::function<void()> take_after_reply_action();

// The "help" reply: one line per command, in name order.
std::string help_text();

}  // namespace sim::board
