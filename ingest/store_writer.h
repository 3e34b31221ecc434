// Writes batches of messages into the central store: every batch in one
// transaction (its records by COPY, those already held counted as
// duplicates, what does not decode into `rejected`, the meters' ledger).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ingest/minute_rows.h"
#include "ingest/payload.h"
#include "ingest/pg.h"
#include "ingest/schema.h"

namespace kovrin::ingest {

struct WriteTally {
    int64_t stored = 0;
    int64_t duplicates = 0;
    int64_t rejected = 0;
};

// A batch decoded, staged and scaled: no database needed yet.
struct PreparedBatch;

class StoreWriter {
public:
    explicit StoreWriter(std::string conninfo) : conninfo_(std::move(conninfo)) {}
    // The values of each new record, for the per-minute rows; without it
    // no minute rows are kept.
    void set_scale(RecordScale scale) { scale_ = std::move(scale); }

    // Connects (when not connected) and brings the schema up to date.
    // Throws PgError.
    Pg& db();
    // Writes the batch in one transaction. Throws PgError when it could not
    // be committed: nothing of it is then written, and it is to be written
    // again (once the database is back).
    WriteTally write(const std::vector<Message>& batch);
    // The same in two steps, so that the next batch is decoded and scaled
    // while this one is written: prepare() touches no database (and may run
    // on another thread than commit(), one at a time), commit() may be
    // called again with the same batch after a PgError.
    std::shared_ptr<PreparedBatch> prepare(std::vector<Message> batch) const;
    WriteTally commit(const PreparedBatch& batch);
    // Drops the raw partitions older than `keep_days` before `now_ms`.
    int prune(int keep_days, int64_t now_ms);
    // Forgets the connection after a failure.
    void disconnect();

private:
    std::string conninfo_;
    RecordScale scale_;
    std::unique_ptr<Pg> db_;
    Partitions partitions_;
};

}  // namespace kovrin::ingest
