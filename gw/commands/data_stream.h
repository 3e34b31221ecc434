// Standard output as the stream of a command's data: the plug-in and the
// framework print to descriptor 1 as they please, so the data keeps the
// original standard output and descriptor 1 is pointed at standard error.
#pragma once

#include <cstdio>

namespace kovrin::gw {

// Takes standard output for the command's data, once; later calls return the
// same stream. Call before the plug-in is loaded. With `discard` what others
// print to descriptor 1 is dropped (a dashboard owns the terminal).
FILE* take_data_stream(bool discard = false);

}  // namespace kovrin::gw
