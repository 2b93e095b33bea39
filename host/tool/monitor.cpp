#include "monitor.h"

#include <cstdio>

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

}  // namespace velkor::host::tool
