#include "monitor.h"

#include <cstdio>

#include "commands.h"
#include "tool_options.h"

namespace velkor::host::tool {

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
    channel = "channel " + std::to_string(unsigned(frame.channel_id));
    meta = "  (" + std::get<BadFrame>(kind).reason + ")";
  }
  char line[128];
  std::snprintf(line, sizeof line, "%6lld.%03lld  %-14s %4u bytes", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000), channel.c_str(), unsigned(frame.data_size));
  return line + meta;
}

int monitor_main(Session& session, std::span<const std::string> args) {
  Parsed<MonitorOptions> parsed = parse_monitor_options(args);
  if (std::optional<int> status = parse_outcome(parsed, "monitor")) return *status;
  SocketLink* link = nullptr;
  LinkEngine::Handlers handlers;
  handlers.synchronised = [&] {
    fprintf(stderr, "velkor-host: synchronised with the device (commit %s)\n", session.control().c_str());
  };
  handlers.frame = [&](const IntercomFrame& frame) {
    printf("%s\n", format_frame_line(link->engine().now(), frame).c_str());
    fflush(stdout);
  };
  handlers.fault = Session::report_fault;
  link = session.open(handlers);
  if (!link) return session.stop_requested() ? 0 : 1;
  for (Channel channel : parsed.options.open) link->engine().open_channel(channel);
  return session.status_of(link->run_until(nullptr));
}

}  // namespace velkor::host::tool
