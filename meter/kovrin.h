// The three-phase meter device.
#pragma once

#include "device/uni_data_device.h"
#include "meter/kovrin_data.h"

class Kovrin : public UniDataDevice<Kovrin_Data_t, SPModbus, 5156> {
public:
    Kovrin();
    ~Kovrin() override;

    float Get_Value(unsigned var_id, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_used) override;
    int InitSetting(const Json::Value& config) override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type regs, unsigned count) override;
    void RunCheckThreshold() override;

    int write_result;
    int write_expected;

private:
    int write_one(const void* in, int in_len);
    int write_many(const void* in, int in_len);
    int confirm_write();
    int report_text(void* out, int out_len, int& out_used);
    int report_address(void* out, int out_len, int& out_used);
    void refresh_report();

    // The 801 text of the current report, empty until written; under
    // report_mutex. Once the report's address is out, its holder may change
    // the object, so every 801 serialises it afresh.
    std::string report_json;
    bool report_shared = false;
};
