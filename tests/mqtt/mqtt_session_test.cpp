// The uplink's session against a broker that speaks MQTT 3.1.1 alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw/outputs/mqtt/mqtt_output.h"

using namespace kovrin::gw;

namespace {
// Refuses an MQTT 5 CONNECT as a broker of 3.1.1 does (a 3.1.1 CONNACK,
// "unacceptable protocol version", then it closes) and takes a 3.1.1 one.
class Mqtt311Broker {
public:
    // Binds to port 0 on the loopback address, so the system picks a free port, and getsockname
    // reads it back for port(). The thread starts last, when the listener it accepts on is ready.
    Mqtt311Broker() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Mqtt311Broker() {
        // Shutting the listener down makes the blocked accept fail, which ends serve(). Only after
        // the join are the descriptors closed, so the thread never uses a closed one and kept_ can
        // be read without the lock.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        for (int fd : kept_) close(fd);
    }
    int port() const { return port_; }
    // Ends the connections it took (it acknowledges nothing, so that the
    // uplink ends at once).
    void drop_clients() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shut down but not closed: the descriptors stay in kept_ and the destructor closes each
        // of them once.
        for (int fd : kept_) shutdown(fd, SHUT_RDWR);
    }
    // The protocol levels of the CONNECTs so far (4: 3.1.1, 5: MQTT 5).
    std::vector<int> levels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return levels_;
    }

private:
    void serve() {
        for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
            const int level = connect_level(fd);
            // A CONNACK: its type, two bytes to follow, no session present, and the return code, 0
            // for accepted or 1 for the wrong protocol version. An unreadable CONNECT has level -1
            // and is refused like level 5.
            const unsigned char ack[] = {0x20, 0x02, 0x00,
                                         static_cast<unsigned char>(level == 4 ? 0 : 1)};
            // Noted before the answer goes out, so a client that has its CONNACK is already in
            // levels(). The call takes the mutex itself and so must stay ahead of the lock below,
            // which is not recursive.
            level_seen(level);
            if (write(fd, ack, sizeof ack) != sizeof ack) level_seen(-1);
            std::lock_guard<std::mutex> lock(mutex_);
            if (level == 4)
                kept_.push_back(fd);
            else
                close(fd);
        }
    }
    void level_seen(int level) {
        std::lock_guard<std::mutex> lock(mutex_);
        levels_.push_back(level);
    }
    // CONNECT: type, remaining length, "\0\4MQTT", the protocol level.
    static int connect_level(int fd) {
        unsigned char b = 0;
        if (read(fd, &b, 1) != 1 || b != 0x10) return -1;
        size_t length = 0;
        for (int shift = 0; read(fd, &b, 1) == 1; shift += 7) {
            // The remaining length comes in groups of 7 bits, lowest first, and a set top bit says
            // another byte follows: 0x90 0x01 is 16 + (1 << 7) = 144.
            length |= static_cast<size_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        std::vector<unsigned char> body(length);
        for (size_t got = 0; got < length;) {
            const ssize_t n = read(fd, body.data() + got, length - got);
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        // Two length bytes and the four letters of the name fill places 0 to 5, so the level is at
        // 6. The whole body is read first, leaving nothing of the CONNECT in the socket.
        return length > 6 ? body[6] : -1;
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> kept_;
    std::vector<int> levels_;
};

// Keeps the detail of the newest "connected" event; it stays empty until there is one, which is
// what the test's loop waits for.
class ConnectedDetail : public Output {
public:
    void write(const std::vector<Event>& batch) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : batch) {
            const auto* u = e.as<UplinkBody>();
            if (u && u->state == "connected") detail_ = u->detail;
        }
    }
    std::string detail() {
        std::lock_guard<std::mutex> lock(mutex_);
        return detail_;
    }

private:
    std::mutex mutex_;
    std::string detail_;
};

TEST(MqttSession, ABrokerOfMqtt311AloneIsSpokenTo311AndSaysSo) {
    Mqtt311Broker broker;
    Json::Value section;
    section["url"] = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    section["discovery"] = false;
    section["writes"] = true;  // the uplink asks for MQTT 5 only then
    EventBus bus;
    ConnectedDetail events;
    MqttOutput uplink(parse_mqtt_config(section, "gw"), DiscoverySite{"gw", "", 1000}, "",
                      {{1, "", "", {}}}, "", bus, {});
    bus.add(uplink, uplink.options());
    bus.add(events, OutputOptions("events").taking({EventKind::Uplink}));
    // The uplink's events reach the bus with the next event it takes.
    for (int i = 0; i < 200 && events.detail().empty(); ++i) {
        bus.publish(Event(1, CountersBody{}));
        bus.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(events.detail(), "127.0.0.1:" + std::to_string(broker.port()) + " (MQTT 3.1.1)");
    const std::vector<int> levels = broker.levels();
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[0], 5);
    EXPECT_EQ(levels[1], 4);
    broker.drop_clients();
    bus.finish();
}
}  // namespace
