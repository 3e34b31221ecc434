// A data device: one packed record, the shared configuration, cache loads
// and the completion of each acquisition cycle.
#pragma once

#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "host/spmodbus.h"

// Keeps a device's latest reading as one raw struct and runs the steps that close an acquisition
// cycle. InitSetting puts the device id into the record and reads the mode before Base sees the
// configuration. A record restored by LoadFromCache goes through the same RoundDone as a finished
// cycle: stamp, send, check thresholds, save history. The record is cleared, copied and sent as
// bytes, so Data must be a trivially copyable type.
template <typename Data, typename Base, int SpId>
class UniDataDevice : public Base {
public:
    UniDataDevice() : b_mode(1), report(Json::nullValue) { std::memset(&record, 0, sizeof(Data)); }
    ~UniDataDevice() override = default;

    int InitSetting(const Json::Value& config) override {
        record.device_id = static_cast<uint32_t>(this->DataId());
        // A configuration that is not an object (nor null) makes jsoncpp throw
        // here; the exception is the host's, and Base::InitSetting does not run.
        const Json::Value& app = config["appSetting"];
        if (!app.isNull() && app.type() == Json::objectValue) {
            const Json::Value& mode = app["b_mode"];
            // The value goes through text, so 2.7 and "2.7" both give 2. Text that is no number
            // gives 0, not the default of 1.
            if (!mode.isNull()) b_mode = truncate_to_int(std::atof(mode.asString().c_str()));
        }
        return Base::InitSetting(config);
    }

    using Base::LoadFromCache;
    int LoadFromCache(const unsigned char* data, int length) override {
        // A size mismatch leaves the record untouched and starts no cycle.
        if (length != static_cast<int>(sizeof(Data))) return 0;
        std::memcpy(&record, data, sizeof(Data));
        this->data_ready = true;
        this->RoundDone();
        return 1;
    }

    void RoundDone() override {
        if (!this->data_ready) this->data_ready = true;
        this->last_update = boost::posix_time::second_clock::local_time();
        const ttime stamp = get_ttime(this->last_update);
        // Stamped before the record is sent and saved, so both carry this time; for a cached
        // record it replaces the stored one.
        std::memcpy(&record.update_time, &stamp, sizeof(ttime));
        this->SendSP(SpId, reinterpret_cast<const unsigned char*>(&record), sizeof(Data), false);
        this->Reset();
        this->status_word = 1;
        // Lowered before the checks, which from here on only raise it in this method.
        this->check_flag = false;
        this->RunCheckThreshold();
        for (const std::string& listed : this->ao_ids) {
            const std::string id = listed;
            auto it = this->ao_values.find(id);
            if (it == this->ao_values.end()) continue;
            if (this->CheckAOReport(id, it->second)) this->check_flag = true;
            this->CheckThreshold(id, std::string(), it->second, 1);
        }
        std::cout << "rvSize is " << this->rule_values.size() << std::endl;
        if (this->DoBatchCheckThreshold(this->rule_values)) this->check_flag = true;
        this->SaveDeviceHistory(reinterpret_cast<const unsigned char*>(&record), sizeof(Data));
        // Emptied only after the batch check has used the values, so they do not count again in
        // the next cycle.
        this->rule_values.clear();
    }

    virtual void RunCheckThreshold() {}

    Data record;
    int b_mode;
    boost::posix_time::ptime report_stamp;
    std::mutex report_mutex;
    Json::Value report;

private:
    // Toward zero; beyond the int range it saturates, and not-a-number gives 0.
    static int truncate_to_int(double v) {
        // Comes first because not-a-number fails both comparisons below and would reach the cast,
        // which is undefined for it.
        if (std::isnan(v)) return 0;
        if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
        if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
        return static_cast<int>(v);
    }
};
