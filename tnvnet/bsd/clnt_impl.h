// Internal to the RPC runtime: time helpers of the client and server waits.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace tnv {

inline int64_t tnvrpc_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t tnvrpc_tv_ms(const timeval &tv)
{
    if (tv.tv_sec < 0 || tv.tv_usec < 0)
        return 0;
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// A poll time-out for the time left until a deadline (never negative,
// clamped to what poll takes).
inline int tnvrpc_poll_ms(int64_t deadline, int64_t now)
{
    int64_t left = deadline - now;
    if (left <= 0)
        return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Start value of a client's transaction ids.
inline uint32_t tnvrpc_initial_xid(uint32_t pid)
{
    timeval now;
    gettimeofday(&now, nullptr);
    return pid ^ static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec);
}

} // namespace tnv
