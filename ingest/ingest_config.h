// The ingest's configuration (JSON): the brokers it takes records from, the
// PostgreSQL it writes them to, and how it proves them whole.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::ingest {

struct BrokerConfig {
    std::string url;  // as written, for messages
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string username;
    // The password's file: "password_file", or the credential
    // "password_credential" in $CREDENTIALS_DIRECTORY.
    std::string password_file;
    std::string password_credential;
    std::string ca_file;
    std::vector<std::string> topics;  // without the shared group
};

struct IngestConfig {
    std::vector<BrokerConfig> brokers;
    std::string shared_group;  // empty: every process takes every record
    std::string client_id;
    std::string postgres;  // a libpq connection string, no password in it
    std::string plugin;    // kovrin.so; empty: the one beside the program
    int resend_after_s = 60;
    int keep_raw_days = 30;
    int batch_records = 5000;  // records written in one transaction at most
    int batch_ms = 200;        // the longest a record waits for its batch
};

// The topics a broker is subscribed to when its "topics" are not given.
const std::vector<std::string>& default_topics();

// The configuration in `root`, checked: every fault at once, in a
// ConfigError (gw/core/config/config.h).
IngestConfig parse_ingest_config(const Json::Value& root);
// The file at `path` read, parsed and checked.
IngestConfig load_ingest_config(const std::string& path);

// A subscription's topic: "$share/<group>/<topic>" with a shared group.
std::string subscription(const IngestConfig& config, const std::string& topic);

// The broker's password ("" without one); throws ConfigError when its file
// or credential cannot be read. `warning` tells of a file others may read.
std::string broker_password(const BrokerConfig& broker, std::string& warning);

}  // namespace kovrin::ingest
