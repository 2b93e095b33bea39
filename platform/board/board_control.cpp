/*
 * Keeps a table of named commands and runs text lines against it. A line is split into words, the
 * first picks the handler, and the handler's text or its CommandError becomes the reply. One mutex
 * guards the table, while the action to run after a reply is kept per thread, so a handler and the
 * caller that takes its action must share a thread.
 */
#include "board_control.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace sim::board {
namespace {

struct Command {
  std::string usage;
  std::string help;
  CommandHandler handler;
};

// Built on first use, so commands can be registered while static objects are being constructed,
// whatever their order.
std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> c;
  return c;
}
std::mutex& commands_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

thread_local std::function<void()> after_reply;

}  // namespace

void run_after_reply(std::function<void()> action) { after_reply = std::move(action); }

std::function<void()> take_after_reply_action() { return std::exchange(after_reply, nullptr); }

void add_command(std::string name, std::string usage, std::string help, CommandHandler handler) {
  std::lock_guard<std::mutex> lock(commands_mutex());
  if (commands().count(name) != 0) {
    fprintf(stderr, "velkor-sim: board command '%s' registered twice\n", name.c_str());
    abort();
  }
  commands().emplace(std::move(name), Command{std::move(usage), std::move(help), std::move(handler)});
}

std::string help_text() {
  std::lock_guard<std::mutex> lock(commands_mutex());
  std::string out;
  for (const auto& [name, c] : commands()) {
    std::string left = name + (c.usage.empty() ? "" : " " + c.usage);
    // Pads the left part to 24 columns; a longer one gets a single space so it does not run into
    // the help text.
    if (left.size() < 24) left.resize(24, ' ');
    else left += ' ';
    out += left + c.help + "\n";
  }
  return out;
}

std::string execute(std::string_view line) {
  std::vector<std::string> words = split_words(line);
  // A blank line is answered like any other, so a client that waits for a
  // reply to each line it sends never waits for ever.
  if (words.empty()) return "ok\n";
  std::string name = words.front();
  words.erase(words.begin());
  if (name == "help") return help_text() + "ok\n";
  CommandHandler handler;
  {
    std::lock_guard<std::mutex> lock(commands_mutex());
    auto it = commands().find(name);
    if (it == commands().end()) return "error: unknown command '" + name + "' (try help)\n";
    // The handler is copied and run after the lock is released, so it may itself call help_text()
    // or execute() without deadlock.
    handler = it->second.handler;
  }
  // Drops an action left by an earlier command on this thread whose caller did not take it.
  after_reply = nullptr;
  try {
    return handler(words) + "ok\n";
  } catch (const CommandError& e) {
    // A handler may have asked for an action before it failed; a failed command must not trigger
    // it.
    after_reply = nullptr;
    return "error: " + e.message + "\n";
  }
}

}  // namespace sim::board
