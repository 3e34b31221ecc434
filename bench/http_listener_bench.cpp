// Normal requests to the HTTP output while 64 clients send a request head a
// line at a time and 1,000 connections sit idle: the time each takes, as
// p50, p99 and the longest of 100 (a new connection per request).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/outputs/http/http_output.h"

using namespace kovrin::gw;

namespace {
// From 127.0.0.1, or with `spread` from one of 128 loopback addresses.
int open_client(int port, const char* first_bytes, bool spread, int n) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (spread) {
        const std::string source = "127.0.1." + std::to_string(1 + n % 128);
        inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && first_bytes)
        send(fd, first_bytes, strlen(first_bytes), MSG_NOSIGNAL);
    return fd;
}

void BM_RequestsBesideSlowAndIdleClients(benchmark::State& state) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    const Plugin plugin(KOVRIN_PLUGIN_PATH);
    MeterConfig meter;
    meter.device_id = 1;
    meter.port = "/dev/ttyS9";
    HttpSettings settings;
    settings.port = 0;
    HttpOutput http(settings, {meter}, "", plugin);
    http.start();
    std::vector<int> others;
    const bool spread = state.range(0) != 0;
    for (int i = 0; i < 64; ++i)
        others.push_back(
            open_client(http.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", spread, i));
    for (int i = 0; i < 1000; ++i)
        others.push_back(open_client(http.port(), nullptr, spread, 64 + i));
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < 100; ++i) {
            // A header line from each slow client now and then.
            if (i % 25 == 0)
                for (int j = 0; j < 64; ++j)
                    send(others[static_cast<size_t>(j)], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            const auto start = std::chrono::steady_clock::now();
            httplib::Client client("127.0.0.1", http.port());
            const auto res = client.Get(i % 2 ? "/api/meters" : "/metrics");
            if (!res || res->status != 200) state.SkipWithError("a request was not answered");
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
    for (int fd : others) close(fd);
    http.finish();
}
// 0: every other client from the normal client's address; 1: from 128 others.
BENCHMARK(BM_RequestsBesideSlowAndIdleClients)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
