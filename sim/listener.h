// The TCP socket the meter listens on for its masters.
#pragma once

#include <string>

namespace kovrin::sim {

// Binds and listens on "HOST:PORT" ("[::1]:PORT" for IPv6; port 0 picks a
// free one). Only loopback addresses unless `remote` is set. Returns the
// socket, with the bound address in `bound` ("127.0.0.1:40123"), or -1 with
// a reason.
int listen_on(const std::string& address, bool remote, std::string& bound, std::string& why);

// A connection waiting on `listener`, or -1.
int accept_one(int listener);

}  // namespace kovrin::sim
