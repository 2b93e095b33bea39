/*
 * Runs the simulator as a child process and hands back a connected socket to it. The start creates
 * a private directory, builds the arguments, forks, learns through a pipe whether the exec worked,
 * then polls until the link socket accepts. pid_ and dir_ record what has to be undone, so each
 * failure after the directory exists goes through stop(), which ends the child and removes the
 * directory. status_text_ carries the child's end from reaped() to whoever reports it.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace velkor::host::tool {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
// How long velkor-sim gets to end after SIGTERM before it is killed.
constexpr std::chrono::milliseconds kStopGrace{3000};

std::string errno_text(int error) { return std::strerror(error); }

// The longest socket path below the temporary directory.
constexpr std::string_view kLongestSocket = "/velkor-host.XXXXXX/board.sock";

// TMPDIR, unless a socket path under it would not fit in a UNIX socket
// address (108 bytes): then /tmp, which always fits.
std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp && *tmp) ? tmp : "/tmp";
  // kLongestSocket has 30 characters, so with a 108-byte sun_path a root of up to 77 fits: 77 + 30
  // = 107 leaves one byte for the terminating null.
  if (root.size() + kLongestSocket.size() < sizeof(sockaddr_un{}.sun_path)) return root;
  fprintf(stderr, "velkor-host: TMPDIR is too long for the simulator's socket paths; using /tmp\n");
  return "/tmp";
}

}  // namespace

std::string default_sim_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "velkor-sim";
  return (self.parent_path() / "velkor-sim").string();
}

// Takes the raw waitpid status, not an exit code; the macros extract the code or the signal
// number.
std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

SimProcess::~SimProcess() { stop(); }

// Setting pid_ to -1 once the child is collected keeps stop() from signalling a process id that
// the system may have given to another process. Later calls then return true at once and leave
// status_text_ as it was.
bool SimProcess::reaped() {
  if (pid_ < 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  status_text_ = r == pid_ ? describe_exit(status) : "vanished";
  pid_ = -1;
  return true;
}

UniqueFd SimProcess::start(const SimSpawn& spawn, std::string& error, const std::function<bool()>& cancelled) {
  const std::string root = temp_root();
  // mkdtemp overwrites the six X characters in place, so the string must be writable and
  // afterwards holds the real name.
  std::string pattern = root + "/velkor-host.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error = "cannot create a temporary directory in " + root + ": " + errno_text(errno);
    return {};
  }
  // From here on stop() has a directory to remove, so the failure returns below call it first.
  dir_ = pattern;
  const std::string link = "unix:" + dir_ + "/link.sock";
  const EndpointParse link_endpoint = parse_endpoint(link);
  if (!link_endpoint.endpoint) {
    error = "no socket path for the simulator's link: " + link_endpoint.error;
    stop();
    return {};
  }
  std::vector<std::string> args = {spawn.sim_path, "--link", link, "--board", "unix:" + dir_ + "/board.sock",
                                   "--wait-for-host"};
  // Without a state directory of the user's, the session's device starts
  // fresh in our temporary directory and is gone with it.
  const std::string state_dir = spawn.state_dir.value_or(dir_ + "/state");
  args.insert(args.end(), {"--state-dir", state_dir});
  args.insert(args.end(), spawn.extra_args.begin(), spawn.extra_args.end());
  // These pointers refer to the strings in args, which must not change until the exec. The array
  // is built before the fork because the child may not allocate memory.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::optional<std::string> log_file = spawn.log_file;
  if (!log_file && spawn.log_in_state_dir) {
    // velkor-sim takes a directory that exists as its state directory.
    if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create the state directory " + state_dir + ": " + errno_text(errno);
      stop();
      return {};
    }
    log_file = state_dir + "/sim.log";
    fprintf(stderr, "velkor-host: the simulator's log goes to %s%s\n", log_file->c_str(),
            spawn.state_dir ? "" : " (removed with the session)");
  }
  UniqueFd log;
  if (log_file) {
    log.reset(::open(log_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) {
      error = "cannot open the simulator log " + *log_file + ": " + errno_text(errno);
      stop();
      return {};
    }
  }
  int exec_pipe[2];
  // Both ends close on exec. A successful exec thus ends the pipe without data, while a failed one
  // sends its errno through it.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    error = "pipe: " + errno_text(errno);
    stop();
    return {};
  }
  UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  const pid_t parent = ::getpid();
  const int log_fd = log ? log.get() : STDERR_FILENO;
  const bool messages_to_log = log && spawn.messages_to_log;
  pid_t pid = ::fork();
  if (pid < 0) {
    error = "fork: " + errno_text(errno);
    stop();
    return {};
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::dup2(log_fd, STDOUT_FILENO);
    if (messages_to_log) ::dup2(log_fd, STDERR_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    // The signal mask and ignored signals survive an exec, and Session ignores SIGPIPE, so the
    // simulator gets defaults back here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    int e = errno;
    ssize_t ignored = ::write(exec_write.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  pid_ = pid;
  // The parent's copy of the write end must close first, or the read below would never see the end
  // of the pipe after a successful exec.
  exec_write.reset();
  int exec_errno = 0;
  ssize_t n;
  do n = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof exec_errno)) {
    error = "cannot start " + spawn.sim_path + ": " + errno_text(exec_errno);
    stop();
    return {};
  }

  const Endpoint endpoint = *link_endpoint.endpoint;
  const auto give_up = std::chrono::steady_clock::now() + spawn.start_timeout;
  const std::string log_name = log_file ? *log_file : "standard error";
  for (;;) {
    if (cancelled && cancelled()) {
      error = "interrupted while velkor-sim was starting";
      stop();
      return {};
    }
    if (reaped()) {
      // The text is built before stop(), which empties status_text_.
      error = "velkor-sim " + status_text_ + " before its link socket accepted a connection (its log: " + log_name + ")";
      stop();
      return {};
    }
    struct stat st {};
    // The socket file can exist before the simulator listens on it, so a failed connection is not
    // an error here, just a reason for another round.
    if (::stat(endpoint.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      Connection c = connect_endpoint(endpoint);
      if (c.socket) return std::move(c.socket);
    }
    // Tested after the connection attempt, so even a zero timeout gets one try.
    if (std::chrono::steady_clock::now() >= give_up) {
      error = "velkor-sim did not open its link socket " + endpoint.path + " within " +
              std::to_string(spawn.start_timeout.count()) + " ms (its log: " + log_name + ")";
      stop();
      return {};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Can be called repeatedly and after a partial start, since the child and the directory are
// handled separately. The destructor relies on this.
std::string SimProcess::stop() {
  if (pid_ >= 0) {
    ::kill(pid_, SIGTERM);
    const auto kill_at = std::chrono::steady_clock::now() + kStopGrace;
    while (!reaped()) {
      if (std::chrono::steady_clock::now() >= kill_at) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught, so this wait blocks without a time limit and only restarts
        // when a signal interrupts it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_text_ = describe_exit(status);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!dir_.empty()) {
    // The error_code overload reports failure without throwing a filesystem error, which matters
    // because the destructor runs this too.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  // The text is handed out once; a second call returns an empty string unless another simulator
  // ran in between.
  return std::exchange(status_text_, std::string());
}

}  // namespace velkor::host::tool
