namespace kovrin::gw {

// The runner's commands; each takes the arguments after its name and
// returns the exit status.
#pragma once

int run_command(int argc, char** argv);
int demo_command(int argc, char** argv);
int control_command(int argc, char** argv);
int history_command(int argc, char** argv);
int scan_command(int argc, char** argv);
int read_command(int argc, char** argv);
int watch_command(int argc, char** argv);
int check_command(int argc, char** argv);
int decode_command(int argc, char** argv);
int status_command(int argc, char** argv);

// Exit statuses shared by the commands.
enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitRefused = 3 };

}  // namespace kovrin::gw
