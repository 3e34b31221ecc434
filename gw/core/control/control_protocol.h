// The control socket's protocol: one JSON object per line each way, one
// reply per request. Requests:
//   {"op":"control","device":1,"code":801,"body":"<hex>","poll":true,"config":FILE}
//   {"op":"read","device":1,"register":4096,"count":13,"config":FILE}
//   {"op":"status","config":FILE}       the service's meters, lines, uplinks
//   {"op":"subscribe","config":FILE}    the events as JSON lines (those of
//                                       run --json) until the client leaves
// "config" (optional) is the asker's configuration file, as realpath gives
// it: a runner of another file refuses. Replies:
//   {"ok":false,"error":"..."}                           refused, not sent
//   {"ok":true,"result":0,"out":"<hex>","outcome":-1,"sent":false,"failure":""}
//   {"ok":true,"no_cycle":"..."}                         --poll: no fresh cycle
//   {"ok":true,"words":[...]} or {"ok":true,"failure":"..."}   a read
//   {"ok":true,"interval_ms":N,"meters":[...],"lines":[...],"uplinks":[...]}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/line/meter.h"

namespace kovrin::gw {

// The longest request line; a longer one is refused and its connection
// closed.
constexpr size_t kMaxControlLine = 64 * 1024;
// Registers one read may take (function 3).
constexpr int kMaxReadCount = 125;

struct ControlRequest {
    enum Op { Control, Read, Status, Subscribe };
    Op op = Control;
    int device = 0;
    std::string config;  // empty: not checked
    int code = 0;
    std::vector<unsigned char> body;
    bool poll = false;
    int first = 0;  // a read's first register and count
    int count = 0;
};

struct ControlAnswer {
    bool ok = false;
    std::string error;  // why the request was refused
    ControlReply reply;
    std::string no_cycle;  // --poll: why the meter has no fresh cycle
    std::vector<uint16_t> words;
};

// A request carried out on a meter's line (control, read).
bool meter_request(const ControlRequest& r);
std::string request_line(const ControlRequest& r);
// False with the reason in `why`.
bool parse_request(const std::string& line, ControlRequest& r, std::string& why);
// Of a control request or a read (`read`): the members it is answered with.
std::string answer_line(const ControlAnswer& a, bool read);
bool parse_answer(const std::string& line, ControlAnswer& a, std::string& why);

// "not sent: ..." when `body` does not fit the write `code`; empty otherwise.
std::string write_body_fault(int code, const std::vector<unsigned char>& body);

// How long a request to a meter may wait for its turn on the line and its
// exchange: a polling interval, and for every meter of its line its tries
// at ten response time-outs each, and two seconds.
std::chrono::milliseconds request_deadline(const GwConfig& config, int device_id);

}  // namespace kovrin::gw
