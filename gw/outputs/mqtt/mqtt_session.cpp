/*
 * Drives one libmosquitto client at a time by hand, without the library's own thread. wait()
 * sleeps and notes what the socket is ready for; the next step() acts on that in traffic(), where
 * the library's callbacks set the connection flags or call the listener, and holds() then judges
 * the result. A failed attempt or connection ends in lose(), which keeps the reason, destroys the
 * client and sets next_try_, after which a later step() opens a new one. So step() and wait() have
 * to alternate, all on one thread.
 */
#include "gw/outputs/mqtt/mqtt_session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "gw/outputs/mqtt/mqtt_topics.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::steady_clock;

// Given to the library at connect and used by deadline() as well; if the two differed, pings would
// go late or the thread would wake for nothing.
constexpr int kKeepAliveS = 30;
const auto kKeepAlive = std::chrono::seconds(kKeepAliveS);
// The library's own clock of the keep-alive may run a little behind ours:
// it is looked at again no sooner than this.
const auto kKeepAliveAgain = std::chrono::seconds(1);
const auto kFirstBackoff = std::chrono::milliseconds(250);
const auto kLastBackoff = std::chrono::milliseconds(1000);
const auto kConnectWait = std::chrono::seconds(10);

// The library's state is the process's: set up once, for every session.
void init_library() {
    // Cleanup waits for the end of the process, since a session that goes away must not take the
    // library from another.
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

// The 3.1.1 refusal an MQTT 5 reason code stands for (0: none).
int connack_code(int reason) {
    static const std::map<int, int> kCodes = {
        {MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, 1},
        {MQTT_RC_CLIENTID_NOT_VALID, 2},
        {MQTT_RC_SERVER_UNAVAILABLE, 3},
        {MQTT_RC_BAD_USERNAME_OR_PASSWORD, 4},
        {MQTT_RC_NOT_AUTHORIZED, 5},
    };
    // The 3.1.1 codes 1 to 5 pass as they are. MQTT 5 failures start at 128, so the two cannot be
    // confused: MQTT_RC_NOT_AUTHORIZED, 135, becomes 5.
    if (reason > 0 && reason < 6) return reason;
    const auto it = kCodes.find(reason);
    return it == kCodes.end() ? 0 : it->second;
}

// errno lasts only until another call sets it, so this text has to be made before lose() destroys
// the client.
std::string reason(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}
}  // namespace

// Makes no connection: next_try_ starts at now, so the first step() opens one. config and listener
// are kept by reference and must outlive the session.
MqttSession::MqttSession(const MqttConfig& config, std::string password, Listener& listener,
                         uint32_t seed)
    : config_(config),
      password_(std::move(password)),
      listener_(listener),
      backoff_(Backoff::spread(kFirstBackoff, kLastBackoff, seed)),
      v311_(!config.writes) {
    init_library();
}

MqttSession::~MqttSession() { release(); }

Clock::time_point MqttSession::next_try() const {
    return mosq_ && (connected_ || connecting_) ? Clock::time_point::min() : next_try_;
}

MqttSession::Step MqttSession::step() {
    if (!mosq_ || (!connected_ && !connecting_)) {
        if (Clock::now() < next_try_) return Step::Down;
        if (!open()) return Step::Lost;
        // Taken after open() returns, so the time mosquitto_connect() needed is not part of the
        // wait for the broker's answer.
        connect_started_ = Clock::now();
        return Step::Opening;
    }
    // The callbacks run inside traffic(), so holds() has to come after it to see what they noted.
    if (!holds(traffic())) return Step::Lost;
    if (!connected_) return Step::Opening;
    if (opened_) return Step::Up;
    opened_ = true;
    // Reset only once the broker has accepted: one that takes the TCP connection but refuses the
    // client does not shorten the back-off.
    backoff_.reset();
    return Step::Opened;
}

// What mosquitto_loop() does, for what the last wait() found alone.
int MqttSession::traffic() {
    const auto now = Clock::now();
    int rc = MOSQ_ERR_SUCCESS;
    if (readable_) {
        rc = mosquitto_loop_read(mosq_, 1);
        last_in_ = now;
    }
    if (rc == MOSQ_ERR_SUCCESS && writable_) {
        rc = mosquitto_loop_write(mosq_, 1);
        last_out_ = now;
    }
    readable_ = writable_ = false;
    if (rc == MOSQ_ERR_SUCCESS && mosq_ && now >= deadline()) {
        rc = mosquitto_loop_misc(mosq_);
        // Noted even if the library sent nothing; otherwise deadline() would stay in the past and
        // wait() would return at once, over and over.
        last_misc_ = now;
    }
    return rc;
}

// The next keep-alive (a ping once nothing went either way for its time)
// or the end of the wait for the broker's answer.
MqttSession::Clock::time_point MqttSession::deadline() const {
    if (!mosq_ || (!connected_ && !connecting_)) return next_try_;
    // The quieter direction decides: with last_in_ at 100 s and last_out_ at 110 s it is due at
    // 130 s, and if that look brings no traffic, again at 131 s.
    auto due = std::max(std::min(last_in_, last_out_) + kKeepAlive, last_misc_ + kKeepAliveAgain);
    if (connecting_) due = std::min(due, connect_started_ + kConnectWait);
    return due;
}

void MqttSession::wait(int wake_fd, Clock::time_point until) {
    readable_ = writable_ = false;
    pollfd fds[2];
    nfds_t n = 0;
    const int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
    // The socket has to be slot 0, which the code after poll() reads. POLLOUT is asked for only
    // while the library has bytes queued, since an idle socket is nearly always writable and would
    // end the sleep at once.
    if (sock >= 0)
        fds[n++] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)),
                    0};
    if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
    const auto left = std::min(until, deadline()) - Clock::now();
    // Rounded up, so 0.4 ms left sleeps 1 ms instead of spinning on 0. A time already past is
    // clamped to 0 and poll() only looks.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (poll(fds, n, static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX))) <= 0 || sock < 0)
        return;
    // Errors and hang-ups count as readable, so that traffic() reads and the library reports the
    // failure.
    readable_ = fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL);
    writable_ = fds[0].revents & POLLOUT;
}

bool MqttSession::open() {
    release();
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (!mosq_) {
        lose("", "");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         v311_ ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    // 0 lifts the library's own limit on unacknowledged messages; for resends kWindow sets the
    // bound.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_connect_callback_set(mosq_, &MqttSession::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttSession::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttSession::on_publish);
    mosquitto_message_callback_set(mosq_, &MqttSession::on_message);
    mosquitto_log_callback_set(mosq_, &MqttSession::on_log);
    last_error_.clear();
    if (!config_.username.empty())
        mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str());
    const std::string status = status_topic(config_.topic_prefix);
    // The will travels in the connection request, so it must be set before mosquitto_connect(). 7
    // is the length of "offline"; it goes at QoS 1, retained.
    if (config_.publishes(MqttTopic::Status))
        mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    if (config_.tls) {
        // The library opens the CA file itself and would wait on a FIFO.
        if (const std::string why = ca_file_problem(config_); !why.empty()) {
            lose("unreachable", "TLS: " + why);
            return false;
        }
        const int rc = mosquitto_tls_set(
            mosq_, config_.ca_file.empty() ? nullptr : config_.ca_file.c_str(),
            config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            lose("unreachable", "TLS: " + reason(rc));
            return false;
        }
    }
    // Blocks until the TCP connection stands or fails. Success is not yet the broker's acceptance,
    // which on_connect() brings later.
    const int rc = mosquitto_connect(mosq_, config_.host.c_str(), config_.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose("unreachable", unreachable(rc));
        return false;
    }
    connecting_ = true;
    // Started afresh, or times from the previous connection could make the keep-alive due at once.
    last_in_ = last_out_ = last_misc_ = Clock::now();
    return true;
}

// False when the connection was refused, never answered or went away.
bool MqttSession::holds(int rc) {
    if (refused_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && !v311_) {
        // A broker of 3.1.1 alone: this session speaks that from now on.
        v311_ = true;
        lose("", "");
        // Has to follow lose(), which sets next_try_ from the back-off; this makes the 3.1.1
        // attempt due at once. v311_ is never cleared, so the switch happens at most once a
        // session.
        next_try_ = Clock::now();
        return false;
    }
    // Looked at before rc, which would not tell why the broker refused. The text is built before
    // lose(), whose release() clears refused_.
    if (refused_) {
        const int code = connack_code(refused_);
        std::string why = code ? mosquitto_connack_string(code) : mosquitto_reason_string(refused_);
        if (code == 4 || code == 5) why += " (check \"username\" and \"password_file\")";
        lose("refused", why);
        return false;
    }
    if (connecting_ && Clock::now() - connect_started_ > kConnectWait) {
        lose("unreachable", "no answer to the connection request");
        return false;
    }
    // rc can be a success with both flags false, when on_disconnect() ran in this turn. opened_
    // then decides: unreachable if Opened was never returned for this connection, else dropped.
    if (rc == MOSQ_ERR_SUCCESS && (connected_ || connecting_)) return true;
    if (!opened_)
        lose("unreachable", unreachable(rc));
    else
        lose("dropped", reason(rc));
    return false;
}

// Why no connection came about; a TLS failure says what the library said
// and the certificates the broker was checked against.
std::string MqttSession::unreachable(int rc) const {
    const std::string where = config_.host + ":" + std::to_string(config_.port) + ": ";
    // With TLS on, any error line logged since open() makes this a TLS failure, even if rc is
    // another code.
    if (!config_.tls || (rc != MOSQ_ERR_TLS && last_error_.empty())) return where + reason(rc);
    const std::string certs = config_.ca_file.empty() ? "/etc/ssl/certs" : config_.ca_file;
    std::string why = where + "TLS: " + (last_error_.empty() ? reason(rc) : last_error_);
    if (why.find(certs) == std::string::npos) why += " (CA " + certs + ")";
    return why;
}

// Every call takes one more step of the back-off.
void MqttSession::lose(std::string state, std::string detail) {
    loss_ = {std::move(state), std::move(detail)};
    release();
    next_try_ = Clock::now() + backoff_.next();
}

// Also called with no client, by open() and the destructor. Destroying the client drops what it
// had queued, and with no DISCONNECT sent before, the broker publishes the will.
void MqttSession::release() {
    connected_ = connecting_ = opened_ = false;
    refused_ = 0;
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

bool MqttSession::publish(const std::string& topic, const std::string& payload, int qos,
                          bool retain, int& mid) {
    // Written at once as far as the socket takes it; the rest when it is
    // writable.
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS)
        return false;
    // Counts as outgoing traffic for deadline(). True means only that the library took the
    // message.
    last_out_ = Clock::now();
    return true;
}

// On MQTT 5 a message keeps the retain flag its sender set (retain as
// published); on 3.1.1 only one sent from the broker's store has it.
void MqttSession::subscribe(const std::string& pattern, int qos) {
    if (v311_)
        mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos);
    else
        mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), qos,
                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
}

// Unlike step() it does not go through holds(): no Loss is kept, and a failed client stays until
// step() or close(). Time running out without traffic still gives true.
bool MqttSession::loop(Clock::time_point until) {
    if (!mosq_) return false;
    wait(-1, until);
    return traffic() == MOSQ_ERR_SUCCESS && connected_;
}

void MqttSession::close() {
    if (mosq_ && connected_) {
        // The loop call allows up to 20 ms for the DISCONNECT to go out before release() destroys
        // the client.
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 20, 1);
    }
    release();
}

// Only notes the outcome: the library is still using the client while a callback runs, so
// destroying it is left to holds().
void MqttSession::on_connect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttSession*>(self);
    if (rc == 0)
        me->connected_ = true;
    else
        me->refused_ = rc;
    me->connecting_ = false;
}

void MqttSession::on_disconnect(mosquitto*, void* self, int) {
    static_cast<MqttSession*>(self)->connected_ = false;
}

// At QoS 0 the library calls this once the message is written, at QoS 1 once the broker has
// confirmed it. The listener must not close the session from here.
void MqttSession::on_publish(mosquitto*, void* self, int mid) {
    static_cast<MqttSession*>(self)->listener_.acknowledged(mid);
}

// level is a bit mask. A later error line replaces the earlier one, and unreachable() quotes what
// is left.
void MqttSession::on_log(mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) && text) static_cast<MqttSession*>(self)->last_error_ = text;
}

// The library frees the message after the callback, so the listener must copy what it keeps.
void MqttSession::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    if (m) static_cast<MqttSession*>(self)->listener_.received(*m);
}

}  // namespace kovrin::gw
