// A Mosquitto broker of the test's own on a free loopback port, and
// mosquitto_sub writing what it receives to a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gw/commands/child_process.h"

using namespace kovrin::gw;

// The broker's program; empty when it is not installed.
std::string mosquitto_program();

class Broker {
public:
    // `dir` holds its configuration, log and persistence; `extra` lines
    // are added to the configuration (passwords, ...).
    Broker(const std::string& dir, const std::string& extra = {});
    ~Broker();
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // Starts it again on the same port; false when it does not listen
    // there itself.
    bool start();
    // Stops it; its port stays reserved for it until it starts again.
    void stop();
    // Freezes it (SIGSTOP) with its connections up, or lets it go on.
    void pause(bool paused);

private:
    std::string dir_;
    int port_ = 0;
    int hold_ = -1;  // holds the port while no broker listens on it
    std::unique_ptr<ChildProcess> proc_;
};

struct Received {
    bool retained = false;
    std::string topic;
    std::string payload;
};

// mosquitto_sub on `topics`, QoS 1, its lines in a file. With a client id it
// keeps a session on the broker (what arrives while it reconnects waits).
// A line is `format` (mosquitto_sub's -F); received() takes its first two
// fields as the retain flag and the topic, the rest as the payload.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::string& file,
               const std::vector<std::string>& topics, const std::string& client_id = {},
               const std::string& format = "%r %t %p");
    ~Subscriber();
    // Everything received so far.
    std::vector<Received> received() const;

private:
    std::string file_;
    std::unique_ptr<ChildProcess> proc_;
};
