/*
 * Keeps the store's tables at kSchemaVersion and gives `records` one partition per day of stored
 * time. migrate() and ensure() each work in a transaction of their own, under an advisory lock,
 * and roll back before they rethrow, so neither may be called inside an open transaction.
 * Partitions caches the days that exist, so that a batch for known days costs no statement here.
 */
#include "ingest/schema.h"

#include <stdexcept>
#include <vector>

namespace kovrin::ingest {

namespace {
// Advisory lock keys of the schema's changes.
constexpr const char* kMigrateLock = "SELECT pg_advisory_xact_lock(7562001)";
constexpr const char* kPartitionLock = "SELECT pg_advisory_xact_lock(7562002)";

// Migration N brings version N-1 to N.
const std::vector<const char*> kMigrations = {
    R"(CREATE TABLE records (
        gateway text NOT NULL, device integer NOT NULL, seq bigint NOT NULL,
        stored_at timestamptz NOT NULL, received_at timestamptz NOT NULL, data bytea NOT NULL,
        PRIMARY KEY (gateway, device, seq, stored_at)
    ) PARTITION BY RANGE (stored_at);
    CREATE TABLE rejected (
        id bigserial PRIMARY KEY, received_at timestamptz NOT NULL, topic text NOT NULL,
        reason text NOT NULL, payload bytea NOT NULL);
    CREATE TABLE gateways (
        gateway text PRIMARY KEY, records bigint NOT NULL DEFAULT 0,
        duplicates bigint NOT NULL DEFAULT 0, rejected bigint NOT NULL DEFAULT 0);
    CREATE TABLE meters (
        gateway text NOT NULL, device integer NOT NULL, first_seq bigint NOT NULL,
        held bigint NOT NULL, newest_seq bigint NOT NULL, newest_stored_at timestamptz NOT NULL,
        resend_topic text NOT NULL, broker integer NOT NULL DEFAULT 0,
        PRIMARY KEY (gateway, device));
    CREATE TABLE gaps (
        gateway text NOT NULL, device integer NOT NULL, from_seq bigint NOT NULL,
        to_seq bigint NOT NULL, seen_at timestamptz NOT NULL, asked_at timestamptz,
        asks integer NOT NULL DEFAULT 0, lost boolean NOT NULL DEFAULT false,
        answer text NOT NULL DEFAULT '',
        PRIMARY KEY (gateway, device, from_seq));)",
    R"(CREATE TABLE minutes (
        gateway text NOT NULL, device integer NOT NULL, minute timestamptz NOT NULL,
        records integer NOT NULL, first_ms bigint NOT NULL, first_values float8[] NOT NULL,
        last_ms bigint NOT NULL, last_values float8[] NOT NULL, mean float8[] NOT NULL,
        low float8[] NOT NULL, high float8[] NOT NULL,
        PRIMARY KEY (gateway, device, minute));)",
};

std::string day_text(int64_t day) { return timestamp_text(day * 86400000).substr(0, 10); }

// The later dash is erased first, so that the earlier one is still at index 4: 2024-03-05 becomes
// 2024-0305, then 20240305. load() reads the day back from this form.
std::string partition_name(int64_t day) {
    std::string d = day_text(day);
    d.erase(7, 1);
    d.erase(4, 1);
    return "records_" + d;
}
}  // namespace

int schema_version(Pg& db) {
    const auto rows = db.query("SELECT to_regclass('ingest_schema') IS NOT NULL");
    if (rows.empty() || rows[0][0] != "t") return 0;
    const auto v = db.query("SELECT version FROM ingest_schema");
    return v.empty() ? 0 : std::stoi(v[0][0]);
}

void migrate(Pg& db) {
    db.exec("BEGIN");
    try {
        // Taken before the first CREATE TABLE, since IF NOT EXISTS alone can still fail when two
        // sessions create one table at once. It is held until COMMIT or ROLLBACK; a process that
        // waited then reads the version the other left.
        db.query(kMigrateLock);
        db.exec("CREATE TABLE IF NOT EXISTS ingest_schema (version integer NOT NULL)");
        int version = schema_version(db);
        if (version > kSchemaVersion)
            throw std::runtime_error("the database's schema is version " + std::to_string(version) +
                                     ", newer than this kovrin-ingest's " +
                                     std::to_string(kSchemaVersion));
        // Entry `version` leads to version + 1: a new database runs entries 0 and 1, one at
        // version 1 only entry 1.
        for (; version < kSchemaVersion; ++version) db.exec(kMigrations[version]);
        // Delete and insert together leave exactly one row, whatever was there.
        db.exec("DELETE FROM ingest_schema");
        db.change("INSERT INTO ingest_schema VALUES ($1)", {std::to_string(kSchemaVersion)});
        db.exec("COMMIT");
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (const PgError&) {
        }
        throw;
    }
}

// Rounds down before 1970 too, where plain division would put -1 ms into day 0: -1 gives
// -(86400000 / 86400000) = -1.
int64_t day_of(int64_t ms) { return ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000); }

void Partitions::load(Pg& db) {
    known_.clear();
    const auto rows = db.query(
        "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "WHERE i.inhparent = 'records'::regclass");
    for (const auto& r : rows) {
        // records_YYYYMMDD
        const std::string& n = r[0];
        if (n.size() != 16) continue;
        const int y = std::stoi(n.substr(8, 4)), m = std::stoi(n.substr(12, 2)),
                  d = std::stoi(n.substr(14, 2));
        const auto day = db.query("SELECT (make_date($1, $2, $3) - date '1970-01-01')",
                                  {std::to_string(y), std::to_string(m), std::to_string(d)});
        known_.insert(std::stoll(day[0][0]));
    }
    loaded_ = true;
}

void Partitions::ensure(Pg& db, const std::set<int64_t>& days) {
    // After forget(), known_ is empty but loaded_ still stands: nothing is read again, and IF NOT
    // EXISTS lets existing days pass.
    if (!loaded_) load(db);
    std::vector<int64_t> missing;
    for (int64_t d : days)
        if (!known_.count(d)) missing.push_back(d);
    if (missing.empty()) return;
    db.exec("BEGIN");
    try {
        db.query(kPartitionLock);
        // A range includes its start and excludes its end, so neighbouring days share a midnight
        // without overlap; +00 makes them UTC days in any session time zone.
        for (int64_t d : missing)
            db.exec("CREATE TABLE IF NOT EXISTS " + partition_name(d) +
                    " PARTITION OF records FOR VALUES FROM ('" + day_text(d) + " 00:00+00') TO ('" +
                    day_text(d + 1) + " 00:00+00')");
        db.exec("COMMIT");
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (const PgError&) {
        }
        throw;
    }
    // Only after COMMIT: a day noted before a rollback would be skipped next time, and its records
    // would find no partition.
    known_.insert(missing.begin(), missing.end());
}

// Reloads first, so that partitions made by other processes are dropped too. known_ is in
// ascending order, so the loop can stop at the first day kept.
int Partitions::drop_before(Pg& db, int64_t first_kept) {
    load(db);
    int dropped = 0;
    for (auto it = known_.begin(); it != known_.end() && *it < first_kept;) {
        db.exec("DROP TABLE IF EXISTS " + partition_name(*it));
        it = known_.erase(it);
        ++dropped;
    }
    return dropped;
}

}  // namespace kovrin::ingest
