#include "gw/commands/commands.h"
int watch_command(int, char**) { return 1; }
