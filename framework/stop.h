namespace kovrin::framework {

// A process-wide request to stop: every wait of the Modbus lines has the
// stop's descriptor in its poll set, so a stopping runner is never held by
// a time-out.
#pragma once

// Async-signal-safe: a signal handler may call it.
void request_stop();
bool stop_requested();
// Lets the lines wait again (a new run in the same process).
void clear_stop();
// Readable while a stop is requested; for a poll set, never to be read.
int stop_fd();

}  // namespace kovrin::framework
