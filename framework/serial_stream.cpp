/*
 * Runs a serial port as a ByteStream on top of libmodbus. open picks a device name, takes the port
 * lock, lets libmodbus connect and set the line up, checks the speed and makes the descriptor
 * non-blocking. Two descriptors refer to the device while it is open: lock_fd_ carries the flock,
 * and fd_, which belongs to ctx_, carries the data. An open that gives up goes through close,
 * which copes with a half-built state and can be called repeatedly.
 */
#include <fcntl.h>
#include <modbus.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "framework/byte_stream.h"
#include "framework/port_lock.h"

namespace kovrin::framework {

namespace {
struct Speed {
    int baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The match is exact: a rate missing from the table gives null, not the nearest one.
const Speed* find_speed(int baud) {
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) return &s;
    return nullptr;
}

// libmodbus opens the device, sets it up and drives RTS while sending.
class SerialStream : public ByteStream {
public:
    SerialStream(const Endpoint& where, const SerialSettings& s) : serial_(s) {
        names_.push_back(where.path);
        name_ = where.path;
    }
    ~SerialStream() override { close(); }

    bool open(int64_t /*timeout_ms*/, std::string& why) override {
        // A device known by several names (a link to it, the device itself)
        // is opened by the newest name that is there: after a replug the
        // device may be another one, while the link follows it.
        const auto there = std::find_if(names_.begin(), names_.end(), device_present);
        // names_ is never empty, since the constructor adds a name and also_named puts one in
        // after erasing, so front is valid here.
        name_ = there == names_.end() ? names_.front() : *there;
        const auto give_up = [&](std::string reason) {
            why = std::move(reason);
            close();
            return false;
        };
        const Speed* speed = find_speed(serial_.baud);
        if (!speed)
            return give_up(name_ + ": no serial line runs at " + std::to_string(serial_.baud) +
                           " baud");
        // The lock comes first: a port in use keeps its owner's settings.
        lock_fd_ = lock_port(name_, why);
        // give_up takes its reason by value, so it can be handed why itself.
        if (lock_fd_ < 0) return give_up(why);
        ctx_ = modbus_new_rtu(name_.c_str(), serial_.baud, serial_.parity, serial_.data_bits,
                              serial_.stop_bits);
        if (!ctx_)
            return give_up("bad serial settings for " + name_ + ": " + modbus_strerror(errno));
        if (modbus_connect(ctx_) != 0)
            return give_up("cannot open " + name_ + ": " + modbus_strerror(errno));
        fd_ = modbus_get_socket(ctx_);
        termios tio{};
        // libmodbus may fall back to a default rate for one it does not know and still connect, so
        // the speed is read back from the terminal.
        if (tcgetattr(fd_, &tio) != 0 || cfgetospeed(&tio) != speed->code)
            return give_up(name_ + " does not run at " + std::to_string(serial_.baud) + " baud");
        if (serial_.rs485) {
            if (modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0)
                return give_up(name_ + " has no RS-485 mode: " + modbus_strerror(errno));
            if (modbus_rtu_set_rts(ctx_,
                                   serial_.rts_up ? MODBUS_RTU_RTS_UP : MODBUS_RTU_RTS_DOWN) != 0 ||
                modbus_rtu_set_rts_delay(ctx_, serial_.rts_delay_us) != 0)
                return give_up(name_ + " cannot drive RTS: " + modbus_strerror(errno));
        }
        // Set only after modbus_connect, whose own open could otherwise fail with EBUSY. From here
        // an ordinary process that opens the device gets EBUSY, which lock_port reports as in use.
        ioctl(fd_, TIOCEXCL);
        tcflush(fd_, TCIOFLUSH);
        // Recovery is the line's: libmodbus would sleep on its own.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    void close() override {
        if (ctx_) {
            if (fd_ >= 0) {
                // The exclusive flag belongs to the terminal, not to the descriptor, so it is
                // cleared while fd_ is still open.
                ioctl(fd_, TIOCNXCL);
                modbus_close(ctx_);
            }
            modbus_free(ctx_);
        }
        ctx_ = nullptr;
        fd_ = -1;
        // Released last, so that no other process can take the lock while the port is still open
        // here.
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = -1;
    }

    int fd() const override { return fd_; }

    // libmodbus adds the CRC again (the same) and drives RTS where the port
    // asks for it.
    long write_some(const uint8_t* data, size_t size, std::string& error) override {
        // The last two bytes of the frame are its CRC and are left off: an 8-byte frame is passed
        // as 6.
        const int n = modbus_send_raw_request(ctx_, data, static_cast<int>(size - 2));
        if (n >= 0) return static_cast<long>(size);
        error = modbus_strerror(errno);
        return -1;
    }

    void drop_input() override { tcflush(fd_, TCIFLUSH); }
    const std::string& name() const override { return name_; }
    const char* kind() const override { return "serial line "; }

    void also_named(const std::string& path) override {
        // Erasing first keeps each name once: with A, B known, naming B again gives B, A. name_
        // does not change until the next open.
        names_.erase(std::remove(names_.begin(), names_.end(), path), names_.end());
        names_.insert(names_.begin(), path);
    }

private:
    SerialSettings serial_;
    std::vector<std::string> names_;  // newest first
    std::string name_;
    modbus_t* ctx_ = nullptr;
    int fd_ = -1;
    int lock_fd_ = -1;
};
}  // namespace

bool serial_speed_supported(int baud) { return find_speed(baud) != nullptr; }

std::unique_ptr<ByteStream> make_serial_stream(const Endpoint& where, const SerialSettings& s) {
    return std::make_unique<SerialStream>(where, s);
}

}  // namespace kovrin::framework
