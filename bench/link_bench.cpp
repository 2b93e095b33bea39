// Throughput of the host link through velkor-sim over its socket, in real
// time: frames per second and payload bytes per second in each direction
// and in both at once,
// next to the line-rate ceiling of 11,250,000 baud 8N1 with 1024-byte
// frames. Prints its figures; asserts nothing (it does count what arrived,
// so a loss shows).
//
//   link_bench [FRAMES] [--sim PATH]
//
// The device side is velkor-sim-test's link exerciser on the Debug channel:
// 'S' n makes it send n full frames; every frame we send it is counted, and
// 'C' makes it report the count.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim_process.h"
#include "socket_link.h"
#include "version.h"

namespace {

using namespace velkor::host;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kBaud = 11250000.0;
constexpr double kFrameBytes = 1024.0;
constexpr double kPayload = 1019.0;
constexpr double kCeilingFps = kBaud / 10.0 / kFrameBytes;

struct Counts {
  uint64_t frames = 0;
  uint64_t payload = 0;
  uint32_t next_index = 0;
  bool in_order = true;
  Clock::time_point first, last;
  std::vector<uint8_t> reply;
  bool greeted = false;
};

std::string sim_path_beside(const char* argv0, const std::string& name) {
  std::string self = argv0;
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

void print_row(const char* direction, uint64_t frames, uint64_t payload, double seconds) {
  double fps = frames / seconds;
  printf("%-16s %8llu frames in %7.3f s: %8.1f frames/s, %10.0f payload B/s, %5.1f %% of the line's %.1f frames/s\n",
         direction, (unsigned long long)frames, seconds, fps, payload / seconds, 100.0 * fps / kCeilingFps, kCeilingFps);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t frames = 2000;
  std::string sim = sim_path_beside(argv[0], "velkor-sim-test");
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--sim" && i + 1 < argc) sim = argv[++i];
    else frames = uint32_t(std::stoul(argv[i]));
  }
  tool::SimSpawn spawn;
  spawn.sim_path = sim;
  spawn.log_file = "/tmp/bench-sim.log";
  tool::SimProcess process;
  std::string error;
  UniqueFd fd = process.start(spawn, error, [] { return false; });
  if (!fd.valid()) {
    fprintf(stderr, "link_bench: %s\n", error.c_str());
    return 1;
  }

  Counts rx;
  LinkEngine::Options options;
  options.control_string = version_get_githash(nullptr);
  options.boot_allowance = milliseconds(10000);
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel != Channel::kDebug) return;
    if (!payload.empty() && payload[0] == 'C' && payload.size() == 9) {
      rx.reply.assign(payload.begin(), payload.end());
      return;
    }
    if (!rx.greeted) {  // the exerciser's greeting: 1019 + 1019 + 462 bytes
      rx.greeted = payload.size() == 462;
      return;
    }
    if (payload.size() != kPayload) return;
    uint32_t index;
    memcpy(&index, payload.data(), 4);
    if (rx.frames == 0) rx.first = Clock::now();
    rx.last = Clock::now();
    rx.in_order = rx.in_order && index == rx.next_index;
    rx.next_index = index + 1;
    rx.frames++;
    rx.payload += payload.size();
  };
  SocketLink link(std::move(fd), options, handlers);
  LinkEngine& engine = link.engine();
  engine.open_channel(Channel::kDebug);
  if (link.run_until([&] { return engine.device_ready(Channel::kDebug); }, milliseconds(30000)) !=
      SocketLink::Outcome::kDone) {
    fprintf(stderr, "link_bench: the device did not open its Debug channel\n");
    return 1;
  }
  link.run_until([&] { return rx.greeted; }, milliseconds(30000));

  auto command = [&](char op, uint32_t arg) {
    uint8_t c[5] = {uint8_t(op)};
    memcpy(c + 1, &arg, 4);
    while (!engine.send(Channel::kDebug, std::span<const uint8_t>(c, op == 'C' ? 1 : 5)))
      link.run_until([&] { return engine.send_space() >= 5; }, milliseconds(1000));
  };

  printf("host link through velkor-sim: %u frames of %.0f payload bytes per direction; ceiling %.1f frames/s "
         "(%.0f payload B/s)\n", frames, kPayload, kCeilingFps, kCeilingFps * kPayload);

  // Device to host.
  command('S', frames);
  link.run_until([&] { return rx.frames >= frames; }, milliseconds(600000));
  double secs = std::chrono::duration<double>(rx.last - rx.first).count();
  print_row("device -> host", rx.frames - 1, (rx.frames - 1) * kPayload, secs);
  if (!rx.in_order || rx.frames != frames) printf("  LOSS: %llu of %u frames, in order: %s\n",
                                                   (unsigned long long)rx.frames, frames, rx.in_order ? "yes" : "no");

  // Host to device: the device counts; 'C' reports (and resets) the count.
  command('C', 0);
  link.run_until([&] { return !rx.reply.empty(); }, milliseconds(10000));
  rx.reply.clear();
  std::vector<uint8_t> payload(size_t(kPayload), 0x5A);
  auto start = Clock::now();
  for (uint32_t i = 0; i < frames; ++i) {
    memcpy(payload.data(), &i, 4);
    payload[0] = 'D';
    while (!engine.send(Channel::kDebug, payload))
      link.run_until([&] { return engine.send_space() >= payload.size(); }, milliseconds(1000));
  }
  command('C', 0);
  link.run_until([&] { return !rx.reply.empty(); }, milliseconds(600000));
  secs = std::chrono::duration<double>(Clock::now() - start).count();
  uint32_t got_bytes = 0, got_frames = 0;
  if (rx.reply.size() == 9) {
    memcpy(&got_bytes, rx.reply.data() + 1, 4);
    memcpy(&got_frames, rx.reply.data() + 5, 4);
  }
  print_row("host -> device", frames, uint64_t(frames) * uint64_t(kPayload), secs);
  if (got_frames != frames + 1 || got_bytes != uint64_t(frames) * uint64_t(kPayload) + 1)
    printf("  LOSS: the device counted %u frames, %u bytes (expected %u, %llu)\n", got_frames, got_bytes, frames + 1,
           (unsigned long long)(uint64_t(frames) * uint64_t(kPayload) + 1));
  else
    printf("  the device received every frame (%u frames, %u bytes)\n", got_frames - 1, got_bytes - 1);

  // Both directions at once: the device sends `frames` while the host sends
  // as many; the count comes back once the device has sent its last one,
  // so the figure is that of the slower direction.
  rx.reply.clear();
  rx.frames = 0;
  rx.next_index = 0;
  rx.in_order = true;
  start = Clock::now();
  command('S', frames);
  for (uint32_t i = 0; i < frames; ++i) {
    memcpy(payload.data(), &i, 4);
    payload[0] = 'D';
    while (!engine.send(Channel::kDebug, payload))
      link.run_until([&] { return engine.send_space() >= payload.size(); }, milliseconds(1000));
  }
  link.run_until([&] { return rx.frames >= frames; }, milliseconds(600000));
  command('C', 0);
  link.run_until([&] { return !rx.reply.empty(); }, milliseconds(600000));
  secs = std::chrono::duration<double>(Clock::now() - start).count();
  got_bytes = got_frames = 0;
  if (rx.reply.size() == 9) {
    memcpy(&got_bytes, rx.reply.data() + 1, 4);
    memcpy(&got_frames, rx.reply.data() + 5, 4);
  }
  print_row("both at once", frames, uint64_t(frames) * uint64_t(kPayload), secs);
  bool device_lost = !rx.in_order || rx.frames != frames;
  // The device counted the 'S' and 'C' commands too.
  bool host_lost = got_frames != frames + 2 || got_bytes != uint64_t(frames) * uint64_t(kPayload) + 6;
  if (device_lost || host_lost)
    printf("  LOSS: host got %llu frames (in order: %s), the device counted %u frames, %u bytes\n",
           (unsigned long long)rx.frames, rx.in_order ? "yes" : "no", got_frames, got_bytes);
  else
    printf("  every frame arrived both ways (%u each)\n", frames);
  return 0;
}
