// The terminal dashboard of `watch`: one row per meter (state, values,
// alarms, errors) or the detail of one meter, drawn to the terminal's size
// as events come in. On a stream that is not a terminal it writes readable
// lines instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gw/core/event.h"
#include "gw/outputs/dashboard.h"

class ConsoleView : public Output {
public:
    struct MeterLine {
        int device_id;
        std::string port;
    };
    // Columns and rows of the screen; zero or less where it is not known.
    using ScreenSize = std::function<std::pair<int, int>()>;
    static constexpr int kDefaultColumns = 80;
    static constexpr int kDefaultRows = 24;

    // `redraw`: a terminal (drawn in place); otherwise readable lines.
    // `detail`: a device id to show alone (-1: every meter).
    ConsoleView(FILE* out, bool redraw, std::vector<MeterLine> meters, int detail = -1,
                ScreenSize size = {});

    void on_event(const Event& e) override;
    std::chrono::milliseconds tick() const override;
    // Draws again when the screen's size changed, it was told of a resize or
    // the overview's page turned.
    void on_tick() override;
    void finish() override;
    std::string failure() const override { return failure_; }
    std::string name() const override { return "console"; }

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
    int detail_;
    ScreenSize size_;
    std::map<int, DashboardMeter> meters_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::pair<int, int> drawn_size_{0, 0};
    size_t drawn_page_ = 0;
    bool drawn_ = false;
    std::atomic<bool> resized_{false};
    std::string failure_;
};
