#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace {
std::string find_program(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (access(p.c_str(), X_OK) == 0) return p;
    return {};
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const sockaddr_in a = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A socket bound to the loopback port (0: any free one), not listening: while
// it is open no other program is given the port. -1 when it is taken.
int hold_port(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past TIME_WAIT
    const sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

constexpr const char* kProbe = "kovrin-test/probe";

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

std::string mosquitto_program() {
    return find_program({"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"});
}

// The port stays held from the start and whenever the broker is stopped:
// tests run side by side, and a port let go during an outage would be given
// to another test's listener, whose broker this test's runner would reach.
Broker::Broker(const std::string& dir, const std::string& extra) : dir_(dir), hold_(hold_port(0)) {
    if (hold_ < 0) throw std::runtime_error("no loopback socket");
    port_ = port_of(hold_);
    std::ofstream conf(dir_ + "/broker.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "persistence true\npersistence_location " << dir_ << "/\n"
         << "log_dest file " << dir_
         << "/broker.log\n"
         // Started as root it would become the user "mosquitto", who may not
         // read the test's folder.
         << (geteuid() == 0 ? "user root\n" : "")
         << (extra.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "")
         << extra;
    conf.close();
    if (!start()) throw std::runtime_error("the broker does not listen");
}

Broker::~Broker() {
    stop();
    if (hold_ >= 0) close(hold_);
}

// Listening once the port accepts while the broker still runs: one that
// cannot bind exits, and what accepts then is not ours.
bool Broker::start() {
    if (proc_) return false;
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    // What it says before its log is open goes to the log too.
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -c \"$1\" 2>>\"$1.err\"",
                                 mosquitto_program(), dir_ + "/broker.conf"});
    for (int i = 0; i < 250; ++i) {
        if (proc_->wait(0)) break;
        if (accepts(port_)) return !proc_->wait(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void Broker::pause(bool paused) {
    if (proc_) proc_->signal(paused ? SIGSTOP : SIGCONT);
}

void Broker::stop() {
    if (proc_) {
        proc_->signal(SIGTERM);
        proc_->signal(SIGCONT);  // a paused one takes the SIGTERM
        proc_->wait(5000);
        proc_.reset();
    }
    for (int i = 0; hold_ < 0 && i < 250; ++i) {
        hold_ = hold_port(port_);
        if (hold_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Subscriber::Subscriber(const Broker& broker, const std::string& file,
                       const std::vector<std::string>& topics, const std::string& client_id,
                       const std::string& format)
    : file_(file) {
    std::string cmd = "exec mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                      " -q 1 -F " + quoted(format);
    if (!client_id.empty()) cmd += " -c -i " + quoted(client_id);
    for (const auto& t : topics) cmd += " -t " + quoted(t);
    cmd += std::string(" -t ") + kProbe + " > " + quoted(file) + " 2>&1";
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd});
    // Subscribed once a probe comes back.
    const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                            " -t " + kProbe + " -m ready";
    for (int i = 0; i < 100; ++i) {
        ChildProcess probe({"/bin/sh", "-c", "exec " + pub});
        probe.wait(5000);
        std::ifstream in(file_);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (text.find(kProbe) != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("mosquitto_sub did not subscribe");
}

Subscriber::~Subscriber() {
    proc_->signal(SIGTERM);
    proc_->wait(2000);
}

std::vector<Received> Subscriber::received() const {
    std::vector<Received> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        const auto a = line.find(' ');
        if (a == std::string::npos) continue;
        const auto b = line.find(' ', a + 1);
        Received r;
        if (line.compare(a + 1, std::string(kProbe).size(), kProbe) == 0) continue;
        r.retained = line.substr(0, a) == "1";
        r.topic = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) r.payload = line.substr(b + 1);
        out.push_back(std::move(r));
    }
    return out;
}
