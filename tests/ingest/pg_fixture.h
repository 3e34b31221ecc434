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

private:
    std::string name_;
    std::string conninfo_;
};

// A cluster of one test's own, for a test that restarts it (the suite's
// is shared by the tests running beside it).
class PrivateCluster {
public:
    PrivateCluster();
    ~PrivateCluster();
    const std::string& conninfo() const { return conninfo_; }
    // pg_ctl restart -m fast
    void restart();

private:
    std::string dir_, state_, conninfo_;
};
