// Alarm value texts under a host locale whose decimal point is a comma. A comma
// in the C++ global locale changes no text. Under a comma C locale the value
// texts of rows 1-27 do get a comma, as lexical_cast formats them; only the
// power-failure text of row 28 keeps its point.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "unit/alarm_rig.h"

namespace {

const char* const kPowerFailure = "120200220010";

class CommaPoint : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Restores the C++ and the C global locale on leaving.
class LocaleGuard {
public:
    LocaleGuard() : cpp_(std::locale()), c_(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() {
        std::locale::global(cpp_);
        std::setlocale(LC_ALL, c_.c_str());
    }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    std::locale cpp_;
    std::string c_;
};

std::string stream_text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

void configure(AlarmRig& rig) {
    rig.set(reg::kUa, 22050);
    rig.set(reg::kUb, 22001);
    rig.set(reg::kIc, 1234);
    rig.bus->set32(reg::kCt, 2000000);
    rig.dev->signal_config["110200010010"] = 1;
    rig.dev->signal_config["110200200010"] = 1;
    rig.dev->signal_config[kPowerFailure] = 1;
    rig.dev->signal_thresholds["110200010010"] = 220.0f;
    rig.dev->signal_thresholds["110200200010"] = 300.0f;
}

const Report kPowerFailed =
    report("1", kPowerFailure, "001#交流输入停电告警", "UA:220.5 UB:220.01 UC:0", true);

TEST(AlarmLocale, CommaInTheGlobalStreamLocaleChangesNoText) {
    LocaleGuard guard;
    std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    ASSERT_EQ(stream_text(1234.5), "1.234,5");

    AlarmRig rig;
    configure(rig);
    rig.cycle();

    EXPECT_EQ(rig.reports(),
              (std::vector<Report>{
                  report("1", "110200010010", "001#低压配电屏A相电压过高", "220.5", true),
                  report("1", "110200200010", "001#低压配电屏相电流Ic过大", "246.800003", false),
                  kPowerFailed}));
}

// A locale of the machine whose decimal point is a comma, if it has one.
const char* comma_locale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                             "ru_RU.UTF-8", "ru_RU.utf8", "nl_NL.UTF-8", "es_ES.UTF-8"}) {
        try {
            std::locale loc(name);
            if (std::use_facet<std::numpunct<char>>(loc).decimal_point() == ',') return name;
        } catch (const std::runtime_error&) {
        }
    }
    return nullptr;
}

TEST(AlarmLocale, CommaHostLocaleKeepsThePowerFailureText) {
    const char* name = comma_locale();
    // ./run test generates one and names it: there it must be found.
    if (const char* wanted = std::getenv("KOVRIN_COMMA_LOCALE")) {
        ASSERT_NE(name, nullptr) << "the locale " << wanted << " was not generated";
    }
    if (!name) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    LocaleGuard guard;
    std::locale::global(std::locale(name));
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr);
    ASSERT_EQ(stream_text(220.5), "220,5");

    AlarmRig rig;
    configure(rig);
    rig.cycle();

    const auto reports = rig.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], kPowerFailed);
}

}  // namespace
