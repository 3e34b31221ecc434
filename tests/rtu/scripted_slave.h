// A slave whose every reply the test writes, byte for byte and with its
// timing: on a pseudo-terminal, or behind a loopback TCP listener speaking
// RTU frames or Modbus TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedSlave {
public:
    enum Kind { Pty, RtuTcp, Tcp };
    struct Chunk {
        int delay_ms;  // after the request, or after the chunk before
        std::vector<uint8_t> bytes;
    };
    // The chunks that answer one request; `answer` is the right reply.
    using Spoil = std::function<std::vector<Chunk>(const std::vector<uint8_t>& answer)>;

    explicit ScriptedSlave(Kind kind);
    ~ScriptedSlave();
    ScriptedSlave(const ScriptedSlave&) = delete;
    ScriptedSlave& operator=(const ScriptedSlave&) = delete;

    const std::string& port() const { return port_; }
    // The next request is answered as `spoil` says; the later ones rightly.
    void spoil_next(Spoil spoil);
    // Every answer goes out `ms` after its request, as a meter takes its time.
    void set_turnaround(int ms) { turnaround_ms_ = ms; }
    // The next request's right answer goes out `ms` after it, while the
    // requests after it are answered as usual.
    // With `into_same_length`, it waits from then on for a read of as many
    // other registers, and goes out just before that read's answer.
    void late_next(int ms, bool into_same_length = false) {
        parking_ = into_same_length;
        late_ms_ = ms;
    }
    // Late answers written so far.
    int late_sent() const { return late_sent_; }
    // Closes the connection on the next request (TCP kinds).
    void hang_up_next() { hang_up_ = true; }
    int requests() const { return requests_; }
    int connections() const { return connections_; }
    // The value every register holds.
    static uint16_t value_of(int reg) { return static_cast<uint16_t>(reg * 7 + 301); }

private:
    void serve();
    bool serve_one(int fd);
    std::vector<uint8_t> answer(const std::vector<uint8_t>& request) const;
    bool send(int fd, const std::vector<uint8_t>& bytes);
    void join_late();

    Kind kind_;
    int fd_ = -1;  // pty master or listener
    int wake_[2] = {-1, -1};
    std::string port_;
    std::mutex mutex_;
    Spoil spoil_;
    std::atomic<bool> hang_up_{false};
    std::atomic<int> requests_{0}, connections_{0};
    std::atomic<int> turnaround_ms_{0}, late_ms_{0}, late_sent_{0};
    std::atomic<bool> parking_{false};
    struct Parked {
        std::chrono::steady_clock::time_point due;
        int first = 0, count = 0;
        std::vector<uint8_t> frame;
    } parked_;  // the serving thread's
    std::mutex write_mutex_;
    std::vector<std::thread> late_;
    std::thread thread_;
};
