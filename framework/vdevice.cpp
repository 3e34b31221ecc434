/*
 * Supplies the behaviour a device inherits until it overrides it: fixed answers for loading,
 * settings and point reads, and forwarding of publications, history and threshold checks to the
 * attached sink, with the device itself as first argument. Without a sink the forwarding calls do
 * nothing and still return a value, so a device can run unobserved.
 */
#include "host/vdevice.h"

#include "framework/sink.h"

VDeviceInterface::~VDeviceInterface() = default;

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::LoadFromCache(const unsigned char*, int) { return 0; }

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& out_used) {
    // Cleared on refusal too, so the caller is not left with a stale length beside the -1.
    out_used = 0;
    return -1;
}

void SMDVDevice::RoundDone() {}

void SMDVDevice::Reset() {
    if (sink_) sink_->reset(*this);
}

int SMDVDevice::InitV(SMDVDevice*, unsigned id, const Json::Value&) {
    data_id = static_cast<int>(id);
    return 0;
}

int SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned id, const Json::Value&) {
    // Held weakly: the device does not keep its controller alive.
    controller_ = std::move(controller);
    data_id = static_cast<int>(id);
    return 0;
}

int SMDVDevice::InitSetting(const Json::Value&) { return 0; }

bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == device_type; }

int SMDVDevice::SendSP(int id, const unsigned char* data, unsigned length, bool urgent) {
    if (sink_) sink_->send_sp(*this, id, data, length, urgent);
    return 0;
}

int SMDVDevice::SendDelayData(int) { return 0; }
int SMDVDevice::SendDoData(int, char) { return 0; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0.0f; }
std::string SMDVDevice::Get_SP_Value(unsigned, const std::string&) { return {}; }

bool SMDVDevice::CheckAOReport(const std::string& signal_id, float value) {
    return sink_ ? sink_->check_ao_report(*this, signal_id, value) : false;
}

bool SMDVDevice::CheckThreshold(const std::string& signal_id, const std::string& text,
                                const float& value, int level) {
    // The result is false with or without a sink, while CheckAOReport and DoBatchCheckThreshold
    // return the sink's own answer.
    if (sink_) sink_->check_threshold(*this, signal_id, text, value, level);
    return false;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    return sink_ ? sink_->do_batch_check(*this, rules) : false;
}

bool SMDVDevice::CheckThresholdBool(int config, const std::string& signal_id,
                                    const std::string& point_id, const std::string& text,
                                    const std::string& value, bool active, unsigned short level) {
    if (sink_)
        sink_->check_threshold_bool(*this, config, signal_id, point_id, text, value, active, level);
    // Echoes the caller's state; the sink has no say in it.
    return active;
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned length) {
    if (sink_) sink_->save_history(*this, data, length);
    return 0;
}
