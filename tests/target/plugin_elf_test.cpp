// kovrin.so as the gateway's loader sees it.
#include <elf.h>
#include <gtest/gtest.h>

#include "kovrin_version.h"
#include "target/elf_image.h"
#include "target/gateway.h"

TEST(PluginElf, BuiltForTheMachineThatLoadsIt) {
    const ElfImage plugin = read_elf(KOVRIN_PLUGIN_PATH);
    const ElfImage self = read_elf("/proc/self/exe");
    EXPECT_EQ(plugin.type, ET_DYN);
    EXPECT_EQ(plugin.elf_class, self.elf_class);
    EXPECT_EQ(plugin.data, self.data);
    EXPECT_EQ(plugin.machine, self.machine);
}

namespace {
// e_flags ABI field of MIPS objects (not in every <elf.h>).
constexpr uint32_t kMipsAbiMask = 0x0000F000;
constexpr uint32_t kMipsAbiO32 = 0x00001000;
}  // namespace

TEST(PluginElf, Mips32LittleEndianOnTheGateway) {
    SKIP_UNLESS_GATEWAY();
    const ElfImage plugin = read_elf(KOVRIN_PLUGIN_PATH);
    EXPECT_EQ(plugin.elf_class, ELFCLASS32);
    EXPECT_EQ(plugin.data, ELFDATA2LSB);
    EXPECT_EQ(plugin.machine, EM_MIPS);
    // o32, the gateway's ABI: not n32.
    EXPECT_EQ(plugin.flags & EF_MIPS_ABI2, 0u);
    EXPECT_EQ(plugin.flags & kMipsAbiMask, kMipsAbiO32);
}

TEST(PluginElf, DynamicSymbolsDefineOnlyTheEntryPoint) {
    const ElfImage plugin = read_elf(KOVRIN_PLUGIN_PATH);
    EXPECT_EQ(plugin.exported, std::vector<std::string>{"get_providers"});
}

// The version is read from the file, without loading it.
TEST(PluginElf, CarriesItsVersionInAPackageNote) {
    const ElfImage plugin = read_elf(KOVRIN_PLUGIN_PATH);
    std::vector<std::string> metadata;
    for (const auto& note : plugin.notes)
        if (note.owner == "FDO" && note.type == 0xcafe1a7e) metadata.push_back(note.desc);
    EXPECT_EQ(metadata,
              std::vector<std::string>{
                  R"({"type":"deb","name":"kovrin-plugin","version":")" KOVRIN_VERSION R"("})"});
}
