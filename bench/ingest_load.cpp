// kovrin-ingest-load: a burst of stored records as runners' uplinks send
// them after an outage: per gateway and meter the records from seq 1, each
// a JSON `record` message (the runner's payload function) on
// kovrin/<gateway>/<device>/record at QoS 1, from one connection per
// thread. Prints the records sent and the seconds until the broker took
// them all.
//   kovrin-ingest-load PORT GATEWAYS METERS RECORDS [THREADS]
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "batch/live_records.h"
#include "gw/store/record_payload.h"

namespace {
struct Sender {
    std::atomic<long> acked{0};
};

void on_publish(mosquitto*, void* self, int) { ++static_cast<Sender*>(self)->acked; }

// Gateways [first, end) of `meters` meters, `records` each.
long send(int port, int first, int end, int meters, int records) {
    Sender s;
    mosquitto* m = mosquitto_new(nullptr, true, &s);
    mosquitto_max_inflight_messages_set(m, 1000);
    mosquitto_publish_callback_set(m, on_publish);
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "kovrin-ingest-load: no broker on port %d\n", port);
        std::exit(1);
    }
    mosquitto_loop_start(m);
    long sent = 0;
    for (int device = 1; device <= meters; ++device) {
        const auto batch = kovrin::batch::live_batch(uint32_t(device), size_t(records));
        for (int g = first; g < end; ++g) {
            const std::string topic =
                "kovrin/site-" + std::to_string(g) + "/" + std::to_string(device) + "/record";
            for (const auto& r : batch.records) {
                kovrin::gw::StoredRecord rec;
                rec.device_id = device;
                rec.seq = r.seq;
                rec.stored_ms = r.stored_ms;
                rec.bytes = r.bytes;
                const std::string p = kovrin::gw::record_payload(rec);
                while (mosquitto_publish(m, nullptr, topic.c_str(), int(p.size()), p.data(), 1,
                                         false) != MOSQ_ERR_SUCCESS)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++sent;
                while (sent - s.acked > 20000)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    while (s.acked < sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return sent;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: kovrin-ingest-load PORT GATEWAYS METERS RECORDS [THREADS]\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]), gateways = std::atoi(argv[2]), meters = std::atoi(argv[3]),
              records = std::atoi(argv[4]), threads = argc > 5 ? std::atoi(argv[5]) : 4;
    mosquitto_lib_init();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::atomic<long> total{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            total +=
                send(port, gateways * t / threads, gateways * (t + 1) / threads, meters, records);
        });
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%ld %.3f\n", total.load(), s);
    mosquitto_lib_cleanup();
    return 0;
}
