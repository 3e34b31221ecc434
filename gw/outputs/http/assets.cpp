#include "gw/outputs/http/assets.h"

// Each file becomes bytes of the read-only data, between two symbols.
#define KOVRIN_EMBED(sym, file)                                                      \
    asm(".pushsection .rodata\n.balign 4\n.global " #sym "\n.hidden " #sym "\n" #sym \
        ":\n.incbin \"" file "\"\n.global " #sym "_end\n.hidden " #sym "_end\n" #sym \
        "_end:\n.byte 0\n.popsection\n");                                            \
    extern "C" const char sym[];                                                     \
    extern "C" const char sym##_end[];

// The path is joined from string literals, so the build must define these macros as quoted
// strings.
KOVRIN_EMBED(kovrin_page_html, KOVRIN_PAGE_DIR "/index.html")
KOVRIN_EMBED(kovrin_page_css, KOVRIN_PAGE_DIR "/page.css")
KOVRIN_EMBED(kovrin_page_js, KOVRIN_PAGE_DIR "/page.js")
KOVRIN_EMBED(kovrin_chart_js, KOVRIN_CHART_JS)

namespace kovrin::gw {

namespace {
// The end symbol comes before the extra zero byte, so a file of 10 bytes gives 10.
size_t size_of(const char* begin, const char* end) { return static_cast<size_t>(end - begin); }

const Asset kAssets[] = {
    {"/", "text/html; charset=utf-8", kovrin_page_html,
     size_of(kovrin_page_html, kovrin_page_html_end), false},
    {"/page.css", "text/css; charset=utf-8", kovrin_page_css,
     size_of(kovrin_page_css, kovrin_page_css_end), false},
    {"/page.js", "text/javascript; charset=utf-8", kovrin_page_js,
     size_of(kovrin_page_js, kovrin_page_js_end), false},
    {"/chart.js", "text/javascript; charset=utf-8", kovrin_chart_js,
     size_of(kovrin_chart_js, kovrin_chart_js_end), true},
};
}  // namespace

// The match is exact: "/" finds the page, "/index.html" finds nothing.
const Asset* find_asset(const std::string& path) {
    for (const Asset& a : kAssets)
        if (path == a.path) return &a;
    return nullptr;
}

}  // namespace kovrin::gw
