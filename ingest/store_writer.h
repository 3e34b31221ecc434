// Writes batches of messages into the central store: every batch in one
// transaction (its records by COPY, those already held counted as
// duplicates, what does not decode into `rejected`, the meters' ledger).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ingest/payload.h"
#include "ingest/pg.h"
#include "ingest/schema.h"

namespace kovrin::ingest {

struct WriteTally {
    int64_t stored = 0;
    int64_t duplicates = 0;
    int64_t rejected = 0;
};

class StoreWriter {
public:
    explicit StoreWriter(std::string conninfo) : conninfo_(std::move(conninfo)) {}

    // Connects (when not connected) and brings the schema up to date.
    // Throws PgError.
    Pg& db();
    // Writes the batch in one transaction. Throws PgError when it could not
    // be committed: nothing of it is then written, and it is to be written
    // again (once the database is back).
    WriteTally write(const std::vector<Message>& batch);
    // Drops the raw partitions older than `keep_days` before `now_ms`.
    int prune(int keep_days, int64_t now_ms);
    // Forgets the connection after a failure.
    void disconnect();

private:
    std::string conninfo_;
    std::unique_ptr<Pg> db_;
    Partitions partitions_;
};

}  // namespace kovrin::ingest
