// What more than one administration tool needs: the banner and start-up of
// a tool, the login name of the user who runs it, and one client of the
// broker's control procedure (the shutdown program and the interpreter's
// broker command both use it).
//
// Ownership: tool_banner returns a static text made once. A BrokerControl
// owns its RPC client and the reply of its last call; the reply is freed at
// the next call and when the object goes. Texts it hands out point into
// that reply and are valid until the next call.
//
// Threads: one thread (a tool's only one).
#pragma once

#include <cstdint>
#include <string>

#include "tnvnet/mapsxdr.h"
#include "tnvnet/vsa.h"

namespace tnv {

// "<title>\nVersion ... (date), release 1\nCompiled for ...\n".
const char *tool_banner(const char *title);
// Locale of messages and character types, the "tarnvale" message catalogue.
void tool_locale(void);
// The login name of the real user, "" when it has none.
std::string real_login_name(void);

class BrokerControl {
public:
    BrokerControl() = default;
    ~BrokerControl();
    BrokerControl(const BrokerControl &) = delete;
    BrokerControl &operator=(const BrokerControl &) = delete;

    // 0, or the client-creation status (for TNVRPC_clnt_sperrno).
    int32_t connect(vsaddr *addr);
    bool connected() const { return client_ != nullptr; }
    void disconnect();
    // One control call: the RPC status; the reply is valid when it is 0.
    // A failed call drops the client so that the next call makes a new one
    // (a broker that was restarted is reached again).
    int32_t call(mapsv_control_request *request);
    // Getinfo {target 0, flags 7}: the RPC status.
    int32_t getinfo();
    // A shutdown-type request: the RPC status.
    int32_t shutdown(uint32_t target, uint16_t mode, const char *requester);
    const mapsv_control_reply &reply() const { return reply_; }
    void free_reply();

private:
    TNVRPC_clnt_handle *client_ = nullptr;
    mapsv_control_reply reply_{};
    bool have_reply_ = false;
};

}  // namespace tnv
