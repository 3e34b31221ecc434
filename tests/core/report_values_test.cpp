// The value report's table: how its values are shown, and its compact
// reader against the general JSON parser.
#include "gw/core/plugin/report_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace kovrin::gw;

namespace {

// Each value is looked up by its key in the finished table, and the text to the left of that key
// is checked, so the test relies on a row showing its value before its key. The keys cover four
// ways of showing a value: 20 stays whole, 230.0 gets two decimals and V, 0.0 keeps one decimal
// and a degree sign, and the time is padded.
TEST(ReportTable, ReadingsKeepTheirDecimalsAndRatiosStayWhole) {
    const std::string table =
        report_table(R"({"CT":20,"A相电压":230.0,"B相相角":0.0,"更新时间":"2026-1-2 3:4:5"})");
    struct Case {
        const char* key;
        const char* shown;
    };
    // The blanks are part of what is expected: " 20 " would not match a ratio shown as 20.00 or
    // 120, and the blank before 230.00 rules out further digits in front.
    const Case cases[] = {{"CT", " 20 "},
                          {"A相电压", " 230.00 V"},
                          {"B相相角", " 0.0 °"},
                          {"更新时间", " 2026-01-02 03:04:05"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto at = table.find(c.key);
        ASSERT_NE(at, std::string::npos) << table;
        // Cuts from the start of the line through the first byte of the key: with the line break
        // at 50 and the key at 80, 30 bytes from 51. On the table's first line rfind gives npos,
        // and unsigned wrap-around makes the start 0 and the length at + 1.
        const std::string line =
            table.substr(table.rfind('\n', at) + 1, at - table.rfind('\n', at));
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    }
}

// The plug-in writes its update time unpadded; a person reads it padded.
TEST(ReportTable, UpdateTimesArePaddedAndOtherTextsKept) {
    // Padding needs a whole date and time with nothing after it: 3:4:5 becomes 03:04:05, while a
    // date alone, an empty text or one with a tail comes back unchanged.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"2026-1-2 3:4:5", "2026-01-02 03:04:05"},
        {"2026-12-18 18:56:0", "2026-12-18 18:56:00"},
        {"2026-12-18 18:56:00", "2026-12-18 18:56:00"},
        {"2026-1-2 3:4:5 extra", "2026-1-2 3:4:5 extra"},
        {"2026-1-2", "2026-1-2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(padded_update_time(c.text), c.shown) << c.text;
}

// An alarm's value for a person: rounded to its unit's decimals, with the
// unit; what is not a number of a known signal stays as the plug-in wrote it.
TEST(ReadableTexts, AlarmValuesAreRoundedToTheirUnit) {
    // The signal picks both unit and decimals: two for V, three for A, so 400.5 reads 400.500 A.
    // The nan row matters because strtod takes that text for a number, yet it has to come back as
    // written.
    const struct {
        const char* signal;
        const char* value;
        const char* shown;
    } cases[] = {
        {"110200010010", "220.300003", "220.30 V"},
        {"110200240010", "401.5", "401.50 V"},
        {"110200160010", "400.5", "400.500 A"},
        {"120200220010", "0", "0.00 V"},
        {"110200010010", "-3.25", "-3.25 V"},
        {"000000000000", "220.300003", "220.300003"},
        {"110200010010", "220,3", "220,3"},
        {"110200010010", "nan", "nan"},
        {"110200010010", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signal_value_text(c.signal, c.value), c.shown) << c.signal << " " << c.value;
    EXPECT_EQ(signal_readable("110200010010", "001#低压配电屏A相电压过高"),
              "Phase A voltage high (001#低压配电屏A相电压过高)");
    EXPECT_EQ(signal_readable("000000000000", "text"), "text");
}

// The report's own compact text is read without the general JSON parser;
// every text must read as that parser reads it, the odd ones included.
TEST(ReportNumbers, EveryTextReadsAsTheJsonParserReadsIt) {
    // No row says what its text should give: the general parser's answer is the expectation.
    // 9007199254740993, for one, is 2^53 + 1, which a double cannot hold, so both readers must
    // round it to the same neighbour.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"as the writer gives it: characters beyond ASCII escaped",
         R"({"A\u76f8\u7535\u538b":230.50000762939453,"CT":20,"PT":1,)"
         R"("\u9891\u7387":50.009998321533203,"\u66f4\u65b0\u65f6\u95f4":"2026-1-2 3:4:5"})"
         "\n"},
        {"characters beyond ASCII as they are",
         R"({"A相电压":230.5,"CT":20,"正向有功电能":37050.0,"频率":50.01,"更新时间":"2026-1-2"})"},
        {"short escapes and a surrogate pair",
         R"({"\u9891\u7387":1,"x\n\"\/":2,"\ud83d\ude00":3})"},
        {"an escaped NUL", R"({"\u9891\u7387\u0000":1})"},
        {"empty", "{}"},
        {"white space between members", "{ \"频率\" : 49.98 , \"CT\": 5 }"},
        {"a key repeated: the last holds", R"({"频率":49.98,"频率":50.02})"},
        {"negative zero and negatives", R"({"A相电压":-0,"B相电压":-0.0,"C相电压":-12.5})"},
        {"exponents", R"({"A相电压":2.305e2,"B相电压":1E-3,"C相电压":5e+1})"},
        {"integers past 2^53 and past 64 bits",
         R"({"A相电压":9007199254740993,"B相电压":18446744073709551615,"C相电压":99999999999999999999})"},
        {"out of range", R"({"A相电压":1e400})"},
        {"a leading zero", R"({"A相电压":0230})"},
        {"a string with an escape", R"({"更新时间":"2026\u002d1-2","频率":50})"},
        {"a string where a number belongs", R"({"频率":"50.01"})"},
        {"true, false and null", R"({"频率":true,"CT":false,"PT":null})"},
        {"nested", R"({"频率":{"v":50},"CT":[1]})"},
        {"unknown keys", R"({"x":1,"频率":50.5,"y":"z"})"},
        {"trailing text", R"({"频率":50.5}x)"},
        {"cut short", R"({"频率":50.)"},
        {"not an object", "[1,2]"},
        {"not JSON", "value report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportNumbers fast, full;
        const bool read = parse_report(c.text, fast);
        ASSERT_EQ(read, parse_report_full(c.text, full));
        // Both refused the text; what either left in its result is not compared.
        if (!read) continue;
        EXPECT_EQ(fast.updated, full.updated);
        ASSERT_EQ(fast.numbers.size(), full.numbers.size());
        for (size_t i = 0; i < fast.numbers.size(); ++i) {
            const double a = fast.numbers[i], b = full.numbers[i];
            // NaN does not equal itself, so two NaNs are matched by isnan; 0.0 == -0.0 holds, so
            // the sign bit is compared as well to tell -0 from 0.
            EXPECT_TRUE((std::isnan(a) && std::isnan(b)) ||
                        (a == b && std::signbit(a) == std::signbit(b)))
                << report_value_rows()[i].key << ": " << a << " against " << b;
        }
    }
}
}  // namespace
