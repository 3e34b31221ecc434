// A sink that keeps every host call of a device, in order, with its arguments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/sink.h"

namespace kovrin::framework {

struct RecordedCall {
    std::string op;
    std::vector<std::string> args;
    std::vector<unsigned char> bytes;  // SendSP and SaveDeviceHistory payloads
};

class Recorder : public HostSink {
public:
    void send_sp(SMDVDevice& dev, int data_id, const unsigned char* data, unsigned length,
                 bool urgent) override;
    void save_history(SMDVDevice& dev, const unsigned char* data, unsigned length) override;
    bool check_ao_report(SMDVDevice& dev, const std::string& id, float value) override;
    void check_threshold(SMDVDevice& dev, const std::string& id, const std::string& text,
                         float value, int level) override;
    bool do_batch_check(SMDVDevice& dev, const std::vector<rule_value>& rules) override;
    void check_threshold_bool(SMDVDevice& dev, int config, const std::string& signal_id,
                              const std::string& point_id, const std::string& text,
                              const std::string& value, bool active, unsigned short level) override;
    void open_port(SMDVDevice& dev) override;
    void reset(SMDVDevice& dev) override;
    void refresh_status(SMDVDevice& dev) override;

    std::vector<RecordedCall> calls;
    // Answers of the value checks: per signal id, and for the batch check.
    std::map<std::string, bool> ao_answers;
    bool batch_answer = false;

    // The calls named `op`, in order.
    std::vector<RecordedCall> named(const std::string& op) const;
    void clear() { calls.clear(); }
};

// Text of a float as the recorder writes it: nine significant digits.
std::string float_text(float v);

}  // namespace kovrin::framework
