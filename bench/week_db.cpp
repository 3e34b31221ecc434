// Makes a history file of a week of one meter's one-second records (604800
// rows), stored as the runner stores them (a meter's report values with its
// first record of each 3 minutes), for timing `kovrin-gw history`.
//   kovrin-week-db FILE
#include <cstdio>
#include <cstring>
#include <vector>

#include "gw/store/history_store.h"

using namespace kovrin::gw;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kovrin-week-db FILE\n");
        return 2;
    }
    constexpr int64_t kWeek = 7 * 86400, kStart = 1790000000;
    std::vector<unsigned char> record(113);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 5);
    std::vector<double> values(44);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 230.0 + double(i) / 8;
    HistoryStore store(argv[1]);
    std::vector<NewRecord> batch;
    for (int64_t i = 0; i < kWeek; ++i) {
        NewRecord r;
        r.device_id = 1;
        r.bytes = record;
        std::memcpy(&r.bytes[12], &i, 4);  // the readings move from row to row
        r.at = std::chrono::system_clock::from_time_t(kStart + i);
        r.numbers = values;
        r.numbers[2] = double(i % 5000) / 100;
        batch.push_back(std::move(r));
        if (batch.size() == 3600) {
            store.add(batch);
            batch.clear();
        }
    }
    store.add(batch);
    return 0;
}
