/*
 * Runs statements and COPY over one libpq connection and throws PgError when they fail. Each
 * method checks the result's status and leaves the error to fail, which reads the message and
 * state from the connection. The functions after the class use no connection; they build text in
 * the forms PostgreSQL reads, COPY fields and timestamps.
 */
#include "ingest/pg.h"

#include <libpq-fe.h>

#include <cstdio>
#include <memory>

namespace kovrin::ingest {

namespace {
// Lets Result free a PGresult on each way out, also when fail throws.
struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// The pointers borrow from params, which must outlive the call that uses them.
std::vector<const char*> pointers(const std::vector<std::string>& params) {
    std::vector<const char*> out;
    for (const auto& p : params) out.push_back(p.c_str());
    return out;
}
}  // namespace

Pg::Pg(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish. A constructor
        // that throws gets no destructor call, so the connection is closed here.
        const std::string why = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw PgError(
            "cannot connect to PostgreSQL: " + why.substr(0, why.find_last_not_of("\n ") + 1),
            true);
    }
    // Without this, libpq prints the server's notices to stderr.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

Pg::~Pg() {
    if (conn_) PQfinish(conn_);
}

// Call it before another command on the connection, which would replace the message. The
// connection's status decides whether the error counts as a lost connection.
void Pg::fail(const std::string& what) const {
    std::string why = PQerrorMessage(conn_);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw PgError(what + ": " + why, PQstatus(conn_) != CONNECTION_OK);
}

void Pg::exec(const std::string& sql) {
    Result r(PQexec(conn_, sql.c_str()));
    // A null result reads as a fatal error, so a command that couldn't be sent fails here too.
    const auto s = PQresultStatus(r.get());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) fail("PostgreSQL");
}

std::vector<PgRow> Pg::query(const std::string& sql, const std::vector<std::string>& params) {
    const auto p = pointers(params);
    Result r(
        PQexecParams(conn_, sql.c_str(), int(p.size()), nullptr, p.data(), nullptr, nullptr, 0));
    const auto s = PQresultStatus(r.get());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) fail("PostgreSQL");
    std::vector<PgRow> rows(PQntuples(r.get()));
    for (int i = 0; i < int(rows.size()); ++i)
        for (int j = 0; j < PQnfields(r.get()); ++j) rows[i].push_back(PQgetvalue(r.get(), i, j));
    return rows;
}

int64_t Pg::change(const std::string& sql, const std::vector<std::string>& params) {
    const auto p = pointers(params);
    Result r(
        PQexecParams(conn_, sql.c_str(), int(p.size()), nullptr, p.data(), nullptr, nullptr, 0));
    const auto s = PQresultStatus(r.get());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) fail("PostgreSQL");
    // The count is an empty string for statements that have none, and those return 0.
    const char* n = PQcmdTuples(r.get());
    return *n ? std::stoll(n) : 0;
}

void Pg::copy_in(const std::string& sql, const std::string& data) {
    Result r(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COPY_IN) fail("PostgreSQL COPY");
    if (PQputCopyData(conn_, data.data(), int(data.size())) != 1 ||
        PQputCopyEnd(conn_, nullptr) != 1)
        fail("PostgreSQL COPY");
    // Results are read until null, because libpq takes no new command before that. An error in the
    // data, such as a bad field, shows up only here.
    for (Result end(PQgetResult(conn_)); end; end.reset(PQgetResult(conn_)))
        if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) fail("PostgreSQL COPY");
}

void append_copy_bytea(std::string& out, const unsigned char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    // This puts two backslashes and an x in the text. COPY reads the pair as one, leaving the \x
    // that starts a bytea in hex.
    out += "\\\\x";
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
}

// Escapes the characters that COPY would take as an escape, the end of a field or the end of a
// row. The tabs between fields are the caller's to add.
void append_copy_text(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

std::string timestamp_text(int64_t ms) {
    int64_t days = ms / 86400000, rest = ms % 86400000;
    // Division rounds toward zero, so times before 1970 are moved to the day before: -1 ms becomes
    // day -1 with 86399999 ms, which is 23:59:59.999.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // The civil date of `days` (Howard Hinnant's algorithm).
    const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097,
                  yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Years run from March here, so a leap day comes last and mp 10 is January. Day 0 has doy 306
    // and mp 10, giving d 1, m 1 and, with the year's carry, 1970-01-01.
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld+00",
                  (long long)y, (long long)m, (long long)d, (long long)(rest / 3600000),
                  (long long)(rest / 60000 % 60), (long long)(rest / 1000 % 60),
                  (long long)(rest % 1000));
    return buf;
}

}  // namespace kovrin::ingest
