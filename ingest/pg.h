// One PostgreSQL connection (libpq): statements, parameters, COPY. Every
// failure is a PgError; one whose connection is gone says so, and the
// caller connects again.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;

namespace kovrin::ingest {

class PgError : public std::runtime_error {
public:
    PgError(const std::string& what, bool connection_lost)
        : std::runtime_error(what), lost_(connection_lost) {}
    bool connection_lost() const { return lost_; }

private:
    bool lost_;
};

using PgRow = std::vector<std::string>;  // NULL reads as ""

class Pg {
public:
    // Connects; throws PgError (lost) when it cannot.
    explicit Pg(const std::string& conninfo);
    ~Pg();
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;

    // One or more statements without parameters.
    void exec(const std::string& sql);
    // The rows of one statement; $1, $2 ... are `params`, as text.
    std::vector<PgRow> query(const std::string& sql, const std::vector<std::string>& params = {});
    // The rows one statement changed.
    int64_t change(const std::string& sql, const std::vector<std::string>& params = {});
    // COPY ... FROM STDIN with `data` in COPY's text format.
    void copy_in(const std::string& sql, const std::string& data);

private:
    [[noreturn]] void fail(const std::string& what) const;
    pg_conn* conn_ = nullptr;
};

// `bytes` as COPY's text form of a bytea ("\\x0a1b...").
void append_copy_bytea(std::string& out, const unsigned char* bytes, size_t size);
// `text` as one field of COPY's text form.
void append_copy_text(std::string& out, const std::string& text);
// Milliseconds since 1970 as a timestamptz literal in UTC.
std::string timestamp_text(int64_t ms);

}  // namespace kovrin::ingest
