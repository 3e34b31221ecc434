// The terminal dashboard of `watch`: one row per meter (state, values,
// alarms, errors) or the detail of one meter, drawn to the terminal's size
// as events come in. On a stream that is not a terminal it writes readable
// lines instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/core/events/event_text.h"

namespace kovrin::gw {

// The dashboard as text: a pure function of what is known of the meters
// and the size of the screen. One row per meter (as many columns as fit),
// or the detail of one meter; nothing it returns is wider or longer than
// the screen.
struct DashboardMeter {
    int device_id = 0;
    std::string port;
    std::string name;                 // shown instead of the device id when set
    std::string location;             // shown in the detail
    std::string state = "not_ready";  // not_ready, fresh, stale, reloaded
    std::string status;               // Get_Value's text
    uint64_t cycles = 0;
    ModbusCounters counters;
    std::string last_error;
    std::map<std::string, std::string> alarms;  // active: signal id -> the plug-in's value text
    ReportNumbers values;                       // of the last report; empty before one
};

struct DashboardView {
    std::vector<DashboardMeter> meters;  // in the order shown
    std::string clock;                   // "HH:MM:SS" of the drawing
    std::string source;                  // what is watched: a runner, or the ports
    int detail = -1;                     // a device id: that meter alone
    size_t page = 0;                     // of the overview, when the meters need several
};

// The dashboard's lines for a screen of `width` columns and `height` rows
// (at least 1 x 1); each line at most `width` columns wide.
std::vector<std::string> render_dashboard(const DashboardView& view, int width, int height);
// What a row says at a glance beyond its text: a stale meter, one with an
// active alarm, one not ready yet (in that order when several hold).
enum class RowMark { None, Stale, Alarmed, NotReady };
RowMark row_mark(const DashboardMeter& m);
// The mark of each line render_dashboard returns for the same screen.
std::vector<RowMark> dashboard_marks(const DashboardView& view, int height);
// False when NO_COLOR is set (and not empty).
bool colour_wanted();
// The terminal attributes that start a marked line (SGR; empty for None):
// bold, underline or dim, with a colour when `colour`.
std::string mark_attributes(RowMark mark, bool colour);

// Pages of the overview that a screen of `height` rows needs for `meters`.
size_t dashboard_pages(size_t meters, int height);

// The columns a text takes on a terminal: wide (East Asian) characters take
// two, combining marks none.
size_t display_width(const std::string& text);
// `text` cut to at most `width` columns (whole characters).
std::string fit_width(const std::string& text, size_t width);

class ConsoleView : public Output {
public:
    struct MeterLine {
        int device_id;
        std::string port;
        std::string name;
        std::string location;
    };
    // Columns and rows of the screen; zero or less where it is not known.
    using ScreenSize = std::function<std::pair<int, int>()>;
    static constexpr int kDefaultColumns = 80;
    static constexpr int kDefaultRows = 24;

    // `redraw`: a terminal (drawn in place); otherwise readable lines.
    // `detail`: a device id to show alone (-1: every meter).
    ConsoleView(FILE* out, bool redraw, std::vector<MeterLine> meters, int detail = -1,
                ScreenSize size = {});

    // On a terminal: marked rows drawn with their attributes, coloured or not.
    void mark_rows(bool colour) {
        marks_ = redraw_;
        colour_ = colour;
    }
    // What the title says is watched ("the runner (pid 12)", ...).
    void set_source(std::string source) { source_ = std::move(source); }
    // What the bus is told when it adds the view: a tick while it redraws.
    OutputOptions options() const;
    void write(const std::vector<Event>& batch) override;
    void on_event(const Event& e);
    // Draws again when the screen's size changed, it was told of a resize or
    // the overview's page turned.
    void on_tick();
    void finish() override;
    std::string failure() const override { return failure_; }

    // From any thread (a SIGWINCH): the next tick draws again.
    void resized() { resized_ = true; }
    // The dashboard at the screen's size, its lines joined, without
    // terminal controls.
    std::string screen() const;
    std::pair<int, int> screen_size() const;

private:
    DashboardView view() const;
    size_t page() const;
    void draw();
    void write(const std::string& text);

    FILE* out_;
    bool redraw_;
    bool marks_ = false;
    bool colour_ = false;
    int detail_;
    ScreenSize size_;
    std::map<int, DashboardMeter> meters_;
    MeterNames names_;  // for the readable lines
    std::string source_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::pair<int, int> drawn_size_{0, 0};
    size_t drawn_page_ = 0;
    bool drawn_ = false;
    std::atomic<bool> resized_{false};
    std::string failure_;
};

}  // namespace kovrin::gw
