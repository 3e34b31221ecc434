// What the framework does with a device's publications, alarm reports and
// history. The recorder keeps them for tests; the runner publishes them.
#pragma once

#include <string>
#include <vector>

#include "host/types.h"

// A forward declaration is enough, since the sinks take devices by reference.
class SMDVDevice;

// Named by host/vdevice.h: global, as the host's own types.
class HostSink {
public:
    // Lets a sink be destroyed through a pointer to this interface.
    virtual ~HostSink() = default;
    virtual void send_sp(SMDVDevice& dev, int data_id, const unsigned char* data, unsigned length,
                         bool urgent) = 0;
    virtual void save_history(SMDVDevice& dev, const unsigned char* data, unsigned length) = 0;
    // The caller gets a yes or no back, so an implementation has to decide before it returns.
    virtual bool check_ao_report(SMDVDevice& dev, const std::string& id, float value) = 0;
    virtual void check_threshold(SMDVDevice& dev, const std::string& id, const std::string& text,
                                 float value, int level) = 0;
    virtual bool do_batch_check(SMDVDevice& dev, const std::vector<rule_value>& rules) = 0;
    // The value comes as text, unlike the float of check_threshold, with the on or off state
    // beside it.
    virtual void check_threshold_bool(SMDVDevice& dev, int config, const std::string& signal_id,
                                      const std::string& point_id, const std::string& text,
                                      const std::string& value, bool active,
                                      unsigned short level) = 0;
    // Returns nothing: a sink that cannot open the port has no way to say so here, and
    // SMDSPDevice::OpenPort reports 0 regardless.
    virtual void open_port(SMDVDevice& dev) = 0;
    virtual void reset(SMDVDevice& dev) = 0;
    // The framework's own status refresh at the start of a poll.
    virtual void refresh_status(SMDVDevice&) {}
};

namespace kovrin::framework {

// Accepts everything and keeps nothing.
class NullSink : public HostSink {
public:
    void send_sp(SMDVDevice&, int, const unsigned char*, unsigned, bool) override {}
    void save_history(SMDVDevice&, const unsigned char*, unsigned) override {}
    // False is the fixed answer, whatever the value.
    bool check_ao_report(SMDVDevice&, const std::string&, float) override { return false; }
    void check_threshold(SMDVDevice&, const std::string&, const std::string&, float, int) override {
    }
    bool do_batch_check(SMDVDevice&, const std::vector<rule_value>&) override { return false; }
    void check_threshold_bool(SMDVDevice&, int, const std::string&, const std::string&,
                              const std::string&, const std::string&, bool,
                              unsigned short) override {}
    void open_port(SMDVDevice&) override {}
    void reset(SMDVDevice&) override {}
};

}  // namespace kovrin::framework
