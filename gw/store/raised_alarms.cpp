/*
 * Keeps the alarms now up as rows of one table, so they outlast the process: raising writes a row,
 * clearing deletes it. Nothing is cached here; each call prepares its own statement on the file's
 * connection.
 */
#include "gw/store/raised_alarms.h"

namespace kovrin::gw {

namespace {
int64_t ms_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

void RaisedAlarms::raised(const KeptAlarm& a) {
    Statement s(*file_.db,
                "INSERT OR REPLACE INTO alarms(device_id, signal_id, raised_ms, text, value) "
                "VALUES(?, ?, ?, ?, ?)");
    s.bind(1, a.device_id).bind(2, a.signal_id).bind(3, ms_of(a.raised_at));
    s.bind(4, a.text).bind(5, a.value);
    s.run();
}

void RaisedAlarms::cleared(int device_id, const std::string& signal_id) {
    // Clearing an alarm that has no row matches nothing and is no error.
    Statement s(*file_.db, "DELETE FROM alarms WHERE device_id = ? AND signal_id = ?");
    s.bind(1, device_id).bind(2, signal_id);
    s.run();
}

std::vector<KeptAlarm> RaisedAlarms::raised() const {
    std::vector<KeptAlarm> out;
    // A file opened read-only keeps its older layout and may lack the table; preparing the query
    // below would then fail, so the list is empty instead.
    Statement has(*file_.db,
                  "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'alarms'");
    if (!has.step()) return out;
    Statement s(*file_.db,
                "SELECT device_id, signal_id, raised_ms, text, value FROM alarms "
                "ORDER BY device_id, signal_id");
    while (s.step()) {
        KeptAlarm a;
        a.device_id = static_cast<int>(s.int64(0));
        a.signal_id = s.text(1);
        a.raised_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(s.int64(2)));
        a.text = s.text(3);
        a.value = s.text(4);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace kovrin::gw
