/*
 * Turns messages into COPY text and writes them to the store in one transaction per batch.
 * prepare() sorts each message into records, rejects or resend answers without a database;
 * commit() copies the records into a temporary table, moves the new ones into `records`, and feeds
 * just those to the ledger and the minute rows. Answers, rejects and gateway counts follow before
 * COMMIT. A PgError drops the connection, and the unchanged batch can be committed again.
 */
#include "ingest/store_writer.h"

#include <map>
#include <set>
#include <tuple>

#include "ingest/ledger.h"
#include "ingest/resend.h"

namespace kovrin::ingest {

namespace {
// Temporary tables belong to one session, so db() creates this on each new connection; ON COMMIT
// DELETE ROWS leaves it empty for the next batch.
constexpr const char* kStaging =
    "CREATE TEMP TABLE incoming (gateway text, device integer, seq bigint, stored_ms bigint, "
    "received_ms bigint, data bytea) ON COMMIT DELETE ROWS";

// The records new to the store, in key order (one order for every
// process, so that concurrent batches take their locks alike).
constexpr const char* kInsert = R"(
    WITH ins AS (
      INSERT INTO records
      SELECT gateway, device, seq, timestamptz 'epoch' + stored_ms * interval '1 ms',
             timestamptz 'epoch' + received_ms * interval '1 ms', data
      FROM incoming ORDER BY gateway, device, seq
      ON CONFLICT DO NOTHING
      RETURNING gateway, device, seq, stored_at)
    SELECT gateway, device, seq,
           (extract(epoch FROM stored_at) * 1000)::bigint
    FROM ins ORDER BY gateway, device, seq)";

// What is kept of messages that hold no records: COPY lines, and counts
// per gateway.
struct Rejects {
    std::string lines;
    std::map<std::string, int64_t> counts;  // "" unknown
};

}  // namespace

// Not to be copied: the copy's `answers` would still point into the first one's `messages`. Nor
// may `messages` change once staging has begun.
struct PreparedBatch {
    std::vector<Message> messages;  // what `answers` point into
    std::string records;
    Rejects rejects;
    std::set<int64_t> days;
    std::map<std::string, int64_t> sent;  // records per gateway
    std::map<MeterKey, MeterSource> sources;
    std::vector<const Message*> answers;
    std::map<std::tuple<std::string, int, int64_t>, std::vector<double>> values;
};

namespace {
using Staged = PreparedBatch;

void stage_reject(const Message& m, const std::string& gateway, const std::string& why,
                  Rejects& r) {
    // The fields follow the column list of commit()'s COPY into `rejected`; tabs part them and a
    // newline ends the row, so the texts go through the append functions.
    r.lines += timestamp_text(m.received_ms) + '\t';
    append_copy_text(r.lines, m.topic);
    r.lines += '\t';
    append_copy_text(r.lines, why);
    r.lines += '\t';
    append_copy_bytea(r.lines, reinterpret_cast<const unsigned char*>(m.payload.data()),
                      m.payload.size());
    r.lines += '\n';
    ++r.counts[gateway];
}

void stage(const Message& m, Staged& s, const RecordScale& scale) {
    if (is_resend_answer(m.topic)) {
        s.answers.push_back(&m);
        return;
    }
    Decoded d = decode_message(m.topic, m.payload);
    const std::string received = std::to_string(m.received_ms);
    if (!d.reject.empty()) {
        stage_reject(m, d.gateway, d.reject, s.rejects);
        return;
    }
    // A later message of the same meter overwrites this, so the batch's last topic and broker are
    // the ones kept.
    s.sources[{d.gateway, d.device}] = {resend_topic(m.topic), m.broker};
    for (IncomingRecord& r : d.records) {
        append_copy_text(s.records, d.gateway);
        s.records += '\t' + std::to_string(r.device) + '\t' + std::to_string(r.seq) + '\t' +
                     std::to_string(r.stored_ms) + '\t' + received + '\t';
        append_copy_bytea(s.records, r.data.data(), r.data.size());
        s.records += '\n';
        s.days.insert(day_of(r.stored_ms));
        if (scale) s.values[{d.gateway, r.device, r.seq}] = scale(r.data);
        // Counts what arrived, including records the store already holds; the duplicates are later
        // found by subtracting what was stored.
        ++s.sent[d.gateway];
    }
}

// Adds the batch to each gateway's totals: 100 records sent and 97 stored add 97 to records and 3
// to duplicates. The set gives every process the same order of gateways, so that concurrent
// transactions lock the rows alike and do not deadlock here.
void count_gateways(Pg& db, const Staged& s, const Rejects& rejects,
                    const std::map<std::string, int64_t>& stored) {
    std::set<std::string> gateways;
    for (const auto& [g, n] : s.sent) gateways.insert(g);
    for (const auto& [g, n] : rejects.counts) gateways.insert(g);
    for (const std::string& g : gateways) {
        const auto at = [&](const std::map<std::string, int64_t>& m) {
            const auto it = m.find(g);
            return it == m.end() ? int64_t(0) : it->second;
        };
        const int64_t kept = at(stored);
        db.change(
            "INSERT INTO gateways VALUES ($1, $2, $3, $4) ON CONFLICT (gateway) DO UPDATE SET "
            "records = gateways.records + excluded.records, "
            "duplicates = gateways.duplicates + excluded.duplicates, "
            "rejected = gateways.rejected + excluded.rejected",
            {g, std::to_string(kept), std::to_string(at(s.sent) - kept),
             std::to_string(at(rejects.counts))});
    }
}
}  // namespace

Pg& StoreWriter::db() {
    if (!db_) {
        // Held locally until migration and staging tables are done: if one of them throws, db_
        // stays empty and the next call starts over.
        auto db = std::make_unique<Pg>(conninfo_);
        migrate(*db);
        db->exec(kStaging);
        db->exec(meter_stage_sql());
        db->exec(minute_stage_sql());
        partitions_.forget();
        db_ = std::move(db);
    }
    return *db_;
}

void StoreWriter::disconnect() {
    db_.reset();
    partitions_.forget();
}

std::shared_ptr<PreparedBatch> StoreWriter::prepare(std::vector<Message> batch) const {
    auto s = std::make_shared<PreparedBatch>();
    // Moved in before staging, because stage() keeps pointers to the messages.
    s->messages = std::move(batch);
    for (const Message& m : s->messages) stage(m, *s, scale_);
    return s;
}

WriteTally StoreWriter::write(const std::vector<Message>& batch) { return commit(*prepare(batch)); }

WriteTally StoreWriter::commit(const PreparedBatch& prepared) {
    const Staged& s = prepared;
    // What the transaction adds stays out of the batch: it may be written
    // again.
    Rejects rejects = s.rejects;
    WriteTally tally;
    try {
        Pg& pg = db();
        // Before BEGIN, since ensure() runs its own transaction; partitions it creates remain even
        // if the batch then fails.
        partitions_.ensure(pg, s.days);
        pg.exec("BEGIN");
        std::vector<NewRecord> fresh;
        std::map<std::string, int64_t> stored;
        if (!s.records.empty()) {
            pg.copy_in("COPY incoming FROM STDIN", s.records);
            // Returns only rows really inserted. A record already held, or repeated within the
            // batch, is left out and so reaches neither the ledger nor the minute rows.
            for (const PgRow& r : pg.query(kInsert)) {
                fresh.push_back({{r[0], std::stoi(r[1])}, std::stoll(r[2]), std::stoll(r[3])});
                ++stored[r[0]];
            }
        }
        update_ledger(pg, fresh, s.sources);
        if (scale_) {
            std::vector<ScaledRecord> scaled;
            for (const NewRecord& r : fresh) {
                const auto v = s.values.find({r.meter.gateway, r.meter.device, r.seq});
                if (v != s.values.end()) scaled.push_back({r.meter, r.stored_ms, v->second});
            }
            update_minutes(pg, scaled);
        }
        // Answers meet the ledger as this batch's records leave it. One that is refused joins
        // `rejects` under the empty gateway name, so this must come before the rejects are copied
        // and counted.
        for (const Message* m : s.answers)
            if (const std::string why = apply_answer(pg, m->topic, m->payload); !why.empty())
                stage_reject(*m, "", why, rejects);
        if (!rejects.lines.empty())
            pg.copy_in("COPY rejected (received_at, topic, reason, payload) FROM STDIN",
                       rejects.lines);
        count_gateways(pg, s, rejects, stored);
        pg.exec("COMMIT");
        // Filled after COMMIT, so that the tally tells only of what is in the store.
        for (const auto& [g, n] : s.sent) tally.duplicates += n;
        tally.stored = int64_t(fresh.size());
        tally.duplicates -= tally.stored;
        for (const auto& [g, n] : rejects.counts) tally.rejected += n;
    } catch (const PgError&) {
        // A connection that failed once is not trusted again: one that a
        // restarting server ends may still read as open.
        disconnect();
        throw;
    }
    return tally;
}

// Today counts as one of the days kept: with keep_days 7 on day 20000 the first kept is 19994, and
// 19993 and older go.
int StoreWriter::prune(int keep_days, int64_t now_ms) {
    return partitions_.drop_before(db(), day_of(now_ms) - keep_days + 1);
}

}  // namespace kovrin::ingest
