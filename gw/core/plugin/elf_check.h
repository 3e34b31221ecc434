// A look at a shared object before dlopen maps it: a file cut short, or one
// built for another machine, would crash the loader or the runner.
#pragma once

#include <string>

namespace kovrin::gw {

// What is wrong with `path` as a plug-in of this machine: not a whole ELF
// shared object of this machine's class, byte order and machine, or an
// entry point `get_providers` that the dynamic symbol table says is no
// function. Empty when nothing is.
std::string plugin_file_problem(const std::string& path);

}  // namespace kovrin::gw
