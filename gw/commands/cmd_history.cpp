/*
 * Prints what a history database holds: records as CSV or JSON lines, energy per period, or demand
 * per quarter hour. The options are first turned into a HistoryRequest, where conflicting choices
 * are refused and the configuration fills in what the command line left out. Then the store is
 * opened and one printing path runs, each writing its lines to the data stream and ending with
 * finish_data. For scaled values the numbers stored with a record are preferred, and the plug-in
 * works out those of records stored without them. An empty selection of records is reported on
 * standard error but is not a failure.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/commands/history_demand.h"
#include "gw/commands/scaled_on_demand.h"
#include "gw/core/config/config.h"
#include "gw/core/events/json_line.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/record_fields.h"
#include "gw/core/plugin/record_scaler.h"
#include "gw/core/plugin/report_values.h"
#include "gw/core/time/local_periods.h"
#include "gw/core/time/time_text.h"
#include "gw/outputs/history_output.h"
#include "gw/store/record_payload.h"
#include "gw/store/seq_range.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw history (--db FILE | --config FILE) [--device ID]\n"
    "                         [--since TIME] [--until TIME] [--last N]\n"
    "                         [--scaled | --json]\n"
    "       kovrin-gw history (--db FILE | --config FILE) --device ID --seq FROM-TO\n"
    "                         [--scaled | --json]\n"
    "       kovrin-gw history (--db FILE | --config FILE) --energy day|week|month\n"
    "                         [--device ID] [--since TIME] [--until TIME] [--gap MIN]\n"
    "       kovrin-gw history (--db FILE | --config FILE) --demand\n"
    "                         [--device ID] [--since TIME] [--until TIME]\n"
    "\n"
    "Prints the stored records as CSV, oldest first: the row number, the time\n"
    "it was stored (ISO 8601 with its offset), then one column per record field\n"
    "(raw register units, two-register values decoded high word first), or with\n"
    "--scaled the values of the plug-in's report in engineering units (as stored\n"
    "with the record; older records through the plug-in). With --json each\n"
    "record is one JSON line as the uplink publishes it: {\"seq\", \"device_id\",\n"
    "\"stored_at\", \"hex\"}.\n"
    "\n"
    "With --seq, the meter's records numbered FROM to TO (its sequence numbers,\n"
    "at most 100000 records), the CSV with a seq column after the row; the\n"
    "part of the range no longer held (\"pruned below K\") or not yet stored is\n"
    "said on standard error.\n"
    "\n"
    "With --energy, the energy of each local day, ISO week (from Monday) or\n"
    "month instead: per meter and period the growth of the total active\n"
    "(kWh) and total reactive (kvarh) energy counters between the period's\n"
    "bounds, then gap_s, the period's time in stretches without a reading\n"
    "longer than --gap, and marks: gap, reset (a counter went down; the\n"
    "interval around the drop is not counted), open (not over yet). A period\n"
    "without readings around it has empty energy cells. From the period of\n"
    "--since (default: the meter's first record) to that of --until (now).\n"
    "\n"
    "With --demand, each quarter hour's demand instead: the mean active power\n"
    "(kW, the active energy's growth in it times 4), from --since (default:\n"
    "the start of this month) to --until (now), the marks of --energy and\n"
    "peak on each month's highest closed quarter hour.\n"
    "\n"
    "  --db FILE          the history database\n"
    "  -c, --config FILE  take the database (and plug-in) from the configuration\n"
    "  --device ID        only this meter's records\n"
    "  --since TIME       only records stored at or after TIME\n"
    "  --until TIME       only records stored at or before TIME; TIME is\n"
    "                     YYYY-MM-DD[THH:MM[:SS]] in local time, or with Z or +HH:MM,\n"
    "                     epoch seconds, or before now: -3600, -90s, -15m, -1h, -7d\n"
    "  --last N           only the newest N records (of those selected)\n"
    "  --seq FROM-TO      only the meter's records with these sequence numbers\n"
    "  --json             one JSON line a record instead of CSV\n"
    "  --energy PERIOD    energy per day, week or month (see above)\n"
    "  --demand           demand per quarter hour (see above)\n"
    "  --gap MIN          with --energy: minutes without a reading that make a\n"
    "                     gap (default 15, or three polling intervals if longer)\n"
    "  --scaled           engineering units, each column's unit in the header\n"
    "  --plugin PATH      the plug-in for --scaled and for the values of older\n"
    "                     rows with --energy (default: the configuration's,\n"
    "                     or kovrin.so beside kovrin-gw)\n";

// The fallback is returned as it is when the option is absent, so callers can pass in a marker for
// "no limit". A text that is not a time throws a usage error naming the option.
int64_t time_option(const Options& opt, const char* name, int64_t fallback) {
    if (!opt.has(name)) return fallback;
    const auto t = parse_time_text(opt.get(name));
    if (!t) throw UsageError(std::string("--") + name + ": " + opt.get(name) + " is not a time");
    return *t;
}

// The scaled columns: every report member but its update time.
std::string scaled_header() {
    // Skips the same member as scaled_cells and walks the same rows; if the two differed, values
    // would stand under the wrong headings. A member without a unit gets no parentheses.
    std::string h;
    for (const auto& r : report_value_rows()) {
        if (std::string(r.key) == "updated") continue;
        h += std::string(",") + r.key + (*r.unit ? std::string(" (") + r.unit + ")" : "");
    }
    return h;
}

// More than a century of days.
constexpr size_t kMaxEnergyPeriods = 40000;

std::string number_cell(double v, int decimals) {
    // Only NaN differs from itself. It stands for a value that is not known and becomes an empty
    // cell, while 12.5 with two decimals becomes "12.50".
    if (v != v) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// One line per meter and period; the plug-in is loaded only for rows
// stored without their values.
void print_energy(FILE* out, const HistoryStore& store, PeriodKind kind, int device,
                  const HistoryQuery& range, int64_t gap_ms, const std::string& plugin_path) {
    const auto& rows = report_value_rows();
    // The counter columns follow the order of energy_counter_rows(), the same order in which the
    // growth cells are written below.
    std::string header = "device_id,period,start,end";
    for (size_t row : energy_counter_rows())
        header += std::string(",") + rows[row].key + " (" + rows[row].unit + ")";
    put_data_line(out, header + ",gap_s,marks");

    const RecordValues values = values_scaled_when_asked(plugin_path);
    // Read once, so all meters are judged against the same present moment.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // A negative device means none was chosen, since --device accepts 0 and up; then each meter in
    // the store gets its lines.
    const std::vector<int> meters = device >= 0 ? std::vector<int>{device} : store.meters();
    for (int id : meters) {
        int64_t since = range.since_unix;
        // INT64_MIN means that no start was given. The periods then begin at the meter's own first
        // record, and a meter without records is passed over.
        if (since == INT64_MIN) {
            const auto first = store.first_stored_ms(id);
            if (!first) continue;
            since = *first / 1000;
        }
        // One second past the last wanted one, so the second of --until is itself included: 1000
        // becomes 1001. INT64_MAX, meaning no end, is tested first because adding 1 to it would
        // overflow.
        const int64_t until =
            range.until_unix == INT64_MAX ? now_ms / 1000 + 1 : range.until_unix + 1;
        EnergyQuery q;
        q.device_id = id;
        // Asks for one period more than is allowed, so that too long a range shows as 40001
        // periods without building the whole list.
        q.periods = local_periods(kind, since, until, kMaxEnergyPeriods + 1);
        if (q.periods.size() > kMaxEnergyPeriods)
            throw UsageError("--energy: more than " + std::to_string(kMaxEnergyPeriods) +
                             " periods from --since to --until");
        q.gap_ms = gap_ms;
        q.now_ms = now_ms;
        for (const PeriodEnergy& e : store.energy(q, values)) {
            std::string line = std::to_string(id) + "," + e.period.label + "," +
                               iso_seconds(static_cast<std::time_t>(e.period.start_s)) + "," +
                               iso_seconds(static_cast<std::time_t>(e.period.end_s));
            // Entry c of the growth belongs to row energy_counter_rows()[c], which supplies its
            // number of decimals.
            for (size_t c = 0; c < e.growth.size(); ++c)
                line += "," + number_cell(e.growth[c], rows[energy_counter_rows()[c]].decimals);
            std::string marks;
            // Several marks are joined with spaces and not commas, so that they stay in one CSV
            // cell, as in "gap reset".
            for (const auto& m : energy_marks(e)) marks += (marks.empty() ? "" : " ") + m;
            // Whole seconds, with the rest dropped: 1999 ms prints as 1.
            line += "," + std::to_string(e.gap_ms / 1000) + "," + marks;
            put_data_line(out, line);
        }
    }
}

// Writes one cell for each heading of scaled_header, with its comma in front, even when there is
// no value to put in it.
std::string scaled_cells(const ReportNumbers& v) {
    std::string out;
    const auto& rows = report_value_rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        // The index still counts the skipped row, so v.numbers[i] stays matched with rows[i].
        if (std::string(rows[i].key) == "updated") continue;
        out += ",";
        // A number beyond the end of the list, or a NaN, leaves the cell empty.
        if (i < v.numbers.size() && v.numbers[i] == v.numbers[i]) out += json_real(v.numbers[i]);
    }
    return out;
}

// Appends without a temporary string. The longest value, the lowest int64_t, takes 20 characters,
// so 24 are enough; to_chars writes no terminating zero, hence the append by range.
void append_int(std::string& out, int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Stands in for the cells of a row whose bytes cannot be read as a record, with the comma that
// follows the previous cell: 12 bytes give ",(12 bytes: not a record)".
std::string not_a_record(const std::vector<unsigned char>& bytes) {
    return ",(" + std::to_string(bytes.size()) + " bytes: not a record)";
}

// What the command line asks for.
struct HistoryRequest {
    std::string db;
    std::string plugin_path;
    // Also used by --energy and --demand, which take the device and the time bounds from it.
    HistoryQuery query;
    bool scaled = false;
    bool json = false;
    bool energy = false;
    bool demand = false;
    bool by_seq = false;
    // Both ends belong to the range; they are set only when by_seq is true.
    int64_t seq_from = 0;
    int64_t seq_to = 0;
    // Has a meaning only together with `energy`.
    PeriodKind kind = PeriodKind::Day;
    int64_t gap_ms = 0;
};

// --seq FROM-TO of one meter, alone of the selections.
void seq_option(const Options& opt, HistoryRequest& req) {
    if (!opt.has("seq")) return;
    const std::string text = opt.get("seq");
    if (!opt.has("device"))
        throw UsageError("--seq needs --device: sequence numbers are per meter");
    // A sequence range is a complete selection by itself, so the options that would narrow it
    // further are refused.
    for (const char* other : {"since", "until", "last", "energy"})
        if (opt.has(other)) throw UsageError(std::string("--seq takes no --") + other);
    // Splits at the first dash: "100-250" becomes 100 and 250. Both halves have to parse, so an
    // open range such as "100-" is refused.
    const size_t dash = text.find('-');
    if (dash == std::string::npos || !parse_seq_number(text.substr(0, dash), req.seq_from) ||
        !parse_seq_number(text.substr(dash + 1), req.seq_to))
        throw UsageError("--seq " + text + ": not FROM-TO, two sequence numbers");
    // Two well-formed numbers can still make a bad range; this is also where kMaxSeqRange limits
    // its length.
    const std::string fault = seq_range_fault(req.seq_from, req.seq_to, kMaxSeqRange);
    if (!fault.empty()) throw UsageError("--seq " + text + ": " + fault);
    req.by_seq = true;
}

// Turns the options into a request that later code can use without checking again. Combinations
// that make no sense throw here, before the database is opened.
HistoryRequest history_request(const Options& opt) {
    HistoryRequest req;
    req.db = opt.get("db");
    req.plugin_path = opt.get("plugin");
    int interval_ms = 0;
    if (opt.has("config")) {
        const GwConfig config = load_config(opt.get("config"));
        interval_ms = config.interval_ms;
        // What the command line names wins over the configuration. With --config the database may
        // still be missing, which is then an error of the configuration and not of the usage.
        if (req.db.empty()) req.db = config.history;
        if (req.db.empty()) throw ConfigError(opt.get("config") + " names no \"history\"");
        if (req.plugin_path.empty()) req.plugin_path = config.plugin;
    }
    if (req.db.empty()) throw UsageError("--db or --config is required");
    HistoryQuery& query = req.query;
    // -1 stands for no chosen meter; 0 is an id that can be asked for.
    query.device_id = static_cast<int>(opt.number("device", -1, 0, INT_MAX));
    query.since_unix = time_option(opt, "since", query.since_unix);
    query.until_unix = time_option(opt, "until", query.until_unix);
    // Compared only when both were given, as otherwise one side is just a default. Equal times are
    // allowed and select that one second.
    if (opt.has("since") && opt.has("until") && query.since_unix > query.until_unix)
        throw UsageError("--since " + opt.get("since") + " is later than --until " +
                         opt.get("until"));
    // 0 stands for no limit; it cannot be typed, because the smallest accepted number is 1.
    query.last = opt.number("last", 0, 1, LLONG_MAX);
    req.scaled = opt.has("scaled");
    req.json = opt.has("json");
    if (req.json && req.scaled) throw UsageError("--json takes no --scaled");
    seq_option(opt, req);
    req.energy = opt.has("energy");
    if (req.energy && !parse_period_kind(opt.get("energy"), req.kind))
        throw UsageError("--energy: " + opt.get("energy") + " is not day, week or month");
    if (req.energy && (req.scaled || opt.has("last")))
        throw UsageError("--energy takes neither --scaled nor --last");
    if (req.energy && req.json) throw UsageError("--energy takes no --json");
    if (opt.has("gap") && !req.energy) throw UsageError("--gap is for --energy");
    req.demand = opt.has("demand");
    for (const char* other : {"energy", "seq", "last", "scaled", "json"})
        if (req.demand && opt.has(other))
            throw UsageError(std::string("--demand takes no --") + other);
    // Minutes become milliseconds, at most a week. The default grows with slow polling: an
    // interval of 600000 ms gives 1800000 ms, 30 minutes, while with --db alone the interval is 0
    // and 15 minutes remain. The 3LL keeps the product out of int range trouble.
    req.gap_ms = opt.has("gap") ? opt.number("gap", 15, 1, 7 * 24 * 60) * 60000
                                : std::max<int64_t>(15 * 60000, 3LL * interval_ms);
    return req;
}

// The records as CSV or JSON lines; false when none matched and nothing
// was said of the range.
bool print_records(FILE* out, const HistoryStore& store, const HistoryRequest& req) {
    // Declared before the scaler that is built on it, so the scaler is destroyed first. Both stay
    // null without --scaled, and then no plug-in is loaded.
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<RecordScaler> scaler;
    if (req.scaled) {
        plugin = std::make_unique<Plugin>(req.plugin_path.empty() ? default_plugin_path()
                                                                  : req.plugin_path);
        scaler = std::make_unique<RecordScaler>(*plugin);
    }
    // The columns added here have to match what `print` writes for the same options, cell by cell.
    std::string header = req.by_seq ? "row,seq,stored_at" : "row,stored_at";
    if (req.scaled) {
        header += ",device_id" + scaled_header();
    } else {
        for (const auto& name : record_field_names()) header += "," + name;
    }
    if (!req.json) put_data_line(out, header);
    uint64_t rows = 0;
    std::string line;  // one buffer for every row
    IsoSeconds stored_at;
    // Called by the store for each record, from either selection below. It counts rows, which is
    // how the function later knows whether anything matched.
    const auto print = [&](const StoredRecord& r) {
        ++rows;
        if (req.json) {
            put_data_line(out, record_payload(r));
            return;
        }
        // clear() normally keeps the capacity, so long outputs do not allocate a new line for each
        // row.
        line.clear();
        append_int(line, r.row);
        if (req.by_seq) append_int(line += ',', r.seq);
        // Digits and signs: never a cell to quote.
        line += ',';
        line += stored_at(static_cast<std::time_t>(r.stored_unix));
        if (!req.scaled) {
            // Bytes that do not read as a record still produce a row, with a note in place of the
            // fields, so the row number and time are not lost.
            if (!append_record_fields(line, r.bytes)) line += not_a_record(r.bytes);
            return put_data_line(out, line);
        }
        // The values stored with the record, else its report through the plug-in.
        ReportNumbers values;
        // The plug-in is asked only when the record came without numbers. A wrong record size is
        // tested before that, so the scaler is never handed bytes of another length.
        values.numbers = r.numbers;
        if (r.bytes.size() != plugin_tables::kRecordSize ||
            (values.numbers.empty() && !scaler->scale(r.bytes, values))) {
            line += not_a_record(r.bytes);
        } else {
            line += "," + std::to_string(r.device_id) + scaled_cells(values);
        }
        put_data_line(out, line);
    };
    if (req.by_seq) {
        const SeqHeld held = store.by_seq(req.query.device_id, req.seq_from, req.seq_to, print);
        // The records are finished before the notes about the missing part go to standard error.
        finish_data(out, "the records");
        const auto missing = seq_range_missing(req.seq_from, req.seq_to, held);
        for (const std::string& part : missing)
            std::fprintf(stderr, "kovrin-gw: meter %d, seq %lld-%lld: %s\n", req.query.device_id,
                         static_cast<long long>(req.seq_from), static_cast<long long>(req.seq_to),
                         part.c_str());
        // A range that is wholly missing has already been explained above, so it counts as
        // answered and say_none is not called for it.
        return rows > 0 || !missing.empty();
    }
    store.select(req.query, print);
    finish_data(out, "the records");
    return rows > 0;
}

// An empty selection is said on standard error, with what selected it.
void say_none(const Options& opt, const std::string& db) {
    // Names only the selections that were given, using the user's own text, so a mistaken time or
    // meter can be recognised.
    std::string what = "no stored record in " + db;
    if (opt.has("device")) what += " of meter " + opt.get("device");
    if (opt.has("since")) what += " since " + opt.get("since");
    if (opt.has("until")) what += " until " + opt.get("until");
    std::fprintf(stderr, "kovrin-gw: %s\n", what.c_str());
}
}  // namespace

int history_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(
            argc, argv,
            {"db", "config", "device", "since", "until", "last", "plugin", "energy", "gap", "seq"},
            {"scaled", "json", "demand"});
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        // All options are settled before the output stream is taken and the store is opened, so a
        // usage error comes before either.
        const HistoryRequest req = history_request(opt);
        FILE* out = take_data_stream();
        const HistoryStore store(req.db, true);
        if (req.demand) {
            // INT64_MIN tells print_demand that no start was given, which leaves the default start
            // to it.
            print_demand(out, store, req.query.device_id,
                         opt.has("since") ? req.query.since_unix : INT64_MIN, req.query.until_unix,
                         req.plugin_path);
            finish_data(out, "the quarter hours");
            return int(kExitOk);
        }
        if (req.energy) {
            print_energy(out, store, req.kind, req.query.device_id, req.query, req.gap_ms,
                         req.plugin_path);
            finish_data(out, "the periods");
            return int(kExitOk);
        }
        // Finding nothing is a valid answer: the note goes to standard error, the CSV header may
        // already be out, and the exit status stays 0.
        if (!print_records(out, store, req)) say_none(opt, req.db);
        return int(kExitOk);
    });
}

}  // namespace kovrin::gw
