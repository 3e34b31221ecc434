// Command-line options of one command: --name VALUE and --flag.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Options {
public:
    // `with_value` and `flags` name the accepted options (without "--").
    Options(int argc, char** argv, const std::set<std::string>& with_value,
            const std::set<std::string>& flags);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = {}) const;
    // An integer option; throws UsageError when it is not one.
    long long number(const std::string& name, long long fallback) const;

private:
    std::map<std::string, std::string> values_;
};
