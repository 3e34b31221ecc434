/*
 * Gives tests a PostgreSQL to work in, by running a cluster script through the shell and reading a
 * connection string from the first line of its state file. A TestDatabase opens a brief admin
 * connection to create its database and another to drop it. A PrivateCluster owns a folder and a
 * cluster instead, and keeps the connection string it first read across a restart.
 */
#include "pg_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "ingest/pg.h"

namespace {
std::string state_file() {
    const char* given = std::getenv("KOVRIN_TEST_PG");
    if (given && *given) return given;
    // Run alone: a cluster of this process's own, stopped at its exit.
    static std::string own;
    if (own.empty()) {
        char dir[] = "/tmp/kovrin-pg-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("no temporary folder");
        own = std::string(dir) + "/cluster";
        if (std::system(("'" KOVRIN_PG_CLUSTER "' start " + own).c_str()) != 0)
            throw std::runtime_error("no PostgreSQL cluster");
        // Registered once own has been constructed, so it runs before own is destroyed and can
        // still read the path.
        std::atexit([] {
            (void)std::system(("'" KOVRIN_PG_CLUSTER "' stop " + own).c_str());
            rmdir(own.substr(0, own.rfind('/')).c_str());
        });
    }
    return own;
}

std::string server_conninfo() {
    std::ifstream in(state_file());
    std::string line;
    std::getline(in, line);
    if (line.empty()) throw std::runtime_error("no PostgreSQL cluster in " + state_file());
    return line;
}
}  // namespace

TestDatabase::TestDatabase() {
    std::random_device rd;
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    kovrin::ingest::Pg admin(server_conninfo());
    admin.exec("CREATE DATABASE " + name_);
    const std::string server = server_conninfo();
    // Keeps what precedes dbname= and names the new database in its place, so dbname has to come
    // last in the server's string.
    conninfo_ = server.substr(0, server.find("dbname=")) + "dbname=" + name_;
}

TestDatabase::~TestDatabase() {
    try {
        kovrin::ingest::Pg admin(server_conninfo());
        // PostgreSQL refuses to drop a database with sessions in it; FORCE ends those a test left
        // open.
        admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
}

PrivateCluster::PrivateCluster() {
    char dir[] = "/tmp/kovrin-pg-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("no temporary folder");
    dir_ = dir;
    state_ = dir_ + "/cluster";
    if (std::system(("'" KOVRIN_PG_CLUSTER "' start " + state_).c_str()) != 0)
        throw std::runtime_error("no PostgreSQL cluster");
    std::ifstream in(state_);
    std::getline(in, conninfo_);
}

PrivateCluster::~PrivateCluster() {
    (void)std::system(("'" KOVRIN_PG_CLUSTER "' stop " + state_).c_str());
    rmdir(dir_.c_str());
}

void PrivateCluster::restart() {
    if (std::system(("'" KOVRIN_PG_CLUSTER "' restart " + state_).c_str()) != 0)
        throw std::runtime_error("the cluster did not restart");
}
