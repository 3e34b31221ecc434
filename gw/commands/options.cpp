/*
 * Parses a command's arguments into a map from option name to text, and converts numbers only when
 * they are asked for. The constructor checks names and the presence of values against the two sets
 * the command gives. number() then applies parse_integer and the range. Whatever is wrong with the
 * input surfaces as a UsageError whose text names the option or argument.
 */
#include "gw/commands/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "gw/core/config/config_keys.h"
#include "gw/core/plugin/plugin_chatter.h"

namespace kovrin::gw {

namespace {
// Short forms of the common options, where a command takes the long one.
const struct {
    const char* short_name;
    const char* long_name;
} kShortOptions[] = {
    {"-c", "config"},
    {"-n", "cycles"},
    {"-d", "detail"},
};
}  // namespace

Options::Options(int argc, char** argv, const std::set<std::string>& with_value,
                 const std::set<std::string>& flags) {
    // "-n 5", "--cycles 5" and "--cycles=5" all store "5" under "cycles" where the command takes
    // that option. When an option is repeated, the last value wins.
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h") arg = "--help";
        if (arg == "-v") arg = "--verbose";
        // A short form is expanded only if the command takes its long option; otherwise it stays
        // as typed and is refused just below as an unexpected argument.
        for (const auto& [short_name, long_name] : kShortOptions)
            if (arg == short_name && with_value.count(long_name))
                arg = std::string("--") + long_name;
        if (arg.compare(0, 2, "--") != 0) throw UsageError("unexpected argument " + arg);
        std::string name = arg.substr(2);
        std::string value;
        // Only the first '=' splits, so a value may itself contain one.
        const auto eq = name.find('=');
        const bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = name.substr(eq + 1);
            name.erase(eq);
        }
        // Acts at once and is not stored, so has("verbose") stays false.
        if (name == "verbose") {
            if (inline_value) throw UsageError("--verbose takes no value");
            route_plugin_chatter().set_shown(true);
        } else if (name == "help" || flags.count(name)) {
            if (inline_value) throw UsageError("--" + name + " takes no value");
            values_[name] = "1";
        } else if (with_value.count(name)) {
            // The next argument is the value whatever it looks like, which lets "-12" through as a
            // negative number; advancing i keeps it from being parsed as an option.
            if (!inline_value) {
                if (i + 1 >= argc) throw UsageError("--" + name + " needs a value");
                value = argv[++i];
            }
            values_[name] = value;
        } else {
            // Options starting with "test-" are accepted when a command lists them but are never
            // suggested.
            std::vector<ConfigKey> known = {{"help", ""}, {"verbose", ""}};
            for (const auto* set : {&with_value, &flags})
                for (const auto& option : *set)
                    if (option.rfind("test-", 0) != 0) known.push_back({option.c_str(), ""});
            const std::string near = nearest_key(name, known);
            throw UsageError("unknown option --" + name +
                             (near.empty() ? "" : ": did you mean --" + near + "?"));
        }
    }
}

// The fallback is for an option that was not given; "--name=" stores an empty text, and that is
// returned as it is.
std::string Options::get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

bool parse_integer(const std::string& text, long long min, long long max, long long& out) {
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++at;
    int base = 10;
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        base = 16;
        at += 2;
    }
    const std::string digits = text.substr(at);
    if (digits.empty()) return false;
    // Checked by hand because strtoull would skip leading spaces, take a second sign and stop
    // quietly at trailing text.
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    // "0" passes, "010" is refused; "0x010" is fine, as its base is not in doubt.
    if (base == 10 && digits.size() > 1 && digits[0] == '0') return false;  // octal to some
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
    // Capping the magnitude at LLONG_MAX keeps the negation below from overflowing; the lowest
    // number accepted is therefore LLONG_MIN + 1. out is untouched on every failure.
    if (errno == ERANGE || magnitude > static_cast<unsigned long long>(LLONG_MAX)) return false;
    const long long v =
        negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v < min || v > max) return false;
    out = v;
    return true;
}

long long Options::number(const std::string& name, long long fallback, long long min,
                          long long max) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    const std::string& text = it->second;
    long long v = 0;
    if (parse_integer(text, min, max, v)) return v;
    // The second try, without the caller's range, only picks the message: with 1 to 10 allowed,
    // "12" is told the range while "12x" is told that a number is needed.
    if (parse_integer(text, LLONG_MIN, LLONG_MAX, v))
        throw UsageError("--" + name + " must be from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not " + text);
    // A text ending in a digit, such as "010", was probably meant as a number, so the accepted
    // notations are added; "ten" gets no such hint.
    const bool digits = !text.empty() && std::isdigit(static_cast<unsigned char>(text.back()));
    throw UsageError("--" + name + " needs a number, not " + text +
                     (digits ? " (decimal, or 0x hexadecimal)" : ""));
}

}  // namespace kovrin::gw
