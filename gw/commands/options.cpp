#include "gw/commands/options.h"

#include <cerrno>
#include <cstdlib>

namespace {
// Short forms of the common options, where a command takes the long one.
const struct {
    const char* short_name;
    const char* long_name;
} kShortOptions[] = {
    {"-c", "config"},
    {"-n", "cycles"},
};
}  // namespace

Options::Options(int argc, char** argv, const std::set<std::string>& with_value,
                 const std::set<std::string>& flags) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h") arg = "--help";
        for (const auto& [short_name, long_name] : kShortOptions)
            if (arg == short_name && with_value.count(long_name))
                arg = std::string("--") + long_name;
        if (arg.compare(0, 2, "--") != 0) throw UsageError("unexpected argument " + arg);
        std::string name = arg.substr(2);
        std::string value;
        const auto eq = name.find('=');
        const bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = name.substr(eq + 1);
            name.erase(eq);
        }
        if (name == "help" || flags.count(name)) {
            if (inline_value) throw UsageError("--" + name + " takes no value");
            values_[name] = "1";
        } else if (with_value.count(name)) {
            if (!inline_value) {
                if (i + 1 >= argc) throw UsageError("--" + name + " needs a value");
                value = argv[++i];
            }
            values_[name] = value;
        } else {
            throw UsageError("unknown option --" + name);
        }
    }
}

std::string Options::get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

long long Options::number(const std::string& name, long long fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(it->second.c_str(), &end, 0);
    if (it->second.empty() || *end != '\0' || errno != 0)
        throw UsageError("--" + name + " needs a number, not " + it->second);
    return v;
}
