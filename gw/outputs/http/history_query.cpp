#include "gw/outputs/http/history_query.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "gw/core/json_line.h"
#include "gw/core/record_scaler.h"
#include "gw/core/report_values.h"
#include "gw/core/time_text.h"

namespace {
// One scratch device at a time, whichever request asks.
std::mutex scale_mutex;
}  // namespace
namespace {}  // namespace

class HistoryReader::Db {
public:
    explicit Db(const std::string& path) {
        writable_ =
            sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        if (!writable_) {
            sqlite3_close(db_);
            db_ = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
                const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
                sqlite3_close(db_);
                throw std::runtime_error("cannot open history " + path + ": " + why);
            }
        }
        sqlite3_busy_timeout(db_, 200);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    sqlite3* get() const { return db_; }
    bool writable() const { return writable_; }
    bool exec(const char* sql) const {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3* db_ = nullptr;
    bool writable_ = false;
};

namespace {

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("history query: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }
    void reset() const {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

// A record of distinct bytes: how the plug-in scales it identifies its scaling.
std::string probe_signature(const RecordScaler& scaler) {
    std::vector<unsigned char> probe(113);
    for (size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<unsigned char>(i * 7 + 3);
    ReportNumbers n;
    if (!scaler.scale(probe, n)) return "refused";
    std::string sig;
    for (double v : n.numbers) sig += json_real(v) + ",";
    return sig;
}

bool parse_int(const std::string& s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = s[0] == '-' ? -v : v;
    return true;
}

// The history command's grammar (parse_time_text), relative to the request.
bool parse_time(const std::string& s, int64_t now_s, int64_t& out) {
    const auto t = parse_time_text(s, now_s);
    if (t) out = *t;
    return t.has_value();
}

// The shortest text that reads back as the same float; null when not finite.
void append_float(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

const std::string* param(const std::map<std::string, std::string>& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : &it->second;
}
}  // namespace

bool parse_history_request(const std::map<std::string, std::string>& params, int64_t now_s,
                           HistoryRequest& out, std::string& error) {
    HistoryRequest r;
    r.until_s = now_s + 1;
    if (const auto* u = param(params, "until"); u && !parse_time(*u, now_s, r.until_s)) {
        error = "until: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    r.since_s = r.until_s - 3600;
    if (const auto* s = param(params, "since"); s && !parse_time(*s, now_s, r.since_s)) {
        error = "since: not a time (ISO 8601, epoch seconds, or -3600, -1h, -7d)";
        return false;
    }
    if (r.since_s >= r.until_s) {
        error = "since must come before until";
        return false;
    }
    r.step_s = 1;
    if (const auto* st = param(params, "step");
        st && (!parse_int(*st, r.step_s) || r.step_s < 1 || r.step_s > 366LL * 86400)) {
        error = "step: whole seconds, 1 or more";
        return false;
    }
    const int64_t span = r.until_s - r.since_s;
    r.step_s = std::max(r.step_s, (span + kMaxPoints - 1) / kMaxPoints);
    const auto& rows = report_value_rows();
    const auto* f = param(params, "fields");
    if (!f || f->empty()) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (std::strcmp(rows[i].key, "updated") != 0) r.fields.push_back(i);
    } else {
        size_t start = 0;
        while (start <= f->size()) {
            size_t comma = f->find(',', start);
            if (comma == std::string::npos) comma = f->size();
            const std::string key = f->substr(start, comma - start);
            const ReportValueRow* row = report_value_row(key);
            if (!row || key == "updated") {
                error = "fields: no value \"" + key + "\"";
                return false;
            }
            r.fields.push_back(static_cast<size_t>(row - rows.data()));
            start = comma + 1;
        }
    }
    out = std::move(r);
    return true;
}

HistoryReader::~HistoryReader() = default;

HistoryReader::HistoryReader(const std::string& path, const Plugin& plugin)
    : path_(path), plugin_(plugin), db_(std::make_unique<Db>(path)) {
    Db& db = *db_;
    db.exec("PRAGMA cache_size = -8000");
    if (!db.writable()) return;
    db.exec("CREATE INDEX IF NOT EXISTS records_by_device_time ON records(device_id, stored_unix)");
    db.exec(
        "CREATE TABLE IF NOT EXISTS scaled_values (id INTEGER PRIMARY KEY, numbers BLOB NOT "
        "NULL)");
    db.exec("CREATE TABLE IF NOT EXISTS scaled_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    std::string signature;
    {
        std::lock_guard<std::mutex> hold(scale_mutex);
        signature = probe_signature(RecordScaler(plugin_));
    }
    Stmt get(db.get(), "SELECT value FROM scaled_meta WHERE key = 'probe'");
    std::string stored;
    if (sqlite3_step(get.get()) == SQLITE_ROW)
        stored = reinterpret_cast<const char*>(sqlite3_column_text(get.get(), 0));
    if (stored == signature) return;
    db.exec("BEGIN IMMEDIATE");
    db.exec("DELETE FROM scaled_values");
    Stmt put(db.get(), "INSERT OR REPLACE INTO scaled_meta(key, value) VALUES('probe', ?)");
    sqlite3_bind_text(put.get(), 1, signature.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(put.get());
    db.exec("COMMIT");
}

HistorySeries HistoryReader::read(int device_id, const HistoryRequest& req) const {
    std::lock_guard<std::mutex> one_at_a_time(mutex_);
    Db& db = *db_;
    const bool cached = db.exec("SELECT 1 FROM scaled_values LIMIT 0");
    Stmt pick(db.get(),
              cached ? "SELECT r.id, r.stored_unix, s.numbers, r.data FROM records r "
                       "LEFT JOIN scaled_values s ON s.id = r.id "
                       "WHERE r.device_id = ?1 AND r.stored_unix >= ?2 AND r.stored_unix < ?3 "
                       "ORDER BY r.stored_unix LIMIT 1"
                     : "SELECT id, stored_unix, NULL, data FROM records "
                       "WHERE device_id = ?1 AND stored_unix >= ?2 AND stored_unix < ?3 "
                       "ORDER BY stored_unix LIMIT 1");
    struct Row {
        int64_t id;
        int64_t t;
        std::vector<float> numbers;  // empty: still to scale
        std::vector<unsigned char> data;
    };
    std::vector<Row> rows;
    // One read transaction: one snapshot, the page cache kept throughout.
    const bool in_txn = db.exec("BEGIN");
    const int64_t step = req.step_s;
    int64_t bucket = (req.since_s / step) * step;
    while (bucket < req.until_s && static_cast<int64_t>(rows.size()) < kMaxPoints) {
        sqlite3_bind_int(pick.get(), 1, device_id);
        sqlite3_bind_int64(pick.get(), 2, std::max(bucket, req.since_s));
        sqlite3_bind_int64(pick.get(), 3, req.until_s);
        if (sqlite3_step(pick.get()) != SQLITE_ROW) break;
        Row row;
        row.id = sqlite3_column_int64(pick.get(), 0);
        row.t = sqlite3_column_int64(pick.get(), 1);
        const int n = sqlite3_column_bytes(pick.get(), 2);
        if (n > 0) {
            row.numbers.resize(static_cast<size_t>(n) / sizeof(float));
            std::memcpy(row.numbers.data(), sqlite3_column_blob(pick.get(), 2),
                        row.numbers.size() * sizeof(float));
        } else {
            const auto* blob =
                static_cast<const unsigned char*>(sqlite3_column_blob(pick.get(), 3));
            row.data.assign(blob, blob + sqlite3_column_bytes(pick.get(), 3));
        }
        pick.reset();
        // The next bucket after the one this row falls in (gaps skip ahead).
        bucket = (std::max(row.t, bucket) / step) * step + step;
        rows.push_back(std::move(row));
    }
    pick.reset();
    if (in_txn) db.exec("COMMIT");

    HistorySeries out;
    std::vector<Row*> fresh;
    {
        std::lock_guard<std::mutex> hold(scale_mutex);
        const RecordScaler scaler(plugin_);
        for (Row& r : rows) {
            if (!r.numbers.empty()) continue;
            ReportNumbers n;
            if (!scaler.scale(r.data, n)) continue;
            r.numbers.assign(n.numbers.begin(), n.numbers.end());
            fresh.push_back(&r);
        }
    }
    out.scaled_now = fresh.size();
    if (cached && db.writable() && !fresh.empty() && db.exec("BEGIN IMMEDIATE")) {
        Stmt put(db.get(), "INSERT OR IGNORE INTO scaled_values(id, numbers) VALUES(?, ?)");
        for (const Row* r : fresh) {
            sqlite3_bind_int64(put.get(), 1, r->id);
            sqlite3_bind_blob(put.get(), 2, r->numbers.data(),
                              static_cast<int>(r->numbers.size() * sizeof(float)), SQLITE_STATIC);
            sqlite3_step(put.get());
            put.reset();
        }
        // Rows the history no longer holds.
        db.exec("DELETE FROM scaled_values WHERE id < (SELECT min(id) FROM records)");
        db.exec("COMMIT");
    }
    out.values.resize(req.fields.size());
    for (const Row& r : rows) {
        if (r.numbers.empty()) continue;
        out.t_ms.push_back(r.t * 1000);
        for (size_t f = 0; f < req.fields.size(); ++f) {
            const size_t i = req.fields[f];
            out.values[f].push_back(i < r.numbers.size() ? r.numbers[i] : std::nanf(""));
        }
    }
    return out;
}

std::string HistoryReader::to_json(int device_id, const HistoryRequest& req,
                                   const HistorySeries& s) {
    const auto& rows = report_value_rows();
    std::string fields = "[", series = "{", t = "[";
    for (size_t f = 0; f < req.fields.size(); ++f) {
        const ReportValueRow& r = rows[req.fields[f]];
        if (f) {
            fields += ',';
            series += ',';
        }
        fields += JsonLine().str("key", r.key).str("label", r.label).str("unit", r.unit).text();
        series += json_quote(r.key) + ":[";
        for (size_t p = 0; p < s.values[f].size(); ++p) {
            if (p) series += ',';
            append_float(series, s.values[f][p]);
        }
        series += ']';
    }
    for (size_t p = 0; p < s.t_ms.size(); ++p) {
        if (p) t += ',';
        t += std::to_string(s.t_ms[p]);
    }
    return JsonLine()
        .num("device_id", device_id)
        .num("since_ms", req.since_s * 1000)
        .num("until_ms", req.until_s * 1000)
        .num("step_s", req.step_s)
        .raw("fields", fields + "]")
        .raw("t", t + "]")
        .raw("series", series + "}")
        .text();
}
