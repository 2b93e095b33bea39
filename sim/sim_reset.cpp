/*
 * Carries open descriptors across an exec of the same program. At start the path and arguments are
 * stored; a reset turns the descriptors into one option value, makes them inheritable and executes
 * the stored command line with it. The new image parses that value and makes the descriptors
 * private again. The stored command line must be set before the first reset.
 */
#include "sim_reset.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {
namespace {

std::string self_path;
std::vector<std::string> arguments;  // argv[0] and the options, no hand-over

// A negative descriptor stands for none and counts as success.
bool set_inherited(int fd, bool inherited) {
  if (fd < 0) return true;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFD, inherited ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0;
}

bool parse_fd(std::string_view text, int* fd) {
  if (text == "-1") {
    *fd = -1;
    return true;
  }
  if (text.empty() || text.size() > 6) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *fd = value;
  return true;
}

}  // namespace

std::optional<ResetHandover> parse_reset_handover(std::string_view text) {
  int fds[4];
  for (int i = 0; i < 4; ++i) {
    size_t comma = text.find(',');
    // The first three numbers need a comma after them and the fourth must have none: "5,-1,6,4"
    // passes, "5,6,4" fails at the third.
    if ((comma == std::string_view::npos) != (i == 3)) return std::nullopt;
    if (!parse_fd(text.substr(0, comma), &fds[i])) return std::nullopt;
    text = i == 3 ? std::string_view() : text.substr(comma + 1);
  }
  // Only the connected host, the second number, may be absent.
  if (fds[0] < 0 || fds[2] < 0 || fds[3] < 0) return std::nullopt;
  return ResetHandover{fds[0], fds[1], fds[2], fds[3]};
}

void remember_command_line(int argc, char** argv) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  self_path = n > 0 ? std::string(path, size_t(n)) : std::string(argv[0]);
  arguments.clear();
  for (int i = 0; i < argc; ++i) {
    // Drops an earlier hand-over with its value; otherwise each reset would add another pair
    // holding stale descriptors.
    if (i > 0 && argv[i] == kResetHandoverOption && i + 1 < argc) {
      ++i;
      continue;
    }
    arguments.emplace_back(argv[i]);
  }
}

std::string pull_reset(const ResetHandover& handover) {
  const int fds[] = {handover.link_listen, handover.link_peer, handover.board_listen, handover.state_lock};
  std::string value;
  for (int fd : fds) value += (value.empty() ? "" : ",") + std::to_string(fd);
  std::vector<std::string> args = arguments;
  args.emplace_back(kResetHandoverOption);
  args.push_back(value);
  std::vector<char*> argv;
  // These pointers aim into args, which must not change before execv().
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (int fd : fds)
    if (!set_inherited(fd, true)) return std::string("cannot hand over fd ") + std::to_string(fd) + ": " + strerror(errno);
  fprintf(stderr, "velkor-sim: reset: the firmware powers up again\n");
  // The exec discards unwritten stdio buffers.
  fflush(nullptr);
  execv(self_path.c_str(), argv.data());
  std::string error = "cannot execute " + self_path + " again: " + strerror(errno);
  for (int fd : fds) set_inherited(fd, false);
  return error;
}

void keep_handover_private(const ResetHandover& handover) {
  for (int fd : {handover.link_listen, handover.link_peer, handover.board_listen, handover.state_lock})
    set_inherited(fd, false);
}

}  // namespace sim
