// The plug-in's version as an ELF note (the packaging metadata note that
// `readelf -n` shows): it is found without loading the library and adds no
// symbol.
#include <cstdint>

#include "kovrin_version.h"

namespace {
#define KOVRIN_PACKAGE_METADATA \
    "{\"type\":\"deb\",\"name\":\"kovrin-plugin\",\"version\":\"" KOVRIN_VERSION "\"}"

constexpr uint32_t kPackageMetadata = 0xcafe1a7e;
constexpr uint32_t padded(uint32_t n) { return (n + 3) & ~3u; }

struct PackageNote {
    uint32_t name_size;
    uint32_t desc_size;
    uint32_t type;
    char name[4];
    char desc[padded(sizeof(KOVRIN_PACKAGE_METADATA))];
};

[[gnu::used, gnu::section(".note.package"), gnu::aligned(4)]] const PackageNote package_note = {
    4, sizeof(KOVRIN_PACKAGE_METADATA), kPackageMetadata, "FDO", KOVRIN_PACKAGE_METADATA};
}  // namespace
