// The dashboard of `watch` rendered into screens of fixed sizes: nothing
// it draws is wider or longer than the screen, every meter has its row (a
// page at a time), and one meter's detail fits a terminal of 80 x 24.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gw/core/plugin/report_values.h"
#include "gw/outputs/console_view.h"

using namespace kovrin::gw;

namespace {
// Several numbers carry the long tail of a float widened to double, such as 220.30000305175781,
// and the time 7:5:9 lacks leading zeros. The tests below rely on both to check that values are
// rounded and times padded before display.
const char kReport[] =
    R"({"PT":1,"CT":20,"A相电压":220.30000305175781,"B相电压":233.33999633789062,)"
    R"("C相电压":232.83999633789062,"平均相电压":228.83000183105469,"AB线电压":392.92,)"
    R"("BC线电压":403.72,"CA线电压":392.48,"平均线电压":396.37,"A相电流":44.22,)"
    R"("B相电流":49.04,"C相电流":27.94,"平均电流":40.4,"零线电流":1.14,"A相有功功率":9.54,)"
    R"("B相有功功率":11.06,"C相有功功率":6.26,"总有功功率":26.88,"总功率因数":0.955,)"
    R"("频率":50.009998321533203,"正向有功总电能":37050.05078125,"更新时间":"2026-12-18 7:5:9"})";

// Builds a meter with the values of kReport and fixed counters, which the totals test multiplies.
// The parse is checked with EXPECT_TRUE because the fatal ASSERT macros cannot be used in a
// function that returns a value.
DashboardMeter meter(int id, size_t alarms = 0) {
    DashboardMeter m;
    m.device_id = id;
    m.port = "/dev/ttyUSB" + std::to_string(id);
    m.state = "fresh";
    m.status = "不支持变量";
    m.cycles = 12;
    m.counters.requests = 73;
    m.counters.errors = 1;
    m.last_error = "slave 1 read 2x4 on /dev/ttyUSB0: bad CRC in the reply";
    EXPECT_TRUE(parse_report(kReport, m.values));
    // The first two ids are the ones the tests expect to be labelled "Phase A voltage high" and
    // "Phase B voltage high", so keep them in front.
    const char* const signals[] = {"110200010010", "110200060010", "110200110010", "110200240010",
                                   "110200290010", "110200340010", "110200160010", "110200180010",
                                   "110200200010", "110200020010", "110200070010", "110200120010"};
    // The second bound caps the alarms at the twelve ids listed; asking for more still gives
    // twelve.
    for (size_t i = 0; i < alarms && i < std::size(signals); ++i)
        m.alarms[signals[i]] = "241.500000";
    return m;
}

// Ids count from 1 while alarms cycle through 0, 1 and 2, so meter 1 has none, meter 2 has one and
// meter 3 has two. The row tests look at meter 3 because of its two alarms.
DashboardView overview_of(size_t meters) {
    DashboardView v;
    v.clock = "18:56:00";
    for (size_t i = 0; i < meters; ++i) v.meters.push_back(meter(static_cast<int>(i + 1), i % 3));
    return v;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Crosses each view with each screen size. Even a 1 x 1 screen must give at least one line, and no
// line may go past its single column.
TEST(Dashboard, NothingDrawnExceedsTheScreen) {
    struct Screen {
        int width, height;
    };
    const Screen screens[] = {{80, 24}, {200, 50}, {40, 15}, {20, 5}, {1, 1}};
    DashboardView detail = overview_of(3);
    // Index 1 holds the meter with id 2. The detail field selects by that id, not by the index, so
    // both must name the same meter.
    detail.meters[1] = meter(2, 12);
    detail.detail = 2;
    struct View {
        const char* name;
        DashboardView view;
    };
    const View views[] = {
        {"three meters", overview_of(3)},
        {"sixty meters", overview_of(60)},
        {"no meter reported yet",
         [] {
             DashboardView v;
             // Default-constructed meters have no report, state or name filled in by the test,
             // which exercises drawing before any event has come.
             v.meters.resize(2);
             return v;
         }()},
        {"one meter with twelve alarms", detail},
    };
    for (const View& v : views) {
        for (const Screen& s : screens) {
            SCOPED_TRACE(std::string(v.name) + " at " + std::to_string(s.width) + "x" +
                         std::to_string(s.height));
            const auto lines = render_dashboard(v.view, s.width, s.height);
            EXPECT_FALSE(lines.empty());
            EXPECT_LE(lines.size(), static_cast<size_t>(s.height));
            // Width is measured in terminal columns, not bytes: the Chinese status text takes more
            // bytes than columns, so line.size() would overstate it.
            for (const auto& line : lines)
                EXPECT_LE(display_width(line), static_cast<size_t>(s.width)) << line;
        }
    }
}

TEST(Dashboard, EachMeterHasARowWithAsManyColumnsAsFit) {
    const DashboardView v = overview_of(3);
    struct Case {
        int width;
        std::vector<std::string> shown;  // in meter 3's row
        std::vector<std::string> not_shown;
    };
    // Narrower screens show less. At 200 columns the three phase voltages appear as
    // 220.3/233.3/232.8; at 80 only their average, 228.83 shown as 228.8; at 40 the frequency goes
    // too. The unrounded 220.300003 must not show even where there is room.
    const Case cases[] = {
        {200,
         {"fresh", "220.3/233.3/232.8", "44.2/49.0/27.9", "9.54/11.06/6.26", "26.88", "0.955",
          "50.01", "37050.1", "12", "2: Phase A voltage high, Phase B voltage high"},
         {"220.300003"}},
        {80,
         {"fresh", "228.8", "40.4", "26.88", "0.955", "50.01", "37050.1", "2: Phase"},
         {"220.3/"}},
        {40, {"fresh", "228.8", "26.88"}, {"50.01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const auto lines = render_dashboard(v, c.width, 24);
        ASSERT_EQ(lines.size(), 6u) << joined(lines);  // title, header, 3 meters, totals
        // With the title at 0 and the header at 1, meter id sits at lines[1 + id]. A search by
        // rfind from position 0 can match only at the start, so a result of 0 means "begins with";
        // the space after the id keeps 1 from matching 10.
        for (int id = 1; id <= 3; ++id)
            EXPECT_EQ(lines[1 + id].rfind(std::to_string(id) + " ", 0), 0u) << lines[1 + id];
        for (const auto& text : c.shown)
            EXPECT_NE(lines[4].find(text), std::string::npos) << text << " in\n" << lines[4];
        for (const auto& text : c.not_shown)
            EXPECT_EQ(lines[4].find(text), std::string::npos) << text << " in\n" << lines[4];
    }
    // The last line sums the meters: 3 x 12 cycles, 3 x 73 requests and 3 x 1 errors.
    EXPECT_EQ(render_dashboard(v, 80, 24).back().rfind("36 cycles, 219 requests, 3 errors", 0), 0u);
}

// A named meter's row is labelled with its name; the meter column grows to
// the longest name, up to a limit past which a name is cut, and every row
// keeps its values in the same columns.
TEST(Dashboard, ANamedMetersRowIsLabelledWithItsName) {
    struct Case {
        const char* name;
        std::string meter_name;
        std::string label;  // the start of its row
    };
    // An unnamed meter falls back to its id, padded to six columns. "Main incomer" widens the
    // column to its twelve characters, while a name of 64 is cut to 16, followed by one space and
    // the state.
    const Case cases[] = {
        {"no name", "", "3     "},
        {"a short name", "Pumps", "Pumps "},
        {"a name wider than the id column", "Main incomer", "Main incomer "},
        {"a name past the limit", std::string(64, 'x'), std::string(16, 'x') + " fresh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DashboardView v = overview_of(3);
        v.meters[2].name = c.meter_name;
        for (int width : {200, 80, 40}) {
            const auto lines = render_dashboard(v, width, 24);
            ASSERT_EQ(lines.size(), 6u) << joined(lines);
            EXPECT_EQ(lines[4].rfind(c.label, 0), 0u) << lines[4];
            EXPECT_LE(display_width(lines[4]), static_cast<size_t>(width)) << lines[4];
            // The offset of the state in the named row is the reference for the other two rows and
            // the header. Byte offsets can stand for columns here because the text before the
            // state is plain ASCII.
            const size_t state = lines[4].find("fresh");
            for (size_t row = 2; row <= 3; ++row) EXPECT_EQ(lines[row].find("fresh"), state);
            EXPECT_EQ(lines[1].find("state"), state) << lines[1];
        }
    }
    DashboardView v = overview_of(3);
    v.meters[1].name = "Pumps";
    v.meters[1].location = "Cellar";
    v.detail = 2;
    EXPECT_EQ(
        render_dashboard(v, 80, 24)[0].rfind("meter 2  Pumps, Cellar  /dev/ttyUSB2  fresh", 0), 0u);
}

TEST(Dashboard, MetersBeyondTheRowsArePaged) {
    DashboardView v = overview_of(60);
    // Title, header and totals take three of the 24 rows, leaving 21, so 60 meters fill pages of
    // 21, 21 and 18.
    ASSERT_EQ(dashboard_pages(60, 24), 3u);  // 21 rows of meters on each page
    // A multiset keeps duplicates, so a meter drawn on two pages is counted twice and fails the
    // check below, where a set would hide it.
    std::multiset<std::string> rows;
    for (size_t page = 0; page < 3; ++page) {
        v.page = page;
        const auto lines = render_dashboard(v, 80, 24);
        EXPECT_NE(lines[0].find("page " + std::to_string(page + 1) + "/3"), std::string::npos)
            << lines[0];
        // Starts after the title and header and stops before the totals line. The first six
        // characters are the id column, which the loop below rebuilds by padding, so 7 becomes "7"
        // and five spaces.
        for (size_t i = 2; i + 1 < lines.size(); ++i) rows.insert(lines[i].substr(0, 6));
    }
    ASSERT_EQ(rows.size(), 60u);
    for (int id = 1; id <= 60; ++id) {
        std::string start = std::to_string(id);
        start.resize(6, ' ');
        EXPECT_EQ(rows.count(start), 1u) << id;
    }
    v.page = 3;  // past the last page: the first again
    EXPECT_EQ(render_dashboard(v, 80, 24)[2].rfind("1 ", 0), 0u);
}

TEST(Dashboard, DetailOfOneMeterFitsATerminalAndReadsAsAPersonWrites) {
    DashboardView v = overview_of(3);
    v.meters[1] = meter(2, 2);
    v.detail = 2;
    const auto lines = render_dashboard(v, 80, 24);
    const std::string screen = joined(lines);
    // The parts show the formatting: the alarm value 241.500000 becomes 241.50 V, the time 7:5:9
    // becomes 07:05:09, and currents and powers get three decimals, as in 44.220. The alarm
    // appears both with its English label and with its Chinese text.
    for (const char* part :
         {"meter 2  /dev/ttyUSB2  fresh  12 cycles", "report of 2026-12-18 07:05:09",
          "alarms: 2 active", "Phase A voltage high", "241.50 V", "001#低压配电屏A相电压过高",
          "Phase B voltage high", "last error: slave 1 read 2x4", "220.30", "233.34", "228.83",
          "44.220", "26.880", "50.01 Hz", "CT 20", "73 requests"})
        EXPECT_NE(screen.find(part), std::string::npos) << part << " in\n" << screen;
    EXPECT_EQ(screen.find("220.300003"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("meter 1 "), std::string::npos) << screen;

    // More alarms than rows: the rest counted, the values still shown.
    v.meters[1] = meter(2, 12);
    // Of the twelve alarms six are listed and six are counted, which leaves room for the measured
    // values.
    const std::string crowded = joined(render_dashboard(v, 80, 24));
    EXPECT_NE(crowded.find("+ 6 more"), std::string::npos) << crowded;
    EXPECT_NE(crowded.find("220.30"), std::string::npos) << crowded;

    // An id that no meter has must give a message, not an empty screen.
    v.detail = 9;
    EXPECT_NE(joined(render_dashboard(v, 80, 24)).find("no meter 9"), std::string::npos);
}

TEST(Dashboard, TextsFromTheLineMoveNoCursor) {
    DashboardView v = overview_of(1);
    // The escape sequence would clear the terminal and the line end would break the row, so
    // neither may reach the drawn text as control bytes.
    v.meters[0].last_error = "bad\x1b[2Jreply\r\n";
    for (const auto& line : render_dashboard(v, 200, 50))
        for (char c : line) EXPECT_FALSE(c >= 0 && c < 0x20) << line;
}

// A resized terminal is drawn again at its new size by the next tick; a
// tick with nothing changed draws nothing.
TEST(ConsoleView, AResizedTerminalIsDrawnAgainAtItsSize) {
    // open_memstream fills these two, and may move the buffer as it grows, so they are current
    // only after a flush or close. The caller frees the buffer after closing the stream.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    std::pair<int, int> size{80, 24};
    // The size callback captures the pair by reference, so assigning to it later acts as the
    // terminal being resized.
    ConsoleView view(out, true, {{1, "/dev/ttyS1", "", ""}}, -1, [&size] { return size; });
    ValuesBody values;
    ASSERT_TRUE(parse_report(kReport, values.values));
    view.on_event(Event(1, values));
    // Flushes before reading and returns a copy, since later output may reallocate the buffer.
    const auto drawn = [&] {
        std::fflush(out);
        return std::string(buf, len);
    };
    const size_t first = drawn().size();
    view.on_tick();
    EXPECT_EQ(drawn().size(), first) << "nothing changed";
    size = {40, 15};
    view.on_tick();
    // Cutting off the length of the first drawing leaves just what the second tick wrote, which
    // must begin by moving the cursor home.
    const std::string after = drawn().substr(first);
    EXPECT_EQ(after.rfind("\x1b[H", 0), 0u) << after;
    EXPECT_NE(after.find("\x1b[2Kmeter state       U V    P kW  err alarm"), std::string::npos)
        << after;
    const size_t second = drawn().size();
    // The size is still 40 x 15 here, so only the call to resized() can make the next tick draw
    // again.
    view.resized();  // as a SIGWINCH says
    view.on_tick();
    EXPECT_GT(drawn().size(), second);
    std::fclose(out);
    std::free(buf);
}

// Stale, alarmed and not-ready rows stand out on a terminal: attributes,
// coloured unless NO_COLOR is set, beside the words that say it without
// them (the state, the alarms' count and labels).
TEST(ConsoleView, ProblemRowsAreMarked) {
    // Meter 1 is plain, 2 stale (underlined yellow), 3 alarmed (bold red) and 4 without data
    // (dim). With NO_COLOR set the colour codes 33 and 31 go but underline and bold stay; an empty
    // NO_COLOR counts as unset.
    const struct {
        const char* name;
        const char* no_color;             // nullptr: unset
        std::vector<std::string> starts;  // of the rows of meters 1..4
    } cases[] = {
        {"colour",
         nullptr,
         {"\x1b[2K1 ", "\x1b[2K\x1b[4;33m2 ", "\x1b[2K\x1b[1;31m3 ", "\x1b[2K\x1b[2m4 "}},
        {"NO_COLOR empty",
         "",
         {"\x1b[2K1 ", "\x1b[2K\x1b[4;33m2 ", "\x1b[2K\x1b[1;31m3 ", "\x1b[2K\x1b[2m4 "}},
        {"NO_COLOR",
         "1",
         {"\x1b[2K1 ", "\x1b[2K\x1b[4m2 ", "\x1b[2K\x1b[1m3 ", "\x1b[2K\x1b[2m4 "}},
    };
    ValuesBody values;
    ASSERT_TRUE(parse_report(kReport, values.values));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_color)
            setenv("NO_COLOR", c.no_color, 1);
        else
            unsetenv("NO_COLOR");
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        ConsoleView view(out, true,
                         {{1, "a", "", ""}, {2, "a", "", ""}, {3, "a", "", ""}, {4, "a", "", ""}},
                         -1, [] {
                             return std::pair<int, int>{80, 24};
                         });
        // The environment must be set before this call, because colour_wanted() decides here
        // whether the marks carry colour.
        view.mark_rows(colour_wanted());
        // Meter 4 is left out on purpose for the "no data" row. Meters 2 and 3 start fresh like
        // meter 1 and take on their problem through the later events.
        for (int id : {1, 2, 3}) {
            view.on_event(Event(id, StatusBody{"", "fresh"}));
            view.on_event(Event(id, values));
        }
        view.on_event(Event(2, StatusBody{"", "stale"}));
        view.on_event(Event(3, AlarmBody{"110200010010", "over voltage", "241.5", true}));
        std::fflush(out);
        const std::string all(buf, len);
        // The stream holds each frame drawn so far; the last cursor-home sequence begins the
        // newest one, which reflects all the events.
        const std::string screen = all.substr(all.rfind("\x1b[H"));
        std::vector<std::string> rows;
        // Each row is the text between one line end and the next, so the title before the first
        // line end is skipped and rows[0] is the header. After the last line end the count is
        // huge, and substr stops at the end of the text.
        for (size_t at = 0; (at = screen.find("\r\n", at)) != std::string::npos; at += 2)
            rows.push_back(screen.substr(at + 2, screen.find("\r\n", at + 2) - at - 2));
        ASSERT_GE(rows.size(), 5u) << screen;  // the header, four meters, ...
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rows[1 + i].rfind(c.starts[i], 0), 0u) << rows[1 + i];
            // Only meter 1 is unmarked. A marked row must end with the reset sequence, or its
            // attributes would run on into the next row; the size check keeps the subtraction from
            // wrapping on a short row.
            const bool marked = i > 0;
            EXPECT_EQ(rows[1 + i].size() >= 4 &&
                          rows[1 + i].compare(rows[1 + i].size() - 4, 4, "\x1b[0m") == 0,
                      marked)
                << rows[1 + i];
        }
        std::fclose(out);
        std::free(buf);
        const std::string text = view.screen();
        for (const char* word : {"stale", "1: Phase A", "no data"})
            EXPECT_NE(text.find(word), std::string::npos) << word << " in\n" << text;
    }
    // The environment belongs to the whole process, so it is cleared for tests that run later.
    unsetenv("NO_COLOR");
}

TEST(DisplayWidth, WideCharactersTakeTwoColumnsAndAreNeverCut) {
    // Five wide characters take 10 columns; a limit of 5 keeps two of them (4 columns), since a
    // third would end at 6. The degree sign is two bytes in UTF-8 but one column, so "20.3 °"
    // measures 6.
    const struct {
        const char* text;
        size_t width;
        size_t fit;       // columns allowed
        const char* cut;  // what fits
    } cases[] = {
        {"meter 1", 7, 3, "met"}, {"不支持变量", 10, 5, "不支"},
        {"A相电压", 7, 2, "A"},   {"20.3 °", 6, 6, "20.3 °"},
        {"", 0, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(display_width(c.text), c.width);
        EXPECT_EQ(fit_width(c.text, c.fit), c.cut);
    }
}
}  // namespace
