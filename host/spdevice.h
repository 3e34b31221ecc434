// Serial-port device base of the gateway framework.
#pragma once

#include "host/vdevice.h"

// The virtuals added here follow those of SMDVDevice in the virtual table. Moving or inserting one
// shifts the slots that already built gateway or plug-in code calls through.
class SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    void Reset() override;
    int Init(std::weak_ptr<SMDController> controller, unsigned id,
             const Json::Value& config) override;

    // Kovrin's override calls this version first, then queues the first register block of a round.
    virtual int RefreshStatus();
    virtual int process(unsigned char* data, unsigned length);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned length);
    virtual int SendParityData(const unsigned char* data, unsigned length, EnumParity parity);
    virtual int OpenPort();
    virtual void ClosePort();

    int baud_rate = 0;  // none: the device sets its line speed
    EnumParity parity = PARITY_NONE;
};
