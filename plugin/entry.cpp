/*
 * Gives the gateway a list holding one KovrinProvider, through which it can create meter devices.
 */
#include <memory>
#include <vector>

#include "plugin/kovrin_provider.h"

// Default visibility keeps the symbol exported even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> provider = std::make_shared<KovrinProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
