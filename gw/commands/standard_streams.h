// The process's standard descriptors and the signals every command shares.
#pragma once

#include <string>

namespace kovrin::gw {

// Opens /dev/null on descriptors 0-2 where they are closed, so that no
// file, port or socket opened later takes their place; ignores SIGPIPE (a
// failed write is an error to report), SIGXFSZ (a file-size limit is a
// failed write), SIGUSR1 and SIGALRM. Called first thing in main.
void set_up_process();
// True when standard output was closed at start (it is /dev/null now).
bool standard_output_was_closed();
// Checks standard output after a command: false (with the reason) when
// what was written to it did not arrive.
bool standard_output_ok(std::string& why);

}  // namespace kovrin::gw
