// Standard output as the stream of a command's data: the plug-in and the
// framework print to descriptor 1 as they please, so the data keeps the
// original standard output and descriptor 1 is pointed at standard error.
#pragma once

#include <cstdio>
#include <string>

namespace kovrin::gw {

// Takes standard output for the command's data, once; later calls return the
// same stream. Call before the plug-in is loaded. With `discard` what others
// print to descriptor 1 is dropped (a dashboard owns the terminal).
FILE* take_data_stream(bool discard = false);

// Thrown when the data's reader has closed its end (`... | head -1`): it took
// what it wanted, and the command ends as done, with nothing more to say.
struct DataReaderGone {};

// One line of data; throws DataReaderGone once the reader is gone.
void put_data_line(FILE* out, const std::string& line);
// Flushes the data: DataReaderGone as above, std::runtime_error("cannot
// write " + what) on any other failure.
void finish_data(FILE* out, const std::string& what);
// True once DataReaderGone was thrown: the unwritten rest is no failure.
bool data_reader_gone();

}  // namespace kovrin::gw
