// The line the meters sit on: the master side of a pseudo-terminal, a real
// tty, or a TCP connection carrying RTU frames. Requests are taken off it
// whole, for whichever slave; replies go out as built, at once or paced at
// the line's baud rate.
#pragma once

#include <memory>
#include <string>

#include "sim/frame.h"

namespace kovrin::sim {

struct LineSettings {
    std::string port;  // empty: a new pseudo-terminal
    int baud = 9600;
    char parity = 'N';
    // A pseudo-terminal's master at another speed or parity is not
    // understood (what the terminal shows of it: the speed and odd parity).
    bool strict = false;
};

class Line {
public:
    // nullptr with a reason when the line cannot be opened.
    static std::unique_ptr<Line> open(const LineSettings& settings, std::string& why);
    // RTU frames over the connected stream socket `fd`, which the line owns.
    static std::unique_ptr<Line> over_socket(int fd, const LineSettings& settings);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    enum Status { Got, Nothing, Broken };
    // Takes one request off the line, for any slave; Nothing for a torn or
    // damaged frame.
    Status receive(Frame& frame);
    void send(const Frame& frame, bool paced);
    // Wire time of `bytes` characters, in microseconds.
    long wire_us(size_t bytes) const;
    // The 3.5-character silence that ends a frame, in microseconds.
    long silence_us() const;

private:
    Line(int fd, std::string path, const LineSettings& settings, bool tty);
    void discard_input();
    // What the far end of a pseudo-terminal was set to agrees with the line.
    bool master_agrees() const;

    int fd_;
    bool tty_;
    std::string path_;
    LineSettings settings_;
};

}  // namespace kovrin::sim
