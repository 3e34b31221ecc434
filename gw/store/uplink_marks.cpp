#include "gw/store/uplink_marks.h"

namespace kovrin::gw {

void UplinkMarks::track_uplink(const std::string& uplink, const std::vector<int>& devices) {
    Statement s(*file_.db,
                "INSERT OR IGNORE INTO deliveries(uplink, device_id, seq) VALUES(?, ?, ?)");
    for (int d : devices) {
        s.bind(1, uplink).bind(2, d).bind(3, reader_.newest_seq(d));
        s.run();
    }
}

int64_t UplinkMarks::delivered(const std::string& uplink, int device_id) const {
    Statement s(*file_.db, "SELECT seq FROM deliveries WHERE uplink = ? AND device_id = ?");
    s.bind(1, uplink).bind(2, device_id);
    return s.step() ? s.int64(0) : 0;
}

void UplinkMarks::set_delivered(const std::string& uplink, int device_id, int64_t seq) {
    Statement s(*file_.db,
                "INSERT OR REPLACE INTO deliveries(uplink, device_id, seq) VALUES(?, ?, ?)");
    s.bind(1, uplink).bind(2, device_id).bind(3, seq);
    s.run();
}

void UplinkMarks::set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) {
    Transaction txn(*file_.db);
    for (const auto& [device, seq] : marks) set_delivered(uplink, device, seq);
    txn.commit();
}

std::vector<std::string> UplinkMarks::announced(const std::string& uplink) const {
    std::vector<std::string> out;
    if (!file_.layout.seq_column) return out;
    Statement s(*file_.db, "SELECT topic FROM announced WHERE uplink = ? ORDER BY topic");
    s.bind(1, uplink);
    while (s.step()) out.push_back(s.text(0));
    return out;
}

void UplinkMarks::set_announced(const std::string& uplink, const std::vector<std::string>& topics) {
    Transaction txn(*file_.db);
    Statement del(*file_.db, "DELETE FROM announced WHERE uplink = ?");
    del.bind(1, uplink).run();
    Statement ins(*file_.db, "INSERT OR IGNORE INTO announced(uplink, topic) VALUES(?, ?)");
    for (const auto& t : topics) {
        ins.bind(1, uplink).bind(2, t);
        ins.run();
    }
    txn.commit();
}

}  // namespace kovrin::gw
