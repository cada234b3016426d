// A peer on a loopback port that answers every request with bytes that are
// no RPC reply, as a stray service on the broker's port would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tooltest {

// Counts the connections it took.
class GarbagePeer {
public:
    // Leaves port_ at 0 and starts no thread when the socket cannot be set up, so a test should
    // check port() first.
    GarbagePeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in a is still 0, so bind picks a free one and getsockname reads back which.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~GarbagePeer() {
        // The thread is joined before fd_ is closed, since it polls and accepts on that descriptor
        // until it ends.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout of 50 ms bounds how long an idle thread takes to notice stop_.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            // Counted on accept, so a client that never sends anything counts too.
            accepted_++;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            // The request is read before answering, because closing a socket with unread input can
            // reset the connection and lose the reply.
            if (poll(&q, 1, 5000) > 0 && read(c, buf, sizeof buf) > 0) {
                const char garbage[] = "\x80\x00\x00\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
                (void)!write(c, garbage, sizeof garbage - 1);
            }
            close(c);
        }
    }
    int fd_ = -1, port_ = 0;
    // Atomic because the test reads it while the thread is still counting.
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tooltest
