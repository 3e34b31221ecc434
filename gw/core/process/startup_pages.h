// The pages of the program's files that its start-up alone read.
#pragma once

#include <cstddef>

namespace kovrin::gw {

// Takes out of the resident set every page of a read-only private mapping
// of a file (code, constants, relocation and symbol tables of the program,
// its libraries and the plug-in) that holds no page of its own: loading and
// start-up read far more of them than polling does, and what polling uses
// is mapped back from the page cache as it is touched. Mappings with a
// copied page (relocated data) are left as they are, and the heap's free
// pages go back as well. The KiB of mappings taken out.
size_t release_startup_pages();

}  // namespace kovrin::gw
