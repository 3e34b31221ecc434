/*
 * Passes the device's port opening and status refresh on to its sink, leaves setup and reset to
 * the base class, and answers the raw byte calls with fixed results.
 */
#include "host/spdevice.h"

#include "framework/sink.h"

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { SMDVDevice::Reset(); }

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned id,
                      const Json::Value& config) {
    return SMDVDevice::Init(std::move(controller), id, config);
}

int SMDSPDevice::RefreshStatus() {
    // A device may have no sink; the refresh then does nothing and still returns 1.
    if (sink()) sink()->refresh_status(*this);
    return 1;
}

int SMDSPDevice::process(unsigned char*, unsigned) { return 0; }
bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }
// Always -1: no raw bytes are sent through this class.
int SMDSPDevice::SendData(const unsigned char*, unsigned) { return -1; }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned, EnumParity) { return -1; }

int SMDSPDevice::OpenPort() {
    if (sink()) sink()->open_port(*this);
    return 0;
}

void SMDSPDevice::ClosePort() {}
