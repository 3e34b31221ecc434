#include "gw/outputs/console_view.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "gw/core/event_text.h"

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
    for (const auto& m : meters) {
        meters_[m.device_id].device_id = m.device_id;
        meters_[m.device_id].port = m.port;
    }
}

void ConsoleView::on_event(const Event& e) {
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
        if (!e.is<ReportBody>()) write(event_readable(e) + "\n");
        return;
    }
    if (changed) draw();
}

std::chrono::milliseconds ConsoleView::tick() const {
    return redraw_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0);
}

void ConsoleView::on_tick() {
    if (!drawn_) return;
    if (resized_.exchange(false) || screen_size() != drawn_size_ || page() != drawn_page_) draw();
}

std::pair<int, int> ConsoleView::screen_size() const {
    std::pair<int, int> s = size_ ? size_() : std::pair<int, int>{0, 0};
    if (s.first <= 0 || s.second <= 0) s = {kDefaultColumns, kDefaultRows};
    return s;
}

size_t ConsoleView::page() const {
    const auto since = std::chrono::steady_clock::now() - start_;
    const size_t turns = static_cast<size_t>(since / kPageTime);
    const size_t meters = detail_ >= 0 ? 1 : meters_.size();
    return turns % dashboard_pages(meters, screen_size().second);
}

DashboardView ConsoleView::view() const {
    DashboardView v;
    for (const auto& [id, m] : meters_)
        if (id >= 0) v.meters.push_back(m);
    v.clock = clock_now();
    v.detail = detail_;
    v.page = page();
    return v;
}

std::string ConsoleView::screen() const {
    const auto [columns, rows] = screen_size();
    std::string s;
    for (const auto& line : render_dashboard(view(), columns, rows)) s += line + "\n";
    return s;
}

void ConsoleView::draw() {
    drawn_size_ = screen_size();
    drawn_page_ = page();
    const auto lines = render_dashboard(view(), drawn_size_.first, drawn_size_.second);
    // In place, line by line: the last line ends without a line feed, so
    // that a full screen never scrolls.
    std::string s = drawn_ ? "\x1b[H" : "\x1b[?25l\x1b[H\x1b[2J";
    for (size_t i = 0; i < lines.size(); ++i)
        s += "\x1b[2K" + lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
    s += "\x1b[J";
    drawn_ = true;
    write(s);
}

void ConsoleView::write(const std::string& text) {
    if (text.empty() || text == "\n" || !failure_.empty()) return;
    if (std::fputs(text.c_str(), out_) < 0 || std::fflush(out_) != 0)
        failure_ = std::string("cannot write the dashboard: ") + std::strerror(errno);
}

void ConsoleView::finish() {
    if (redraw_ && drawn_) write("\x1b[?25h\r\n");
    if (failure_.empty() && std::fflush(out_) != 0)
        failure_ = std::string("cannot write the dashboard: ") + std::strerror(errno);
}
