// The suite's PostgreSQL: the cluster that ctest started for the whole
// suite (KOVRIN_TEST_PG names its file), else one of the process's own;
// each test gets a database of its own in it.
#pragma once

#include <string>

// A new empty database for one test, dropped at its end.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    // Its libpq connection string.
    const std::string& conninfo() const { return conninfo_; }
    // Restarts the cluster (pg_ctl restart -m fast).
    static void restart_cluster();

private:
    std::string name_;
    std::string conninfo_;
};
