// What the HTTP listener counts: connections, requests and every
// connection it closed of its own accord, by reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kovrin::gw {

enum class CloseReason {
    HeadTimeout,   // the request's head or body took too long
    IdleTimeout,   // kept alive without a next request
    TotalLimit,    // made room for a newer connection (all addresses)
    AddressLimit,  // made room for a newer connection of its address
    HeadTooLarge,
    BodyTooLarge,
    BadRequest,    // a malformed or ambiguous head, or a body in chunks
    NoDescriptor,  // the process ran out of file descriptors
    StreamBehind,  // an event stream's client took too little of it
    kCount
};
constexpr size_t kCloseReasons = static_cast<size_t>(CloseReason::kCount);

// The reason as a metric label: "head_timeout", ...
const char* close_reason_name(CloseReason reason);

struct ListenerStats {
    uint64_t accepted = 0;
    uint64_t requests = 0;  // handed to the routes
    uint64_t open = 0;      // connections now
    uint64_t streams = 0;   // of them, streaming an answer
    std::array<uint64_t, kCloseReasons> closed{};
};

}  // namespace kovrin::gw
