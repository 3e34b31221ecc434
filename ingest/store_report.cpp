/*
 * Builds two plain-text reports from the store's tables without changing them: gaps_text() goes
 * meter by meter through the ledger, and status_text() gathers one tab-separated line per gateway
 * in a single query.
 */
#include "ingest/store_report.h"

namespace kovrin::ingest {

std::string gaps_text(Pg& db, const std::string& gateway) {
    std::string out;
    // An empty gateway name selects the meters of all gateways.
    const auto meters = db.query(
        "SELECT gateway, device, first_seq, held, newest_seq FROM meters "
        "WHERE $1 = '' OR gateway = $1 ORDER BY gateway, device",
        {gateway});
    for (const PgRow& m : meters) {
        out += m[0] + " " + m[1] + ": held " + m[2] + "-" + m[3] + ", newest " + m[4] + "\n";
        const auto gaps = db.query(
            "SELECT from_seq, to_seq, lost, asks, answer FROM gaps "
            "WHERE gateway = $1 AND device = $2 ORDER BY from_seq",
            {m[0], m[1]});
        for (const PgRow& g : gaps) {
            // Gives lines such as "  open 120-135, asked 2 times"; a lost range leaves out the
            // asks, and either kind ends with the stored answer in brackets if there is one.
            out += "  " + std::string(g[2] == "t" ? "lost " : "open ") + g[0] + "-" + g[1];
            if (g[2] != "t") out += ", asked " + g[3] + " times";
            if (!g[4].empty()) out += " (" + g[4] + ")";
            out += "\n";
        }
    }
    return out;
}

std::string status_text(Pg& db) {
    // The columns must stay in the order of the heading below. A gateway without meters still gets
    // its line, with "-" as newest; 90 records received within the last 60 s show as 1.5.
    const auto rows = db.query(R"(
        SELECT g.gateway,
          (SELECT count(*) FROM meters m WHERE m.gateway = g.gateway),
          coalesce((SELECT to_char(max(newest_stored_at) AT TIME ZONE 'UTC',
                                   'YYYY-MM-DD"T"HH24:MI:SS"Z"')
                    FROM meters m WHERE m.gateway = g.gateway), '-'),
          (SELECT round(count(*) / 60.0, 1) FROM records r
           WHERE r.gateway = g.gateway AND r.received_at > now() - interval '60 s'),
          g.records, g.duplicates, g.rejected,
          (SELECT count(*) FROM gaps p WHERE p.gateway = g.gateway AND NOT p.lost)
        FROM gateways g ORDER BY g.gateway)");
    std::string out =
        "gateway\tmeters\tnewest\trecords/s\trecords\tduplicates\trejected\topen gaps\n";
    for (const PgRow& r : rows) {
        // Rejects that could not be tied to a gateway are counted under the empty name.
        std::string line = r[0].empty() ? "(unknown)" : r[0];
        for (size_t i = 1; i < r.size(); ++i) line += "\t" + r[i];
        out += line + "\n";
    }
    return out;
}

}  // namespace kovrin::ingest
