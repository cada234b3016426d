// Network namespaces for the broker tests that need a second host: two
// namespaces joined by a veth pair, made and deleted by the test itself, so
// nothing touches the machine's own interfaces. Root only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tnvtest {

inline int sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The calling thread's network namespace is `name` until the guard goes.
// Sockets keep the namespace they were made in.
class InNetns {
public:
    explicit InNetns(const std::string &name) {
        saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
    }
    ~InNetns() {
        if (saved_ >= 0) {
            if (ok_)
                setns(saved_, CLONE_NEWNET);
            close(saved_);
        }
    }
    InNetns(const InNetns &) = delete;
    InNetns &operator=(const InNetns &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Two namespaces, "<tag><pid>b" (the broker's host, 10.<net>.0.1) and
// "<tag><pid>c" (the client's host, 10.<net>.0.2), each with loopback up and
// one end of a veth pair. Deleted, veth and all, when the object goes.
class NetPair {
public:
    NetPair(const std::string &tag, int net) {
        std::string id = tag + std::to_string(getpid());
        broker = id + "b";
        client = id + "c";
        broker_if = "vb" + id;
        client_if = "vc" + id;
        broker_ip = "10." + std::to_string(net) + ".0.1";
        client_ip = "10." + std::to_string(net) + ".0.2";
        // A run that was killed may have left namespaces of a pid now reused.
        sh("ip netns del " + broker);
        sh("ip netns del " + client);
        ok_ = sh("ip netns add " + broker) == 0 && sh("ip netns add " + client) == 0 &&
              sh("ip link add " + broker_if + " netns " + broker + " type veth peer name " + client_if + " netns " +
                 client) == 0 &&
              sh("ip -n " + broker + " addr add " + broker_ip + "/24 dev " + broker_if) == 0 &&
              sh("ip -n " + client + " addr add " + client_ip + "/24 dev " + client_if) == 0 &&
              sh("ip -n " + broker + " link set lo up") == 0 && sh("ip -n " + client + " link set lo up") == 0 &&
              sh("ip -n " + broker + " link set " + broker_if + " up") == 0 &&
              sh("ip -n " + client + " link set " + client_if + " up") == 0;
    }
    ~NetPair() {
        sh("ip netns del " + broker);
        sh("ip netns del " + client);
    }
    NetPair(const NetPair &) = delete;
    NetPair &operator=(const NetPair &) = delete;
    bool ok() const { return ok_; }
    // The client host's cable.
    bool client_link(bool up) const {
        return sh("ip -n " + client + " link set " + client_if + (up ? " up" : " down")) == 0;
    }

    std::string broker, client, broker_if, client_if, broker_ip, client_ip;

private:
    bool ok_ = false;
};

}  // namespace tnvtest
