// The HTTP listener under clients that are slow, idle or too many: a normal
// client is still answered, and a client over a limit is closed and
// counted in /metrics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/outputs/http/http_front.h"
#include "gw/outputs/http/http_output.h"

using namespace kovrin::gw;

namespace {
// An upper bound, not a delay: reads return as soon as their condition holds, so a larger value
// slows down failing runs only.
constexpr int kPatienceMs = 20000;  // generous: the machine may be loaded

// Enough descriptors for a thousand clients and their server side.
void raise_descriptor_limit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    // A process may raise its soft limit as far as the hard one without privileges, so the hard
    // limit remains the ceiling.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// A raw client from `source` (an address of the loopback network).
class Raw {
public:
    // Binds to `source` first, so the server sees that peer address, then reuses the same struct
    // for the destination. A failed connect is not reported here; callers that care ask
    // connected().
    Raw(int port, const char* source = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source, &a.sin_addr);
        // The port is still zero at this point, so the kernel picks a free local one.
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // MSG_NOSIGNAL turns a send to a closed connection into a failed expectation; without it
    // SIGPIPE could end the whole test process.
    void send_text(const std::string& text) {
        EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Reads until the server closes the connection; false when it has not
    // within `ms`. `got` holds what it sent.
    bool closed_by_server(int ms, std::string& got) { return read(ms, got, nullptr); }
    // Reads until what came holds `text`; false when it does not within `ms`.
    bool received(const std::string& text, int ms, std::string& got) {
        // read() also returns true when the connection ends, so the text has to be looked for
        // again.
        return read(ms, got, &text) && got.find(text) != std::string::npos;
    }

private:
    // Returns true on `enough` or on the end of the connection, false once the time is up. With a
    // null `enough` only the end counts. Bytes are appended to `got` and the whole of it is
    // searched, so a text split over two recv calls is still found.
    bool read(int ms, std::string& got, const std::string* enough) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (enough && got.find(*enough) != std::string::npos) return true;
            pollfd p{fd_, POLLIN, 0};
            // Short slices bring the loop back to the deadline check at least about every 100 ms
            // while the server is silent.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // An orderly close (0) and a reset (-1) both count as closed by the server.
            if (n <= 0) return true;
            got.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    int fd_ = -1;
    bool connected_ = false;
};

// Slow clients: a header line from each every second, as long as the test
// needs them (at most two minutes).
class Trickle {
public:
    explicit Trickle(const std::vector<std::unique_ptr<Raw>>& clients) {
        for (const auto& c : clients) fds_.push_back(c->fd());
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            for (int i = 0; i < 120 && !done_; ++i) {
                // MSG_DONTWAIT keeps one full socket buffer from holding up the other clients. The
                // result is ignored because the server may already have closed some of them.
                for (int fd : fds_) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
                // Releases the mutex while waiting, which lets the destructor set done_ and cut
                // the second short.
                stop_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
            }
        });
    }
    ~Trickle() {
        {
            // Set under the mutex, so the change cannot fall between the thread's check of done_
            // and its wait, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        stop_.notify_all();
        thread_.join();
    }

private:
    std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool done_ = false;
    std::thread thread_;
};

// The HTTP output alone: one configured meter, no history.
class Listener {
public:
    explicit Listener(const HttpLimits& limits, const std::string& token = {})
        : plugin_(KOVRIN_PLUGIN_PATH) {
        MeterConfig meter;
        meter.device_id = 1;
        meter.port = "/dev/ttyS9";
        HttpSettings settings;
        settings.port = 0;
        settings.token = token;
        settings.limits = limits;
        http_ =
            std::make_unique<HttpOutput>(settings, std::vector<MeterConfig>{meter}, "", plugin_);
        http_->start();
    }
    ~Listener() { http_->finish(); }
    int port() const { return http_->port(); }
    httplib::Result get(const std::string& path, const std::string& token = {}) const {
        httplib::Client client("127.0.0.1", port());
        client.set_connection_timeout(std::chrono::milliseconds(kPatienceMs));
        client.set_read_timeout(std::chrono::milliseconds(kPatienceMs));
        if (!token.empty()) client.set_bearer_token_auth(token);
        return client.Get(path);
    }
    // A sample of /metrics; -1 when it is not there.
    double metric(const std::string& series) const {
        const auto res = get("/metrics");
        if (!res) return -1;
        const size_t at = res->body.find("\n" + series + " ");
        if (at == std::string::npos) return -1;
        return std::stod(res->body.substr(at + series.size() + 2));
    }
    double closed(const char* reason) const {
        return metric(std::string("kovrin_http_closed_total{reason=\"") + reason + "\"}");
    }
    void publish(const Event& e) { http_->on_event(e); }

private:
    Plugin plugin_;
    std::unique_ptr<HttpOutput> http_;
};

// Without the closing blank line the head stays unfinished, however many header lines Trickle
// adds; kRequest has that line.
const char kPartialHead[] = "GET /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const char kRequest[] = "GET /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(HttpLimits, SlowAndIdleClientsLeaveNormalRequestsAnswered) {
    // Must come before the sockets are opened: 64 slow and 1000 idle clients make 1064
    // descriptors, and the server's ends live in the same process.
    raise_descriptor_limit();
    const Listener site(HttpLimits{});
    std::vector<std::unique_ptr<Raw>> attackers;
    for (int i = 0; i < 64; ++i) {
        attackers.push_back(std::make_unique<Raw>(site.port()));
        attackers.back()->send_text(kPartialHead);
    }
    // Takes only the 64 clients present now; the 1000 added below stay silent.
    const Trickle trickle(attackers);
    for (int i = 0; i < 1000; ++i) attackers.push_back(std::make_unique<Raw>(site.port()));
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        const char* path = i % 3 == 0 ? "/" : i % 3 == 1 ? "/api/meters" : "/metrics";
        const auto res = site.get(path);
        // A failed request yields an empty result, which adds 0 and is not dereferenced.
        answered += res && res->status == 200;
    }
    EXPECT_EQ(answered, 100);
    // All came from one address: the oldest of them made room.
    EXPECT_GE(site.closed("address_limit"), 1064 - HttpLimits{}.max_per_address);
    EXPECT_LE(site.metric("kovrin_http_connections_open"), HttpLimits{}.max_per_address + 1);
    // Tied to the default head timeout, reported in seconds though the setting is in milliseconds;
    // a new default means a new number here.
    EXPECT_EQ(site.metric("kovrin_http_limit{limit=\"head_timeout_seconds\"}"), 10);
}

TEST(HttpLimits, SlowClientsDoNotKeepAuthorisedRequestsOut) {
    const std::string token = "0123456789abcdef0123";
    const Listener site(HttpLimits{}, token);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Raw>(site.port()));
        slow.back()->send_text(kPartialHead);
    }
    const Trickle trickle(slow);
    for (int i = 0; i < 4; ++i) {
        const auto res = site.get("/api/meters", token);
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
    }
    // The same path without the token, which shows that the answers above depended on it.
    const auto refused = site.get("/api/meters");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

// One row of the table: `limits` adjusts a default HttpLimits, then `clients` connect in the order
// listed. Only the first is watched, so it must be the one expected to be closed.
struct LimitCase {
    const char* name;
    std::function<void(HttpLimits&)> limits;
    std::vector<std::pair<const char*, std::string>> clients;  // source address, bytes sent
    const char* reason;       // the reason counted for the first client
    const char* status_line;  // what it is told before it is closed ("" nothing)
};

// Has no blank line, so the refusal must come from size alone. The head is 9046 bytes long; a
// default limit above that would break the case. It must stay defined before kLimitCases, which
// copies it during initialization.
const std::string kLongHead =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(9000, 'p') + "\r\n";

const LimitCase kLimitCases[] = {
    {"a head sent too slowly",
     [](HttpLimits& l) { l.head_timeout_ms = 300; },
     {{"127.0.0.1", kPartialHead}},
     "head_timeout",
     "HTTP/1.1 408"},
    {"a connection that never sends",
     [](HttpLimits& l) { l.head_timeout_ms = 300; },
     {{"127.0.0.1", ""}},
     "head_timeout",
     ""},
    {"kept alive without a next request",
     [](HttpLimits& l) { l.idle_timeout_ms = 300; },
     {{"127.0.0.1", kRequest}},
     "idle_timeout",
     "HTTP/1.1 200"},
    {"one connection more than its address may hold",
     [](HttpLimits& l) { l.max_per_address = 2; },
     {{"127.0.0.2", ""}, {"127.0.0.2", ""}, {"127.0.0.2", ""}},
     "address_limit",
     ""},
    {"one connection more than the listener holds",
     [](HttpLimits& l) { l.max_connections = 3; },
     {{"127.0.0.2", ""}, {"127.0.0.3", ""}, {"127.0.0.4", ""}, {"127.0.0.5", ""}},
     "total_limit",
     ""},
    {"a head larger than allowed",
     [](HttpLimits&) {},
     {{"127.0.0.1", kLongHead}},
     "head_too_large",
     "HTTP/1.1 431"},
    {"a body larger than allowed",
     [](HttpLimits&) {},
     {{"127.0.0.1", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n"}},
     "body_too_large",
     "HTTP/1.1 413"},
    {"a body in chunks",
     [](HttpLimits&) {},
     {{"127.0.0.1", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"}},
     "bad_request",
     "HTTP/1.1 400"},
};

TEST(HttpLimits, AClientOverALimitIsClosedAndCounted) {
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(c.name);
        HttpLimits limits;
        c.limits(limits);
        // A new listener for each case, so counts from one case do not reach the bounds of the
        // next.
        const Listener site(limits);
        std::vector<std::unique_ptr<Raw>> clients;
        for (const auto& [source, bytes] : c.clients) {
            clients.push_back(std::make_unique<Raw>(site.port(), source));
            ASSERT_TRUE(clients.back()->connected());
            if (!bytes.empty()) clients.back()->send_text(bytes);
        }
        std::string got;
        EXPECT_TRUE(clients.front()->closed_by_server(kPatienceMs, got));
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got.substr(0, 80);
        // (The listener's own requests for /metrics may make room once more.)
        EXPECT_GE(site.closed(c.reason), 1);
        // With four clients, for example, the count may lie between 1 and 4.
        EXPECT_LE(site.closed(c.reason), static_cast<double>(c.clients.size()));
        // The listener still answers.
        const auto res = site.get("/api/meters");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
}
}  // namespace

namespace {
TEST(HttpLimits, WithEveryConnectionBeingAnsweredANewOneIsToldSoAndClosed) {
    HttpLimits limits;
    limits.max_connections = 2;
    const Listener site(limits);
    // Event streams: answered for as long as they stay open.
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<Raw>(site.port()));
        streams.back()->send_text("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Both streams must be seen delivering events before the third client connects. A connection
    // that is merely open can be closed to make room, as in the total_limit case, and then no 503
    // would be due.
    for (auto& s : streams) {
        std::string got;
        ASSERT_TRUE(s->received("event: meters", kPatienceMs, got)) << got.substr(0, 80);
        ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 80);
    }
    // The third connection against a limit of 2. It sends nothing, so the 503 answers the
    // connection itself, not a request.
    Raw late(site.port());
    std::string got;
    EXPECT_TRUE(late.closed_by_server(kPatienceMs, got));
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
}
}  // namespace

namespace {
struct HeadCase {
    const char* name;
    std::string bytes;
    const char* status_line;
};

std::string head_with(const std::string& fields) {
    return "GET /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// Heads that two parsers could read two ways are refused; a head whose
// lines end in a bare LF is taken, as RFC 9112 lets a recipient do.
const HeadCase kHostileHeads[] = {
    {"two Content-Length that differ",
     head_with("Content-Length: 1\r\nContent-Length: 2\r\n") + "ab", "HTTP/1.1 400"},
    {"one Content-Length twice", head_with("Content-Length: 1\r\nContent-Length: 1\r\n") + "a",
     "HTTP/1.1 400"},
    {"Content-Length twice in two cases", head_with("content-length: 0\r\nContent-Length: 0\r\n"),
     "HTTP/1.1 400"},
    {"Content-Length as a list", head_with("Content-Length: 1, 1\r\n") + "a", "HTTP/1.1 400"},
    {"a signed Content-Length", head_with("Content-Length: +1\r\n") + "a", "HTTP/1.1 400"},
    {"Content-Length beside Transfer-Encoding",
     head_with("Content-Length: 1\r\nTransfer-Encoding: chunked\r\n") + "a", "HTTP/1.1 400"},
    {"white space before a colon", head_with("Content-Length : 1\r\n") + "a", "HTTP/1.1 400"},
    {"a folded field line", head_with("X-A: 1\r\n continued\r\n"), "HTTP/1.1 400"},
    {"a bare CR inside a field", head_with("X-A: 1\rContent-Length: 1\r\n") + "a", "HTTP/1.1 400"},
    {"a NUL inside a field", head_with(std::string("X-A: 1\0 2\r\n", 10)), "HTTP/1.1 400"},
    {"two Host fields", head_with("Host: 127.0.0.1\r\n"), "HTTP/1.1 400"},
    {"HTTP/1.1 without Host", "GET /api/meters HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
    {"a version beyond 1.x", "GET /api/meters HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
    {"two spaces in the request line", "GET  /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "HTTP/1.1 400"},
    {"a target that is not a path",
     "GET http://127.0.0.1/api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
    {"a head of bare LF", "GET /api/meters HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 200"},
    {"a head of LF and CRLF", "GET /api/meters HTTP/1.1\r\nHost: 127.0.0.1\n\r\n", "HTTP/1.1 200"},
    {"a method in lower case", "get /api/meters HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "HTTP/1.1 405"},
};

TEST(HttpLimits, HostileHeadsAreAnsweredAtOnce) {
    HttpLimits limits;
    limits.head_timeout_ms = 60000;  // an answer never waits for it
    const Listener site(limits);
    for (const HeadCase& c : kHostileHeads) {
        SCOPED_TRACE(c.name);
        Raw client(site.port());
        ASSERT_TRUE(client.connected());
        client.send_text(c.bytes);
        std::string got;
        client.received("\r\n", kPatienceMs, got);
        EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got.substr(0, 80);
    }
}

const char kEvents[] = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A values event as a meter's cycle makes it (about 1 KB on the stream).
Event values_event() {
    ReportNumbers numbers;
    numbers.numbers.assign(44, 230.125);
    numbers.updated = "2027-01-04T12:00:00";
    return Event(1, ValuesBody{numbers, {}});
}

// Event streams whose clients never read fall a whole queue behind and are
// closed, counted, and their slots go to a browser that reads.
TEST(HttpLimits, EventStreamsThatNeverReadGiveTheirSlotsUp) {
    Listener site(HttpLimits{});
    std::vector<std::unique_ptr<Raw>> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(std::make_unique<Raw>(site.port()));
        stuck.back()->send_text(kEvents);
        std::string got;
        ASSERT_TRUE(stuck.back()->received("event: meters", kPatienceMs, got));
    }
    // About 1.5 MB for each at most: far less than the kernel's buffers
    // take in when they grow unbounded.
    for (int i = 0; i < 150 && site.closed("stream_behind") < 4; ++i) {
        for (int j = 0; j < 10; ++j) site.publish(values_event());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < kPatienceMs / 100 && site.closed("stream_behind") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(site.closed("stream_behind"), 4);
    Raw reader(site.port());
    reader.send_text(kEvents);
    std::string got;
    EXPECT_TRUE(reader.received("event: meters", kPatienceMs, got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 80);
}
}  // namespace

namespace {
// HTTP/1.0 has no chunked bodies: its event stream runs until the close.
TEST(HttpLimits, AnEventStreamToHttp10IsNotChunked) {
    const Listener site(HttpLimits{});
    Raw client(site.port());
    client.send_text("GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    ASSERT_TRUE(client.received("event: meters", kPatienceMs, got)) << got.substr(0, 200);
    const std::string head = got.substr(0, got.find("\r\n\r\n"));
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(got.compare(head.size() + 4, 11, "retry: 2000"), 0) << got.substr(0, 200);
}
}  // namespace

namespace {
// Clients that ask for a large answer and do not read it hold no worker:
// the other requests are answered, and each of them still gets its answer
// whole (and then the request it sent after it) once it reads.
TEST(HttpLimits, ClientsThatDoNotReadTheirAnswersHoldNoWorker) {
    const std::string large(8 << 20, 'x');  // more than loopback's socket buffers take
    HttpLimits limits;
    limits.write_timeout_ms = 60000;  // they are not closed while the test runs
    HttpFront front(
        [&](const HttpRequest& r) {
            HttpReply reply;
            reply.type = "application/octet-stream";
            reply.body = r.path == "/large" ? large : "small";
            return reply;
        },
        limits, 2);
    const int port = front.start("127.0.0.1", 0);
    std::vector<std::unique_ptr<Raw>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<Raw>(port));
        stalled.back()->send_text(
            "GET /large HTTP/1.1\r\nHost: a\r\n\r\n"
            "GET /small HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Raw normal(port);
    normal.send_text("GET /small HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got;
    EXPECT_TRUE(normal.received("\r\n\r\nsmall", kPatienceMs, got)) << got.substr(0, 80);
    got.clear();
    EXPECT_TRUE(stalled.front()->received("\r\n\r\nsmall", kPatienceMs, got));
    const size_t head = got.find("\r\n\r\n") + 4;
    EXPECT_EQ(got.compare(head, large.size() + 12, large + "HTTP/1.1 200"), 0);
    front.stop();
}
}  // namespace
