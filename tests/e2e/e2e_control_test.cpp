// Control requests from the command line, seen on the wire: the test holds
// the far end of a pseudo-terminal and answers as the meter would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {
using Bytes = std::vector<uint8_t>;

// CRC-16 in the form Modbus RTU uses: it starts at 0xFFFF and shifts right, with the reflected
// polynomial 0xA001. Empty input gives 0xFFFF.
uint16_t crc16(const Bytes& b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The checksum goes on low byte first, the order of Modbus RTU: 0x1234 travels as 34 12.
Bytes with_crc(Bytes b) {
    const uint16_t crc = crc16(b);
    b.push_back(static_cast<uint8_t>(crc & 0xff));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// The meter's end of a line: a pseudo-terminal whose other end is the port.
class WireSlave {
public:
    WireSlave() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        // ptsname may hand out a buffer that a later call overwrites, so the name is copied into a
        // string at once.
        port_ = ptsname(master_);
        // Held open in raw mode, so that nothing is echoed before the
        // runner sets the line up.
        held_ = open(port_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(held_, &t);
        cfmakeraw(&t);
        tcsetattr(held_, TCSANOW, &t);
    }
    ~WireSlave() {
        close(held_);
        close(master_);
    }
    const std::string& port() const { return port_; }

    // The next frame (bytes until 30 ms of silence); empty when nothing
    // comes within `timeout_ms`.
    Bytes take_frame(int timeout_ms) {
        Bytes frame;
        // The first wait is the caller's and each later one is 30 ms, so a frame that arrives in
        // pieces, or is longer than the buffer, is joined until the line falls silent.
        for (int wait = timeout_ms;; wait = 30) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0) return frame;
            uint8_t buf[512];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return frame;
            frame.insert(frame.end(), buf, buf + n);
        }
    }
    // Takes the reply without its CRC. ASSERT_EQ needs a void function and leaves only this one:
    // after a failed write the caller carries on, with the test already marked as failed.
    void send(const Bytes& pdu) {
        const Bytes frame = with_crc(pdu);
        ASSERT_EQ(write(master_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

private:
    int master_ = -1;
    // Stays open for the life of the object. With nobody on the port side, Linux fails a read of
    // the master, and take_frame would return at once instead of waiting for the next child.
    int held_ = -1;
    std::string port_;
};

struct Exchange {
    // Stays -1 when the child had to be killed, which matches no exit status expected here.
    int status = -1;
    std::string out;  // standard output and error
    Bytes request;    // what reached the meter; empty: nothing
};

// Runs `control` on the wire; `answer` makes the meter's reply to a request.
template <class Answer>
Exchange control_on(WireSlave& wire, const std::string& config,
                    const std::vector<std::string>& args, Answer answer) {
    // The shell gets the program as $0 and the configuration as $1; the shift leaves only the
    // case's own arguments in "$@". The wrapper is unquoted so that an unset one vanishes and one
    // of several words splits. With exec the program replaces the shell, so the exit status and
    // the signal below are its own.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "gw=$0; cfg=$1; shift; exec $KOVRIN_EXEC_WRAPPER \"$gw\" "
                                  "control --config \"$cfg\" \"$@\" 2>&1",
                                  gw_path(), config};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv);
    p.close_input();
    Exchange ex;
    // A silent line costs at least 50 ms a round, so a child that hangs is given 20 s or more
    // before it is killed.
    for (int round = 0; round < 400; ++round) {
        const Bytes frame = wire.take_frame(50);
        // Only the first frame is kept and answered. Later ones are still read off the line, but
        // get no reply.
        if (!frame.empty() && ex.request.empty()) {
            ex.request = frame;
            wire.send(answer(frame));
        }
        while (auto line = p.read_line(10)) ex.out += *line + "\n";
        // The child may exit with output still unread, so the rest is drained, with a longer wait
        // per line, before the result is returned.
        if (auto st = p.wait(0)) {
            while (auto line = p.read_line(100)) ex.out += *line + "\n";
            ex.status = *st;
            return ex;
        }
    }
    p.signal(SIGKILL);
    return ex;
}

// A write's echo: the request's first six bytes.
Bytes echo(const Bytes& request) { return Bytes(request.begin(), request.begin() + 6); }
// A Modbus exception reply: the function code with its high bit set, then the exception code. A
// request with function 0x06 is answered 01 86 02.
Bytes exception_2(const Bytes& request) {
    return {request[0], static_cast<uint8_t>(request[1] | 0x80), 2};
}

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

TEST(EndToEnd, ControlSendsWhatTheCommandLineSaysOrNothing) {
    TempDir tmp;
    WireSlave wire;
    const std::string cfg = tmp.write("gw.json", one_meter_json(wire.port()));
    std::string values;
    // With the register in front this makes 124 values, one more than the 123 that a single Modbus
    // write of function 0x10 may carry.
    for (int i = 0; i < 124; ++i) values += ",1";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Bytes (*answer)(const Bytes&);
        int status;
        std::string request;  // hex without the CRC; empty: nothing sent
        const char* says;
    };
    // The refused numbers are picked so that a lax parser would send something: 0316 read as octal
    // is 206, and 4294967502 is 2^32 + 206, which is 206 again once cut to 32 bits. Text packs two
    // bytes to a register, the first one low: "ab" is 61 62 and becomes 0x6261. Exit status 0 is a
    // confirmed write, 3 a refusal by the meter and 2 a request that never reached the wire.
    const Case cases[] = {
        // Register 0x6261, one value 0x6463; the fifth byte is no word.
        {"210 from text",
         {"--code", "210", "--text", "abcde"},
         echo,
         0,
         "011062610001026463",
         "write confirmed"},
        {"206 in hex",
         {"--code", "0xCE", "--words", "0x10,0xFFFF"},
         echo,
         0,
         "01060010ffff",
         "write confirmed"},
        {"exception reply",
         {"--code", "206", "--words", "16,2"},
         exception_2,
         3,
         "010600100002",
         "refused by the meter (exception 2)"},
        {"octal-looking code", {"--code", "0316", "--words", "16,2"}, echo, 2, "", "--code"},
        {"code beyond int", {"--code", "4294967502", "--words", "16,3"}, echo, 2, "", "--code"},
        {"octal-looking register", {"--code", "206", "--words", "0100,5"}, echo, 2, "", "0100"},
        {"word beyond 16 bits", {"--code", "206", "--words", "16,65536"}, echo, 2, "", "65536"},
        {"negative word", {"--code", "206", "--words", "16,-1"}, echo, 2, "", "-1"},
        {"octal-looking device",
         {"--code", "206", "--words", "16,1", "--device", "01"},
         echo,
         2,
         "",
         "--device"},
        {"206 without a value", {"--code", "206", "--words", "16"}, echo, 2, "", "not sent"},
        {"210 with 124 values",
         {"--code", "210", "--words", "16" + values},
         echo,
         2,
         "",
         "not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange ex = control_on(wire, cfg, c.args, c.answer);
        EXPECT_EQ(ex.status, c.status) << ex.out;
        // The last two bytes are the CRC and are left out of the comparison. The check for an
        // empty request comes first because stepping two back from its end would leave the vector.
        EXPECT_EQ(ex.request.empty() ? "" : hex(Bytes(ex.request.begin(), ex.request.end() - 2)),
                  c.request);
        EXPECT_NE(ex.out.find(c.says), std::string::npos) << ex.out;
    }
}

TEST(EndToEnd, SignalQueriesOfAnyLengthAreAnswered) {
    TempDir tmp;
    SimProcess sim(sim_path());
    const std::string cfg = tmp.write("gw.json", one_meter_json(sim.port()));
    // The same query grown from 28 to 5038 characters by a key that the query does not need; both
    // lengths must succeed.
    const std::string padded =
        "{\"signal_id\":\"110200010010\",\"note\":\"" + std::string(5000, 'x') + "\"}";
    for (const std::string& text : {std::string("{\"signal_id\":\"110200010010\"}"), padded}) {
        SCOPED_TRACE(text.size());
        const Finished f =
            run_program({gw_path(), "control", "--config", cfg, "--code", "310", "--text", text});
        EXPECT_EQ(f.status, 0) << f.out;
    }
}
}  // namespace
