// Device base classes of the gateway framework. The order of the virtual
// operations below is the gateway's ABI: never reorder or insert.
#pragma once

#include <json/json.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/controller.h"
#include "host/types.h"

// Declared only: the device stores a pointer, so this header needs no definition of the sink.
class HostSink;

class VDeviceInterface {
public:
    // The default has no value to offer and throws, so a caller must be ready for
    // std::out_of_range even from a device that overrides nothing.
    virtual float Get_Value(unsigned /*var_id*/, const std::string& /*name*/) const {
        throw std::out_of_range("数据未就绪");
    }
    // Passes the string's length along, so data with zero bytes inside arrives whole. A class that
    // overrides just the pointer overload hides this one unless it adds a using declaration, as
    // SMDVDevice does.
    virtual int LoadFromCache(const std::string& data) {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size()));
    }
    virtual int LoadFromCache(const unsigned char* data, int length) = 0;
    // Kovrin::InitSetting copies this number into its record, so data_id has to be set before that
    // call.
    virtual int DataId() const { return data_id; }
    virtual const std::string& DeviceType() const { return device_type; }
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& out_used) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return use_controller_db; }
    // Declared after the other virtuals, and its place in the virtual table counts as much as
    // theirs.
    virtual ~VDeviceInterface();

    int data_id = 0;
    std::string device_type;
    bool use_controller_db = false;
};

// The common device state and the default operations that serial and Modbus devices build on.
// Derived plug-in classes use the public fields directly, so their types and order are part of the
// binary layout too.
class SMDVDevice : public VDeviceInterface {
public:
    SMDVDevice();
    ~SMDVDevice() override;

    using VDeviceInterface::LoadFromCache;
    int LoadFromCache(const unsigned char* data, int length) override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_used) override;
    void RoundDone() override;

    // Called by Kovrin once the reply to a write has been judged, as well as being open to outside
    // callers.
    virtual void Reset();
    virtual int InitV(SMDVDevice* parent, unsigned id, const Json::Value& config);
    virtual int Init(std::weak_ptr<SMDController> controller, unsigned id,
                     const Json::Value& config);
    virtual int InitSetting(const Json::Value& config);
    virtual bool IsSupportDevice(const std::string& type) const;
    // The defaults for a device without children: an empty pointer here and an empty list below,
    // so a caller must test the pointer before use.
    virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned /*id*/) { return {}; }
    virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
    virtual int SendSP(int data_id, const unsigned char* data, unsigned length, bool urgent);
    virtual int SendDelayData(int channel);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual std::string Get_SP_Value(unsigned var_id, const std::string& name);

    bool CheckAOReport(const std::string& signal_id, float value);
    bool CheckThreshold(const std::string& signal_id, const std::string& text, const float& value,
                        int level);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    bool CheckThresholdBool(int config, const std::string& signal_id, const std::string& point_id,
                            const std::string& text, const std::string& value, bool active,
                            unsigned short level);
    int SaveDeviceHistory(const unsigned char* data, unsigned length);

    // Where this device's publications, alarms and history go (not owned).
    void attach_sink(HostSink* sink) { sink_ = sink; }
    // Null until attach_sink has been called. The device does not delete the sink, which must
    // outlive its use here.
    HostSink* sink() const { return sink_; }

    // While this is false, Kovrin::Get_Value reports the data as not ready and does not look at
    // last_update.
    bool data_ready = false;
    // Local time, because Get_Value subtracts it from the local clock to find the data's age. It
    // starts as not-a-date-time, so it needs a real value before data_ready is set.
    boost::posix_time::ptime last_update;
    uint16_t status_word = 0;
    bool check_flag = false;
    std::vector<std::string> ao_ids;
    std::map<std::string, float> ao_values;
    std::vector<rule_value> rule_values;
    std::map<std::string, int> signal_config;
    std::map<std::string, float> signal_thresholds;

protected:
    // Weak, so a device does not keep the controller alive; it has to be locked and tested before
    // use.
    std::weak_ptr<SMDController> controller_;

private:
    HostSink* sink_ = nullptr;
};
