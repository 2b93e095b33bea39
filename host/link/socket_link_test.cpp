// SocketLink over a socket pair in real time: a device-role link on a second
// thread, the host link on the test's thread. Time limits only keep a broken
// build from hanging; nothing here measures a duration.
#include "socket_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace velkor::host {
namespace {

constexpr milliseconds kGenerous{20000};

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    host.reset(fds[0]);
    device.reset(fds[1]);
  }
  UniqueFd host, device;
};

// A device on its own thread that echoes every payload on its channel and
// runs until stopped or closed.
class EchoDevice {
 public:
  EchoDevice(UniqueFd socket, std::string hash) {
    LinkEngine::Handlers h;
    h.receive = [this](Channel c, std::span<const uint8_t> p) {
      // The echo may find the queue full; the test sends less than the bound.
      EXPECT_TRUE(link_->engine().send(c, p));
    };
    link_.emplace(std::move(socket), LinkEngine::Options{std::move(hash), LinkEngine::Role::kDevice}, h);
    link_->engine().open_channel(Channel::kCli);
    thread_ = std::thread([this] { outcome_ = link_->run_until(nullptr, kGenerous); });
  }
  ~EchoDevice() { stop(); }
  SocketLink::Outcome stop() {
    if (thread_.joinable()) {
      link_->request_stop();
      thread_.join();
    }
    return outcome_;
  }
  SocketLink::Outcome join() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  std::optional<SocketLink> link_;
  std::thread thread_;
  std::atomic<SocketLink::Outcome> outcome_{SocketLink::Outcome::kError};
};

TEST(SocketLink, SynchronisesAndCarriesPayloadsBothWays) {
  SocketPair pair;
  EchoDevice device(std::move(pair.device), "cafe0123");
  std::vector<uint8_t> received;
  LinkEngine::Handlers h;
  h.receive = [&](Channel c, std::span<const uint8_t> p) {
    EXPECT_EQ(c, Channel::kCli);
    received.insert(received.end(), p.begin(), p.end());
  };
  SocketLink host(std::move(pair.host), {"cafe0123"}, h);
  host.engine().open_channel(Channel::kCli);
  ASSERT_EQ(host.run_until([&] { return host.engine().device_ready(Channel::kCli); }, kGenerous),
            SocketLink::Outcome::kDone);
  // Larger than the socket buffers, so writes are partial and wait for room.
  std::vector<uint8_t> payload(40 * 1019 + 5);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
  ASSERT_TRUE(host.engine().send(Channel::kCli, payload));
  ASSERT_EQ(host.run_until([&] { return received.size() >= payload.size(); }, kGenerous), SocketLink::Outcome::kDone);
  EXPECT_EQ(received, payload);
  EXPECT_EQ(device.stop(), SocketLink::Outcome::kStopRequested);
}

TEST(SocketLink, ClosingTheHostEndsTheDevicesRun) {
  SocketPair pair;
  EchoDevice device(std::move(pair.device), "cafe0123");
  SocketLink host(std::move(pair.host), {"cafe0123"}, {});
  ASSERT_EQ(host.run_until([&] { return host.engine().synchronised(); }, kGenerous), SocketLink::Outcome::kDone);
  host.close();
  EXPECT_EQ(device.join(), SocketLink::Outcome::kClosed);
  EXPECT_EQ(host.run_until(nullptr, kGenerous), SocketLink::Outcome::kClosed);
}

TEST(SocketLink, PeerThatGoesAwayIsReportedAsClosed) {
  SocketPair pair;
  SocketLink host(std::move(pair.host), {"cafe0123"}, {});
  pair.device.reset();
  EXPECT_EQ(host.run_until(nullptr, kGenerous), SocketLink::Outcome::kClosed);
  EXPECT_EQ(host.error(), "the other side closed the link");
}

TEST(SocketLink, MismatchedHashEndsInAHandshakeFault) {
  SocketPair pair;
  EchoDevice device(std::move(pair.device), "00000000");
  SocketLink host(std::move(pair.host), {"cafe0123"}, {});
  EXPECT_EQ(host.run_until(nullptr, kGenerous), SocketLink::Outcome::kFault);
  ASSERT_TRUE(host.engine().fault().has_value());
  EXPECT_EQ(host.engine().fault()->kind, LinkFault::Kind::kSync);
  EXPECT_NE(host.engine().fault()->detail.find("\"0"), std::string::npos) << host.engine().fault()->detail;
}

TEST(SocketLink, StopRequestEndsTheRunAndIsUsedUp) {
  SocketPair pair;
  SocketLink host(std::move(pair.host), {"cafe0123"}, {});
  host.request_stop();
  host.request_stop();
  EXPECT_EQ(host.run_until(nullptr, kGenerous), SocketLink::Outcome::kStopRequested);
  EXPECT_EQ(host.run_until(nullptr, milliseconds(1)), SocketLink::Outcome::kTimedOut);
  std::thread stopper([&] { host.request_stop(); });
  EXPECT_EQ(host.run_until(nullptr, kGenerous), SocketLink::Outcome::kStopRequested);
  stopper.join();
}

}  // namespace
}  // namespace velkor::host

namespace velkor::host {
namespace {

// A watched pipe bridged onto the link: what is written into it reaches the
// device (echoed back), its callback stops when unwatched, and a hang-up is
// reported to the callback too.
TEST(SocketLink, AWatchedFdIsServedOnTheCallersThread) {
  SocketPair pair;
  EchoDevice device(std::move(pair.device), "cafe0123");
  std::string received;
  LinkEngine::Handlers h;
  h.receive = [&](Channel, std::span<const uint8_t> p) { received.append(p.begin(), p.end()); };
  SocketLink host(std::move(pair.host), {"cafe0123"}, h);
  host.engine().open_channel(Channel::kCli);
  ASSERT_EQ(host.run_until([&] { return host.engine().device_ready(Channel::kCli); }, kGenerous),
            SocketLink::Outcome::kDone);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  bool hung_up = false;
  host.watch(read_end.get(), [&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    calls++;
    char buf[64];
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) EXPECT_TRUE(host.engine().send(Channel::kCli, std::span<const uint8_t>((uint8_t*)buf, size_t(n))));
    if (n == 0) hung_up = true;
  });
  ASSERT_EQ(::write(write_end.get(), "typed", 5), 5);
  ASSERT_EQ(host.run_until([&] { return received == "typed"; }, kGenerous), SocketLink::Outcome::kDone);
  EXPECT_GE(calls, 1);
  write_end.reset();
  ASSERT_EQ(host.run_until([&] { return hung_up; }, kGenerous), SocketLink::Outcome::kDone);
  host.watch(-1, nullptr);
  int before = calls;
  // No longer watched: a readable end (still at EOF) calls nothing.
  EXPECT_EQ(host.run_until(nullptr, milliseconds(50)), SocketLink::Outcome::kTimedOut);
  EXPECT_EQ(calls, before);
  EXPECT_EQ(device.stop(), SocketLink::Outcome::kStopRequested);
}

}  // namespace
}  // namespace velkor::host
