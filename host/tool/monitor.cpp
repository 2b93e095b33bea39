/*
 * Prints a line for each frame the link hands over and, with --pcap, records the raw bytes of both
 * directions. monitor_main opens the capture first, then passes callbacks to the session, opens
 * the requested channels and runs the link until it ends or is stopped. The callbacks share the
 * capture and the link pointer with monitor_main, so both must outlive the run. A failed capture
 * stops the link and turns the exit status into 1.
 */
#include "monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "link_capture.h"
#include "tool_options.h"

namespace velkor::host::tool {

// classify_frame sorts the frame into data, meta or bad, and this choice decides both the channel
// column and the text after the size.
std::string format_frame_line(std::chrono::milliseconds since_start, const IntercomFrame& frame) {
  auto ms = since_start.count();
  std::string channel;
  std::string meta;
  auto kind = classify_frame(frame);
  if (auto* data = std::get_if<DataFrame>(&kind)) {
    channel = std::string(channel_name(data->channel));
  } else if (auto* m = std::get_if<MetaFrame>(&kind)) {
    channel = "meta";
    meta = m->type == MetaType::kHeartbeat ? "  Heartbeat" : "  ChannelReady " + std::string(channel_name(m->channel));
  } else {
    // A bad frame shows its raw channel number, since that number may have no name: 200 gives
    // "channel 200". The final std::get relies on BadFrame being the one kind left after the two
    // tests above.
    channel = "channel " + std::to_string(unsigned(frame.channel_id));
    meta = "  (" + std::get<BadFrame>(kind).reason + ")";
  }
  char line[128];
  // Seconds and milliseconds are split by integer division, so 12345 ms prints as "    12.345".
  // The meta text is appended outside the fixed buffer, so a long reason is not cut off.
  std::snprintf(line, sizeof line, "%6lld.%03lld  %-14s %4u bytes", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000), channel.c_str(), unsigned(frame.data_size));
  return line + meta;
}

namespace {

// --pcap: the capture file (or standard output) and what writes into it.
// Packets are stamped with the wall clock, as live captures are.
class MonitorCapture {
 public:
  // Opens `path` ("-": standard output). Null with a message on failure.
  static std::unique_ptr<MonitorCapture> open(const std::string& path, const std::string& control) {
    int fd = path == "-" ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "velkor-host monitor: cannot write %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach. From here on the object
    // closes a file it opened, also when writing the header fails, while standard output is left
    // open.
    auto c = std::unique_ptr<MonitorCapture>(new MonitorCapture(fd, fd != STDOUT_FILENO, control));
    if (!c->writer_.write_header()) {
      c->report();
      return nullptr;
    }
    c->capture_.note("velkor-host monitor, commit " + control, now_us());
    return c;
  }

  ~MonitorCapture() {
    if (owned_) close(fd_);
  }

  void on_wire(bool sent, std::span<const uint8_t> bytes) {
    using capture::Direction;
    capture_.on_bytes(sent ? Direction::kHostToDevice : Direction::kDeviceToHost, bytes, now_us());
  }
  void finish() { capture_.finish(now_us()); }
  bool failed() const { return capture_.failed(); }
  void report() const { fprintf(stderr, "velkor-host monitor: capture stopped: %s\n", capture_.error().c_str()); }

 private:
  MonitorCapture(int fd, bool owned, const std::string& control)
      : fd_(fd), owned_(owned), writer_(fd), capture_(writer_, control) {}

  static uint64_t now_us() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  }

  int fd_;
  bool owned_;
  // The writer must be declared before the capture, because members are built in this order and
  // the capture is constructed from the writer.
  capture::PcapWriter writer_;
  capture::LinkCapture capture_;
};

}  // namespace

int monitor_main(Session& session, std::span<const std::string> args) {
  Parsed<MonitorOptions> parsed = parse_monitor_options(args);
  if (std::optional<int> status = parse_outcome(parsed, "monitor")) return *status;
  std::unique_ptr<MonitorCapture> capture;
  if (parsed.options.pcap) {
    capture = MonitorCapture::open(*parsed.options.pcap, session.control());
    if (!capture) return 1;
  }
  // With the capture on standard output, the frame lines go to standard error.
  FILE* lines = parsed.options.pcap == "-" ? stderr : stdout;
  // Still null while session.open runs. The callbacks hold it by reference and so see the value
  // assigned afterwards, and the wire callback tests it before asking for a stop.
  HostLink* link = nullptr;
  LinkEngine::Handlers handlers;
  handlers.synchronised = [&] {
    fprintf(stderr, "velkor-host: synchronised with the device (commit %s)\n", session.control().c_str());
  };
  handlers.frame = [&](const IntercomFrame& frame) {
    fprintf(lines, "%s\n", format_frame_line(link->engine().now(), frame).c_str());
    // Flushed per line so that a reader on a pipe sees each frame as it arrives.
    fflush(lines);
  };
  handlers.fault = Session::report_fault;
  if (capture) {
    handlers.wire = [&](bool sent, std::span<const uint8_t> bytes) {
      // Comparing the state before and after limits the stop request to the write that first
      // fails.
      bool was_failed = capture->failed();
      capture->on_wire(sent, bytes);
      // A reader that went away (tshark ended) or a full disk ends the monitor.
      if (!was_failed && capture->failed() && link) link->request_stop();
    };
  }
  link = session.open(handlers);
  // A stop requested while the link was still being opened counts as a normal end, and any other
  // failure to open gives 1.
  if (!link) return session.stop_requested() ? 0 : 1;
  for (Channel channel : parsed.options.open) link->engine().open_channel(channel);
  int status = session.status_of(link->run_until(nullptr));
  if (!capture) return status;
  capture->finish();
  // Tested after finish(), so that a failure while ending the capture also counts.
  if (!capture->failed()) return status;
  capture->report();
  return 1;
}

}  // namespace velkor::host::tool
