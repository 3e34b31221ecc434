// The device's virtual operations sit in the slots the gateway expects, and
// the plug-in exports nothing but its entry point.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/plugin_fixture.h"

namespace {
// Itanium C++ ABI: a pointer to a virtual member holds 1 + its vtable offset.
// Where code addresses may be odd (MIPS, ARM) it holds the offset itself and
// marks the member virtual in the lowest bit of the adjustment instead.
template <typename Pmf>
long slot(Pmf pmf) {
    struct Raw {
        std::ptrdiff_t ptr, adj;
    } raw;
    static_assert(sizeof(Pmf) == sizeof(Raw), "unexpected member pointer size");
    std::memcpy(&raw, &pmf, sizeof raw);
    const std::ptrdiff_t offset = (raw.adj & 1) ? raw.ptr : raw.ptr - 1;
    return static_cast<long>(offset / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

using LoadText = int (VDeviceInterface::*)(const std::string&);
using LoadBytes = int (VDeviceInterface::*)(const unsigned char*, int);
}  // namespace

TEST(Abi, VirtualOperationsInGatewayOrder) {
    // The destructor takes two slots (complete and deleting) after UseControllerDb.
    const std::vector<std::pair<const char*, long>> slots = {
        {"Get_Value", slot(&Kovrin::Get_Value)},
        {"LoadFromCache(string)", slot(static_cast<LoadText>(&VDeviceInterface::LoadFromCache))},
        {"LoadFromCache(bytes)", slot(static_cast<LoadBytes>(&VDeviceInterface::LoadFromCache))},
        {"DataId", slot(&Kovrin::DataId)},
        {"DeviceType", slot(&Kovrin::DeviceType)},
        {"DeviceIoControl", slot(&Kovrin::DeviceIoControl)},
        {"RoundDone", slot(&Kovrin::RoundDone)},
        {"UseControllerDb", slot(&Kovrin::UseControllerDb)},
        {"Reset", slot(&Kovrin::Reset) - 2},
        {"InitV", slot(&Kovrin::InitV) - 2},
        {"Init", slot(&Kovrin::Init) - 2},
        {"InitSetting", slot(&Kovrin::InitSetting) - 2},
        {"IsSupportDevice", slot(&Kovrin::IsSupportDevice) - 2},
        {"GetChildVDevice", slot(&Kovrin::GetChildVDevice) - 2},
        {"GetAllChildVDevices", slot(&Kovrin::GetAllChildVDevices) - 2},
        {"SendSP", slot(&Kovrin::SendSP) - 2},
        {"SendDelayData", slot(&Kovrin::SendDelayData) - 2},
        {"SendDoData", slot(&Kovrin::SendDoData) - 2},
        {"ReadDi", slot(&Kovrin::ReadDi) - 2},
        {"ReadAi", slot(&Kovrin::ReadAi) - 2},
        {"Get_SP_Value", slot(&Kovrin::Get_SP_Value) - 2},
        {"RefreshStatus", slot(&Kovrin::RefreshStatus) - 2},
        {"process", slot(&Kovrin::process) - 2},
        {"IsProcessing", slot(&Kovrin::IsProcessing) - 2},
        {"IsStalled", slot(&Kovrin::IsStalled) - 2},
        {"SendData", slot(&Kovrin::SendData) - 2},
        {"SendParityData", slot(&Kovrin::SendParityData) - 2},
        {"OpenPort", slot(&Kovrin::OpenPort) - 2},
        {"ClosePort", slot(&Kovrin::ClosePort) - 2},
        {"process_payload", slot(&Kovrin::process_payload) - 2},
        {"on_error", slot(&Kovrin::on_error) - 2},
        {"RunCheckThreshold", slot(&Kovrin::RunCheckThreshold) - 2},
    };
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i].second, static_cast<long>(i)) << slots[i].first;
}

TEST(Abi, PluginExportsOnlyItsEntryPoint) {
    const std::string cmd = std::string(KOVRIN_NM) + " -D --defined-only " + KOVRIN_PLUGIN_PATH;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        names.push_back(s.substr(s.rfind(' ') + 1));
    }
    ASSERT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(names, std::vector<std::string>{"get_providers"});
}
