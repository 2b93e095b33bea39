#include "link_capture_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "link_capture.h"
#include "rtos_sim.h"

namespace sim::board {
namespace {

using velkor::host::capture::Direction;
using velkor::host::capture::LinkCapture;
using velkor::host::capture::PcapWriter;

// Names the process and the file of a capture in progress, so that the same
// process after exec() appends instead of starting afresh.
constexpr const char* kOwnerVariable = "VELKOR_SIM_CAPTURE";

struct Tap {
  int fd = -1;
  std::unique_ptr<PcapWriter> writer;
  std::unique_ptr<LinkCapture> capture;
};

// Set once at start, before the socket threads run; cleared at stop after
// they have ended. The hook only reads it.
std::atomic<Tap*> g_tap{nullptr};
bool g_reported = false;
std::mutex g_report_mutex;

std::string owner_tag(const std::string& path) { return std::to_string(getpid()) + ":" + path; }

void report_failure(const LinkCapture& capture) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  if (g_reported) return;
  g_reported = true;
  fprintf(stderr, "velkor-sim: capture stopped: %s\n", capture.error().c_str());
}

}  // namespace

bool link_capture_start(const std::string& path, const std::string& control_string, std::string* error) {
  const char* owner = getenv(kOwnerVariable);
  bool resumed = owner != nullptr && owner == owner_tag(path);
  int fd = -1;
  if (resumed) {
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);  // read: its header is checked
    if (fd >= 0 && !velkor::host::capture::pcap_file_has_header(fd)) {
      close(fd);
      fd = -1;
      resumed = false;
    }
  }
  if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  auto tap = std::make_unique<Tap>();
  tap->fd = fd;
  tap->writer = std::make_unique<PcapWriter>(fd);
  if (!resumed && !tap->writer->write_header()) {
    *error = "cannot write " + path + ": " + tap->writer->error();
    close(fd);
    return false;
  }
  tap->capture = std::make_unique<LinkCapture>(*tap->writer, control_string);
  tap->capture->note(resumed ? "velkor-sim power-on after a reset; simulated time starts again at 0"
                             : "velkor-sim power-on",
                     0);
  setenv(kOwnerVariable, owner_tag(path).c_str(), 1);
  g_tap.store(tap.release());
  return true;
}

void link_capture_bytes(bool to_host, const uint8_t* data, size_t size) {
  Tap* tap = g_tap.load();
  if (tap == nullptr || size == 0) return;
  // Simulated time: our transmitter's bytes are stamped as they leave it;
  // the host's as they are taken off the socket, at most the UART's peer
  // buffer (4096 bytes, 3.6 ms of line time) ahead of our receiver.
  tap->capture->on_bytes(to_host ? Direction::kDeviceToHost : Direction::kHostToDevice, {data, size},
                         sim::rtos::now_us());
  if (tap->capture->failed()) report_failure(*tap->capture);
}

void link_capture_stop() {
  std::unique_ptr<Tap> tap(g_tap.exchange(nullptr));
  if (!tap) return;
  tap->capture->finish(sim::rtos::now_us());
  if (tap->capture->failed()) report_failure(*tap->capture);
  close(tap->fd);
}

}  // namespace sim::board
