// The server's send pool: datagrams ENet sends on an attached thread are kept and sent
// later, spread over helpers, each destination's in order; everything else goes at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netkit/send_pool.h"

namespace {

// A UDP socket on loopback bound to port 0, so the kernel picks a free port and getsockname reads
// it back. ENetAddress holds the host in network order, copied as is, and the port in host order,
// hence ntohs.
struct Receiver {
  int fd = -1;
  ENetAddress address{};
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address.host = a.sin_addr.s_addr;
    address.port = ntohs(a.sin_port);
    // Asks for 4 MiB because the tests read only after sending: 60 datagrams of about 1300 bytes
    // wait here per receiver, and UDP drops what does not fit.
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Receiver() { ::close(fd); }
  // The next datagram, or "" after waitMs without one.
  std::string Next(int waitMs = 2000) {
    // SO_RCVTIMEO takes seconds and microseconds: 2000 ms becomes {2, 0}, 50 ms becomes {0,
    // 50000}.
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
};

// Two buffers make one datagram, head then body, so the pool must keep the joined bytes and not
// just the first buffer.
int Send(int socket, const Receiver& to, const std::string& head, const std::string& body) {
  ENetBuffer b[2];
  b[0].data = const_cast<char*>(head.data());
  b[0].dataLength = head.size();
  b[1].data = const_cast<char*>(body.data());
  b[1].dataLength = body.size();
  return enet_socket_send(socket, &to.address, b, 2);
}

class SendPoolTest : public ::testing::Test {
 protected:
  int socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~SendPoolTest() override { ::close(socket_); }
};

TEST_F(SendPoolTest, EachDestinationGetsItsDatagramsWholeAndInOrder) {
  // Built at its final size: a copied Receiver would share the descriptor, and each destructor
  // would close it.
  std::vector<Receiver> to(8);
  const std::string body(1300, 'b');
  {
    netkit::SendPool pool(socket_, 3);
    pool.Attach();
    for (int round = 0; round < 60; ++round) {
      for (std::size_t r = 0; r < to.size(); ++r) {
        const std::string head = std::to_string(r) + ":" + std::to_string(round) + ";";
        // The full length is returned at once, even for a datagram that is only kept so far.
        EXPECT_EQ(Send(socket_, to[r], head, body), int(head.size() + body.size()));
      }
      if (round % 10 == 9) pool.Dispatch();  // 80 datagrams a time: more than the caller sends alone
    }
    // Round 59 already dispatched the last batch, so this call finds nothing new; the helper count
    // is read only after Drain.
    pool.Dispatch();
    pool.Drain();
    EXPECT_GT(pool.HelperDatagrams(), 0u);
    pool.Detach();
  }
  for (std::size_t r = 0; r < to.size(); ++r)
    for (int round = 0; round < 60; ++round) {
      const std::string head = std::to_string(r) + ":" + std::to_string(round) + ";";
      ASSERT_EQ(to[r].Next(), head + body) << "receiver " << r << " round " << round;
    }
}

TEST_F(SendPoolTest, WhatIsNotKeptGoesAtOnce) {
  Receiver to;
  netkit::SendPool pool(socket_, 2);
  pool.Attach();
  // Another thread, another socket, a datagram above ENet's largest: sent at once.
  std::thread([&] { Send(socket_, to, "other thread", ""); }).join();
  EXPECT_EQ(to.Next(), "other thread");
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  Send(other, to, "other socket", "");
  EXPECT_EQ(to.Next(), "other socket");
  ::close(other);
  // One byte above the limit, which still fits the 8192-byte buffer in Next.
  const std::string huge(ENET_PROTOCOL_MAXIMUM_MTU + 1, 'h');
  Send(socket_, to, "", huge);
  EXPECT_EQ(to.Next(), huge);
  // Kept until dispatched; a small flush goes out before Dispatch returns.
  Send(socket_, to, "kept", "");
  // 50 ms of silence shows that the datagram is being held back.
  EXPECT_EQ(to.Next(50), "");
  pool.Dispatch();
  EXPECT_EQ(to.Next(50), "kept");
  EXPECT_EQ(pool.HelperDatagrams(), 0u);
  pool.Detach();
  Send(socket_, to, "detached", "");
  EXPECT_EQ(to.Next(), "detached");
}

TEST_F(SendPoolTest, WhatIsStillKeptLeavesWhenThePoolEnds) {
  Receiver to;
  {
    netkit::SendPool pool(socket_, 1);
    pool.Attach();
    // Neither Dispatch nor Detach is called, so the pool's destructor alone has to send all 100,
    // in order.
    for (int i = 0; i < 100; ++i) Send(socket_, to, std::to_string(i), "");
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(to.Next(), std::to_string(i));
}

}  // namespace
