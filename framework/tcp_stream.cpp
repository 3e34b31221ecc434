/*
 * Carries a ByteStream over a TCP connection made by libmodbus. The library resolves, connects and
 * closes, while writes go straight to the non-blocking socket. A failed open cleans up through
 * close, which can be called at any stage and more than once.
 */
#include <fcntl.h>
#include <modbus.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/byte_stream.h"

namespace kovrin::framework {

namespace {
// libmodbus resolves the address and connects.
class TcpStream : public ByteStream {
public:
    explicit TcpStream(const Endpoint& where) : where_(where) {}
    ~TcpStream() override { close(); }

    bool open(int64_t timeout_ms, std::string& why) override {
        const auto give_up = [&](std::string reason) {
            why = std::move(reason);
            close();
            return false;
        };
        ctx_ = modbus_new_tcp_pi(where_.host.c_str(), std::to_string(where_.tcp_port).c_str());
        if (!ctx_) return give_up("bad address " + where_.text + ": " + modbus_strerror(errno));
        // The lower bound matters because libmodbus rejects a zero time-out. The response time-out
        // also bounds its connect: 2500 ms is passed as 2 s and 500000 us.
        const int64_t ms = std::clamp<int64_t>(timeout_ms, 1, 60000);
        modbus_set_response_timeout(ctx_, static_cast<uint32_t>(ms / 1000),
                                    static_cast<uint32_t>(ms % 1000 * 1000));
        if (modbus_connect(ctx_) != 0)
            return give_up("cannot connect to " + where_.text + ": " + modbus_strerror(errno));
        fd_ = modbus_get_socket(ctx_);
        // Recovery is the line's: libmodbus would reconnect on its own.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    void close() override {
        if (ctx_) {
            // Without a successful connect fd_ is -1 and only the context has to be freed.
            if (fd_ >= 0) modbus_close(ctx_);
            modbus_free(ctx_);
        }
        ctx_ = nullptr;
        fd_ = -1;
    }

    int fd() const override { return fd_; }

    long write_some(const uint8_t* data, size_t size, std::string& error) override {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process.
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n > 0) return static_cast<long>(n);
        // A full send buffer or an interrupted call is no failure: the 0 below says that nothing
        // was sent yet.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
        return 0;
    }

    const std::string& name() const override { return where_.text; }
    const char* kind() const override { return "connection to "; }

private:
    Endpoint where_;
    modbus_t* ctx_ = nullptr;
    int fd_ = -1;
};
}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(const Endpoint& where) {
    return std::make_unique<TcpStream>(where);
}

}  // namespace kovrin::framework
