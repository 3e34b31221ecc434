#include <climits>
#include <cstdio>
#include <string>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/core/config.h"
#include "gw/outputs/history_store.h"
#include "gw/outputs/record_fields.h"

namespace {
const char kUsage[] =
    "usage: kovrin-gw history (--db FILE | --config FILE) [--device ID]\n"
    "\n"
    "Prints the stored records as CSV, oldest first: the row number, the time\n"
    "it was stored, then one column per record field (two-register values\n"
    "decoded high word first, raw register units).\n"
    "\n"
    "  --db FILE      the history database\n"
    "  --config FILE  take the database from the configuration's \"history\"\n"
    "  --device ID    only this meter's records\n";

std::string csv_cell(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}
}  // namespace

int history_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"db", "config", "device"}, {});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        std::string db = opt.get("db");
        if (db.empty() && opt.has("config")) {
            db = load_config(opt.get("config")).history;
            if (db.empty()) throw ConfigError(opt.get("config") + " names no \"history\"");
        }
        if (db.empty()) throw UsageError("--db or --config is required");
        const int device = static_cast<int>(opt.number("device", -1, 0, INT_MAX));
        const HistoryStore store(db, true);

        std::string header = "row,stored_at";
        for (const auto& name : record_field_names()) header += "," + name;
        std::puts(header.c_str());
        store.each(device, [](const StoredRecord& r) {
            std::string line = std::to_string(r.row) + "," + csv_cell(r.stored_at);
            const auto fields = decode_record(r.bytes);
            if (fields.empty()) {
                line += ",(" + std::to_string(r.bytes.size()) + " bytes: not a record)";
            } else {
                for (const auto& f : fields) line += "," + csv_cell(f);
            }
            std::puts(line.c_str());
        });
        return int(kExitOk);
    });
}
