// Command-line options of one command: --name VALUE and --flag.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovrin::gw {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `text` as a decimal number ("-12", no leading zero) or 0x hexadecimal
// ("0x1F"), within [min, max]. Octal and anything with trailing text are
// refused. False when it is not such a number.
bool parse_integer(const std::string& text, long long min, long long max, long long& out);

class Options {
public:
    // `with_value` and `flags` name the accepted options (without "--").
    Options(int argc, char** argv, const std::set<std::string>& with_value,
            const std::set<std::string>& flags);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = {}) const;
    // An integer option within [min, max], decimal or 0x hexadecimal;
    // throws UsageError when it is not one.
    long long number(const std::string& name, long long fallback, long long min,
                     long long max) const;

private:
    std::map<std::string, std::string> values_;
};

}  // namespace kovrin::gw
