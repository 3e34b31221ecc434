/*
 * Shows meter events on a terminal, either as readable lines or as a dashboard redrawn in place.
 * on_event folds an event into the DashboardMeter kept for its device; draw copies these into a
 * DashboardView, which render_dashboard turns into lines cut to the screen and dashboard_marks
 * into one highlight per line. Those two must agree on paging, or the highlights land on the wrong
 * rows. Ticks redraw after a resize or a page turn, and finish gives the cursor back.
 */
#include "gw/outputs/console_view.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "gw/core/events/event_text.h"
#include "gw/core/line/counter_names.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/report_values.h"

namespace kovrin::gw {

namespace {
// One character of UTF-8 at `at`: its code point and length (a stray byte
// is taken as one character of its own).
char32_t next_char(const std::string& s, size_t at, size_t& length) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    // The lead byte's high bits tell the length: 110 starts two bytes, 1110 three, 11110 four. The
    // length handed back is at least 1, so callers that step by it always move on, even when the
    // text ends in the middle of a character.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n == 1 || at + n > s.size()) {
        length = 1;
        return c;
    }
    // The mask keeps the lead byte's payload, and each following byte adds six bits. For "°" (C2
    // B0), 0xC2 & 0x1F is 2, and 2 << 6 | 0x30 is 0xB0.
    char32_t cp = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    length = n;
    return cp;
}

// Terminal columns a character takes: 0, 1 or 2. The padding and cutting below count in these
// columns, not in bytes, so that the columns of the table line up under names in other scripts.
size_t char_width(char32_t cp) {
    if (cp >= 0x0300 && cp <= 0x036F) return 0;  // combining marks
    const struct {
        char32_t first, last;
    } kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},  {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                 {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},  {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                 {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                 {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    for (const auto& r : kWide)
        if (cp >= r.first && cp <= r.last) return 2;
    return 1;
}

// Falls back to the id itself, so that a signal without a name can still be told apart.
std::string label_of(const std::string& id) {
    const std::string name = signal_name(id);
    return name.empty() ? id : name;
}

std::string text_of(const std::string& id) {
    const char* text = plugin_tables::signal_text(id.c_str());
    return text ? text : "";
}

// A report value by its ASCII key; NaN when the report has none.
double value_of(const DashboardMeter& m, const char* key) {
    const auto& rows = report_value_rows();
    // Row i of the table names number i of the report. The second bound matters when a meter holds
    // fewer numbers than there are rows, as without a report: the loop then ends and NaN says "no
    // value".
    for (size_t i = 0; i < rows.size() && i < m.values.numbers.size(); ++i)
        if (std::string(rows[i].key) == key) return m.values.numbers[i];
    return std::nan("");
}

// NaN is the mark for a missing value and prints as "-", which sets it apart from a measured zero.
std::string number(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char out[48];
    std::snprintf(out, sizeof out, "%.*f", decimals, v);
    return out;
}

std::string number_of(const DashboardMeter& m, const char* key, int decimals) {
    return number(value_of(m, key), decimals);
}

// Three phase values as "230.3/231.8/233.0"; "-" without a report.
std::string phases(const DashboardMeter& m, const char* a, const char* b, const char* c,
                   int decimals) {
    // Phase A stands for all three, so that a missing report shows a single "-" and not "-/-/-".
    if (std::isnan(value_of(m, a))) return "-";
    return number_of(m, a, decimals) + "/" + number_of(m, b, decimals) + "/" +
           number_of(m, c, decimals);
}

std::string state_word(const std::string& state) {
    return state == "not_ready" ? "no data" : state;
}

std::string alarm_list(const DashboardMeter& m) {
    if (m.alarms.empty()) return "-";
    std::string out = std::to_string(m.alarms.size()) + ":";
    for (const auto& [id, value] : m.alarms) {
        (void)value;
        // Right after the count's colon only a space is added, later a comma: two alarms read "2:
        // first, second".
        out += (out.back() == ':' ? " " : ", ") + label_of(id);
    }
    return out;
}

std::string padded(const std::string& text, size_t width, bool right) {
    // The text is cut first, so the subtraction below cannot wrap around. If a two-column
    // character does not fit in the last column, the cut text is one column short and the fill
    // makes up for it.
    const std::string cut = fit_width(text, width);
    const std::string fill(width - display_width(cut), ' ');
    return right ? fill + cut : cut + fill;
}

// One column of the overview. Width is in terminal columns, and longer cells are cut to it; for
// the meter column it is only the least width, since width_of puts the measured label width in its
// place.
struct Column {
    const char* head;
    size_t width;
    bool right;
    std::function<std::string(const DashboardMeter&)> cell;
};

// clang-format off
const Column kId{"meter", 5, false, [](const DashboardMeter& m) { return m.name.empty() ? std::to_string(m.device_id) : m.name; }};
const Column kState{"state", 8, false, [](const DashboardMeter& m) { return state_word(m.state); }};
const Column kU3{"U V (A/B/C)", 17, true, [](const DashboardMeter& m) { return phases(m, "ua_v", "ub_v", "uc_v", 1); }};
const Column kU{"U V", 6, true, [](const DashboardMeter& m) { return number_of(m, "u_avg_v", 1); }};
const Column kI3{"I A (A/B/C)", 17, true, [](const DashboardMeter& m) { return phases(m, "ia_a", "ib_a", "ic_a", 1); }};
const Column kI{"I A", 6, true, [](const DashboardMeter& m) { return number_of(m, "i_avg_a", 1); }};
const Column kP3{"P kW (A/B/C)", 17, true, [](const DashboardMeter& m) { return phases(m, "pa_kw", "pb_kw", "pc_kw", 2); }};
const Column kP{"P kW", 7, true, [](const DashboardMeter& m) { return number_of(m, "p_total_kw", 2); }};
const Column kPf{"PF", 5, true, [](const DashboardMeter& m) { return number_of(m, "pf_total", 3); }};
const Column kHz{"Hz", 5, true, [](const DashboardMeter& m) { return number_of(m, "f_hz", 2); }};
const Column kE{"E kWh", 9, true, [](const DashboardMeter& m) { return number_of(m, "ep_total_kwh", 1); }};
const Column kCycles{"cycles", 6, true, [](const DashboardMeter& m) { return std::to_string(m.cycles); }};
const Column kErrors{"err", 4, true, [](const DashboardMeter& m) { return std::to_string(m.counters.errors); }};
// clang-format on

// The overview's columns, widest first; the alarms take what is left (the
// totals below name the cycles of a layout without them).
const std::vector<std::vector<const Column*>> kLayouts = {
    {&kId, &kState, &kU3, &kI3, &kP3, &kP, &kPf, &kHz, &kE, &kCycles, &kErrors},
    {&kId, &kState, &kU3, &kI3, &kP, &kPf, &kHz, &kE, &kCycles, &kErrors},
    {&kId, &kState, &kU, &kI, &kP, &kPf, &kHz, &kE, &kErrors},
    {&kId, &kState, &kU, &kP, &kErrors},
};
// Columns kept free for the alarms when a layout is chosen, just enough for the heading "alarms".
constexpr size_t kAlarmsMin = 6;

// The meter column is as wide as the longest name shown, within these.
constexpr size_t kLabelMax = 16;

size_t label_width(const DashboardView& v) {
    size_t width = kId.width;
    // Measures all meters and not only those on the page, so the columns keep their places when
    // the page turns.
    for (const auto& m : v.meters) width = std::max(width, display_width(kId.cell(m)));
    return std::min(width, kLabelMax);
}

// The meter column is recognised by its address, so a layout has to point to kId itself and not to
// a copy.
size_t width_of(const Column* c, size_t label) { return c == &kId ? label : c->width; }

// Takes the first layout that fits, counting one space after each column. With a label width of 5
// the layouts need 117, 99, 70 and 41 columns, so a screen of 80 gets the third. The last one is
// used even when it does not fit; render_dashboard then cuts the lines.
const std::vector<const Column*>& layout_for(int width, size_t label) {
    for (const auto& layout : kLayouts) {
        size_t used = kAlarmsMin;
        for (const Column* c : layout) used += width_of(c, label) + 1;
        if (used <= static_cast<size_t>(width)) return layout;
    }
    return kLayouts.back();
}

// Without a meter this gives the header line, so that headings and cells go through the same
// widths and alignment.
std::string row_of(const std::vector<const Column*>& layout, size_t label, const DashboardMeter* m,
                   int width) {
    std::string line;
    for (const Column* c : layout)
        line += padded(m ? c->cell(*m) : c->head, width_of(c, label), c->right) + " ";
    const size_t used = display_width(line);
    // A line already wider than the screen leaves 0 for the alarms; the unsigned difference would
    // otherwise wrap to a huge width.
    const size_t rest = static_cast<size_t>(width) > used ? static_cast<size_t>(width) - used : 0;
    return line + fit_width(m ? alarm_list(*m) : "alarms", rest);
}

// Rows of meters on one page: the title, the header and the totals take three.
size_t rows_per_page(int height) { return static_cast<size_t>(std::max(1, height - 3)); }

std::vector<std::string> overview(const DashboardView& v, int width, int height) {
    const size_t per_page = rows_per_page(height);
    const size_t pages = dashboard_pages(v.meters.size(), height);
    // The page may be any number: it is taken modulo the number of pages, which is at least 1.
    const size_t page = v.page % pages;
    std::string title = "kovrin-gw watch  " + std::to_string(v.meters.size()) +
                        (v.meters.size() == 1 ? " meter  " : " meters  ") + v.clock;
    if (pages > 1) title += "  page " + std::to_string(page + 1) + "/" + std::to_string(pages);
    if (!v.source.empty()) title += "  " + v.source;
    title += "  (Ctrl-C stops; -d ID: one meter)";
    const size_t label = label_width(v);
    const auto& layout = layout_for(width, label);
    std::vector<std::string> out = {title, row_of(layout, label, nullptr, width)};
    for (size_t i = page * per_page; i < v.meters.size() && i < (page + 1) * per_page; ++i)
        out.push_back(row_of(layout, label, &v.meters[i], width));
    uint64_t cycles = 0, requests = 0, errors = 0;
    const DashboardMeter* failed = nullptr;
    // The totals run over all meters, not only those on the page. The error shown is that of the
    // last meter in the list that has one, which need not be the latest in time.
    for (const auto& m : v.meters) {
        cycles += m.cycles;
        requests += m.counters.requests;
        errors += m.counters.errors;
        if (!m.last_error.empty() && m.counters.errors > 0) failed = &m;
    }
    std::string totals = std::to_string(cycles) + " cycles, " + std::to_string(requests) +
                         " requests, " + std::to_string(errors) + " errors";
    if (failed)
        totals += "  last: meter " + std::to_string(failed->device_id) + ": " + failed->last_error;
    out.push_back(totals);
    return out;
}

// The detail's grid: a quantity per row, the phases and their mean or total.
struct GridRow {
    const char* name;
    // Report keys for phases A, B and C and then the mean or total, in the order of the heading
    // line that detail prints.
    const char* keys[4];
    int decimals;
};
const GridRow kGrid[] = {
    {"U V", {"ua_v", "ub_v", "uc_v", "u_avg_v"}, 2},
    {"U AB/BC/CA V", {"uab_v", "ubc_v", "uca_v", "ull_avg_v"}, 2},
    {"I A", {"ia_a", "ib_a", "ic_a", "i_avg_a"}, 3},
    {"P kW", {"pa_kw", "pb_kw", "pc_kw", "p_total_kw"}, 3},
    {"Q kvar", {"qa_kvar", "qb_kvar", "qc_kvar", "q_total_kvar"}, 3},
    {"S kVA", {"sa_kva", "sb_kva", "sc_kva", "s_total_kva"}, 3},
    {"PF", {"pfa", "pfb", "pfc", "pf_total"}, 3},
    {"Ep kWh", {"epa_kwh", "epb_kwh", "epc_kwh", "ep_total_kwh"}, 2},
    {"Eq kvarh", {"eqa_kvarh", "eqb_kvarh", "eqc_kvarh", "eq_total_kvarh"}, 2},
};

std::vector<std::string> detail(const DashboardView& v, int height) {
    const auto it = std::find_if(v.meters.begin(), v.meters.end(),
                                 [&](const DashboardMeter& m) { return m.device_id == v.detail; });
    if (it == v.meters.end())
        return {"kovrin-gw watch  " + v.clock, "no meter " + std::to_string(v.detail)};
    const DashboardMeter& m = *it;
    std::vector<std::string> out;
    std::string named = m.name;
    if (!m.location.empty()) named += (named.empty() ? "" : ", ") + m.location;
    out.push_back("meter " + std::to_string(m.device_id) + (named.empty() ? "" : "  " + named) +
                  "  " + m.port + "  " + state_word(m.state) + "  " + std::to_string(m.cycles) +
                  " cycles  " + v.clock + (v.source.empty() ? "" : "  " + v.source) +
                  "  (Ctrl-C stops)");
    out.push_back(
        "report of " +
        (m.values.updated.empty() ? std::string("-") : padded_update_time(m.values.updated)) +
        (m.status.empty() ? "" : "  status " + m.status));
    out.push_back("alarms: " + (m.alarms.empty() ? std::string("none")
                                                 : std::to_string(m.alarms.size()) + " active"));
    // The grid, the counters and the error below the alarms take 14 rows.
    const size_t room = static_cast<size_t>(std::max(1, height - 3 - 14));
    size_t shown = 0;
    for (const auto& [id, value] : m.alarms) {
        // The last row is given up for a summary only when the alarms do not all fit. With 7 rows,
        // 7 alarms are all listed; 9 alarms give 6 and "+ 3 more".
        if (shown + 1 == room && m.alarms.size() > room) {
            out.push_back("  + " + std::to_string(m.alarms.size() - shown) + " more");
            break;
        }
        out.push_back("  " + padded(label_of(id), 26, false) + " " +
                      padded(signal_value_text(id, value), 10, true) + "  " + text_of(id));
        ++shown;
    }
    out.push_back("last error: " + (m.last_error.empty() ? std::string("none") : m.last_error));
    char line[160];
    std::snprintf(line, sizeof line, "%-13s %11s %11s %11s %11s", "", "A", "B", "C", "mean/total");
    out.push_back(line);
    for (const GridRow& r : kGrid) {
        std::snprintf(line, sizeof line, "%-13s %11s %11s %11s %11s", r.name,
                      number_of(m, r.keys[0], r.decimals).c_str(),
                      number_of(m, r.keys[1], r.decimals).c_str(),
                      number_of(m, r.keys[2], r.decimals).c_str(),
                      number_of(m, r.keys[3], r.decimals).c_str());
        out.push_back(line);
    }
    out.push_back("I N " + number_of(m, "in_a", 3) + " A   f " + number_of(m, "f_hz", 2) +
                  " Hz   angle A " + number_of(m, "angle_a_deg", 1) + "°   PT " +
                  number_of(m, "pt", 0) + "   CT " + number_of(m, "ct", 0));
    out.push_back(counters_text(m.counters));
    return out;
}
}  // namespace

// The order of the tests is the priority: a stale meter is marked stale even while it has active
// alarms.
RowMark row_mark(const DashboardMeter& m) {
    if (m.state == "stale") return RowMark::Stale;
    if (!m.alarms.empty()) return RowMark::Alarmed;
    if (m.state == "not_ready") return RowMark::NotReady;
    return RowMark::None;
}

std::vector<RowMark> dashboard_marks(const DashboardView& view, int height) {
    height = std::max(1, height);
    std::vector<RowMark> marks;
    if (view.detail >= 0) {
        const auto it =
            std::find_if(view.meters.begin(), view.meters.end(),
                         [&](const DashboardMeter& m) { return m.device_id == view.detail; });
        // In the detail only the title line carries the meter's mark; the resize below fills the
        // rest with None.
        marks.push_back(it == view.meters.end() ? RowMark::None : row_mark(*it));
    } else {
        // The title and the header, then the rows of the page.
        marks = {RowMark::None, RowMark::None};
        // The same page arithmetic as in overview, so that mark i belongs to line i. A change to
        // the paging or to the number of heading lines has to be made in both.
        const size_t per_page = rows_per_page(height);
        const size_t page = view.page % dashboard_pages(view.meters.size(), height);
        for (size_t i = page * per_page; i < view.meters.size() && i < (page + 1) * per_page; ++i)
            marks.push_back(row_mark(view.meters[i]));
    }
    // Gives exactly one mark per screen row. render_dashboard returns at most that many lines, so
    // draw can index the marks by line when both get the same height.
    marks.resize(static_cast<size_t>(height), RowMark::None);
    return marks;
}

namespace {
struct MarkLook {
    RowMark mark;
    const char* plain;   // attributes alone
    const char* colour;  // with a colour
};
const MarkLook kMarkLooks[] = {
    {RowMark::Stale, "\x1b[4m", "\x1b[4;33m"},    // underlined, yellow
    {RowMark::Alarmed, "\x1b[1m", "\x1b[1;31m"},  // bold, red
    {RowMark::NotReady, "\x1b[2m", "\x1b[2m"},    // dim
};
}  // namespace

bool colour_wanted() {
    // An empty NO_COLOR counts as not set; any other value, even "0", turns the colours off.
    const char* no_color = std::getenv("NO_COLOR");
    return !no_color || !*no_color;
}

std::string mark_attributes(RowMark mark, bool colour) {
    for (const MarkLook& l : kMarkLooks)
        if (l.mark == mark) return colour ? l.colour : l.plain;
    // RowMark::None has no entry and ends here; the empty text tells draw to add neither
    // attributes nor a reset.
    return {};
}

size_t dashboard_pages(size_t meters, int height) {
    const size_t per_page = rows_per_page(height);
    // Rounds up, with one page even for no meters, so callers may divide by the result. At a
    // height of 24 a page holds 21 rows, and 45 meters need 65 / 21 = 3 pages.
    return std::max<size_t>(1, (meters + per_page - 1) / per_page);
}

std::vector<std::string> render_dashboard(const DashboardView& view, int width, int height) {
    width = std::max(1, width);
    height = std::max(1, height);
    std::vector<std::string> lines =
        view.detail >= 0 ? detail(view, height) : overview(view, width, height);
    if (lines.size() > static_cast<size_t>(height)) lines.resize(static_cast<size_t>(height));
    for (auto& l : lines) {
        // Texts from the line or the plug-in move no cursor.
        for (char& c : l) {
            // Where char is signed, the bytes of a multi-byte character are negative; without the
            // cast they would pass the test below 0x20 and be blanked.
            const auto u = static_cast<unsigned char>(c);  // char is unsigned on ARM
            if (u < 0x20 || u == 0x7f) c = ' ';
        }
        // Cutting comes after the blanking and before draw adds its escape sequences, so the
        // sequences are neither blanked nor counted as columns.
        l = fit_width(l, static_cast<size_t>(width));
    }
    return lines;
}

size_t display_width(const std::string& text) {
    size_t columns = 0;
    for (size_t at = 0, n = 0; at < text.size(); at += n)
        columns += char_width(next_char(text, at, n));
    return columns;
}

// Returns the longest start of the text that fits, cut between characters as next_char splits
// them. A combining mark takes no column, so it stays with its letter even when the width is used
// up.
std::string fit_width(const std::string& text, size_t width) {
    size_t columns = 0, at = 0;
    for (size_t n = 0; at < text.size(); at += n) {
        const size_t w = char_width(next_char(text, at, n));
        if (columns + w > width) break;
        columns += w;
    }
    return text.substr(0, at);
}

namespace {
// The overview shows its next page this often.
constexpr std::chrono::seconds kPageTime{5};

std::string clock_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}
}  // namespace

ConsoleView::ConsoleView(FILE* out, bool redraw, std::vector<MeterLine> meters, int detail,
                         ScreenSize size)
    : out_(out), redraw_(redraw), detail_(detail), size_(std::move(size)) {
    // Meters are entered before their first event, so the dashboard lists them from its first
    // drawing.
    for (const auto& m : meters) {
        DashboardMeter& shown = meters_[m.device_id];
        shown.device_id = m.device_id;
        shown.port = m.port;
        shown.name = m.name;
        shown.location = m.location;
        if (!m.name.empty()) names_[m.device_id] = m.name;
    }
}

void ConsoleView::on_event(const Event& e) {
    // With one meter chosen, events of the others are dropped. A negative device id belongs to no
    // meter and passes; view() leaves such entries out of the dashboard.
    if (detail_ >= 0 && e.device_id != detail_ && e.device_id >= 0) return;
    DashboardMeter& m = meters_[e.device_id];
    m.device_id = e.device_id;
    bool changed = true;
    switch (e.kind()) {
        case EventKind::Values:
            m.values = std::get<ValuesBody>(e.body).values;
            break;
        case EventKind::Status: {
            const auto& s = std::get<StatusBody>(e.body);
            m.status = s.status;
            m.state = s.state;
            break;
        }
        case EventKind::Counters: {
            const MeterTally& t = std::get<CountersBody>(e.body).tally;
            // Plain lines: the counters once per completed cycle.
            if (!redraw_ && t.cycles == m.cycles) return;
            m.cycles = t.cycles;
            m.counters = t.counters;
            break;
        }
        case EventKind::Error:
            m.last_error = std::get<ErrorBody>(e.body).message;
            break;
        case EventKind::Alarm: {
            const auto& a = std::get<AlarmBody>(e.body);
            // The map holds active alarms only: raising one again replaces its value, and clearing
            // one that is not there does nothing.
            if (a.raised)
                m.alarms[a.signal_id] = a.value;
            else
                m.alarms.erase(a.signal_id);
            break;
        }
        default:
            changed = false;
    }
    if (!redraw_) {
        // Plain output writes events of the other kinds too, even those that change nothing in the
        // stored state; only report bodies are left out.
        if (!e.is<ReportBody>()) write(event_readable(e, names_) + "\n");
        return;
    }
    if (changed) draw();
}

// The ticks are for redrawing: they let on_tick notice a new screen size or a due page while no
// events arrive.
OutputOptions ConsoleView::options() const {
    return OutputOptions("console").ticking(redraw_ ? std::chrono::milliseconds(250)
                                                    : std::chrono::milliseconds(0));
}

void ConsoleView::write(const std::vector<Event>& batch) {
    for (const Event& e : batch) on_event(e);
    on_tick();
}

void ConsoleView::on_tick() {
    // Until the first draw there is nothing to refresh. Plain output never gets past this line,
    // since on_event calls draw only when redrawing.
    if (!drawn_) return;
    // exchange takes the resize notice and clears it in one step, so one that arrives during the
    // drawing is kept for the next tick.
    if (resized_.exchange(false) || screen_size() != drawn_size_ || page() != drawn_page_) draw();
}

std::pair<int, int> ConsoleView::screen_size() const {
    std::pair<int, int> s = size_ ? size_() : std::pair<int, int>{0, 0};
    // If either number is unusable, both are replaced, so a real width is never paired with a
    // default height.
    if (s.first <= 0 || s.second <= 0) s = {kDefaultColumns, kDefaultRows};
    return s;
}

size_t ConsoleView::page() const {
    const auto since = std::chrono::steady_clock::now() - start_;
    // Whole page times since the start: after 12 seconds there were 2 turns, which with 3 pages is
    // the last one. The steady clock keeps a change of the system time from skipping pages.
    const size_t turns = static_cast<size_t>(since / kPageTime);
    // The detail counts as one meter, so its page stays 0 and on_tick never redraws it for a page
    // turn.
    const size_t meters = detail_ >= 0 ? 1 : meters_.size();
    return turns % dashboard_pages(meters, screen_size().second);
}

DashboardView ConsoleView::view() const {
    DashboardView v;
    for (const auto& [id, m] : meters_)
        if (id >= 0) v.meters.push_back(m);
    v.clock = clock_now();
    v.source = source_;
    v.detail = detail_;
    v.page = page();
    return v;
}

// The dashboard as plain text, without marks or cursor movement.
std::string ConsoleView::screen() const {
    const auto [columns, rows] = screen_size();
    std::string s;
    for (const auto& line : render_dashboard(view(), columns, rows)) s += line + "\n";
    return s;
}

void ConsoleView::draw() {
    // Size and page are noted before rendering, because on_tick compares against them to decide
    // whether the screen is out of date.
    drawn_size_ = screen_size();
    drawn_page_ = page();
    // Lines and marks are made from the same copy and the same height, so they match row by row.
    const DashboardView v = view();
    const auto lines = render_dashboard(v, drawn_size_.first, drawn_size_.second);
    const auto marks = dashboard_marks(v, drawn_size_.second);
    // In place, line by line: the last line ends without a line feed, so
    // that a full screen never scrolls.
    std::string s = drawn_ ? "\x1b[H" : "\x1b[?25l\x1b[H\x1b[2J";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string look = marks_ ? mark_attributes(marks[i], colour_) : std::string();
        // Each row is erased before it is written, so a shorter text leaves no rest of the old
        // one. The reset after a marked row keeps its attributes from running into the next.
        s += "\x1b[2K" + (look.empty() ? lines[i] : look + lines[i] + "\x1b[0m") +
             (i + 1 < lines.size() ? "\r\n" : "");
    }
    // Clears the rows below, which still hold text when the frame before had more lines.
    s += "\x1b[J";
    drawn_ = true;
    write(s);
}

void ConsoleView::write(const std::string& text) {
    // A lone line feed is an event with no readable text and is not written. After the first
    // failure nothing more is, so failure_ keeps the original cause.
    if (text.empty() || text == "\n" || !failure_.empty()) return;
    // The flush makes each line or frame appear at once and brings a write error to light here,
    // not at some later call.
    if (std::fputs(text.c_str(), out_) < 0 || std::fflush(out_) != 0)
        failure_ = std::string("cannot write the dashboard: ") + std::strerror(errno);
}

void ConsoleView::finish() {
    // Undoes what the first draw did: shows the cursor again and ends the last row, which was left
    // without a line feed.
    if (redraw_ && drawn_) write("\x1b[?25h\r\n");
    if (failure_.empty() && std::fflush(out_) != 0)
        failure_ = std::string("cannot write the dashboard: ") + std::strerror(errno);
}

}  // namespace kovrin::gw
