// Where a runner's control socket lives: one rule, shared by the runner that
// listens and the commands that reach it from the same configuration file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kovrin::gw {

// What the rule reads of the process's surroundings.
struct RuntimePlaces {
    std::string runtime_directory;  // $RUNTIME_DIRECTORY (the service's); may be empty
    std::string xdg_runtime_dir;    // $XDG_RUNTIME_DIR; may be empty
    uid_t uid = 0;
};

// This process's.
RuntimePlaces runtime_places();

struct ControlSocketPlace {
    std::string path;  // empty: no control socket
    // The folder the runner makes (mode 0700) when it is not there; empty
    // when the path is configured or the folder is the service's.
    std::string folder;
    // The folder is in a place everyone writes (/tmp): it must be this
    // user's alone.
    bool private_folder = false;
};

// `configured` ("control_socket"; "" turns it off) when given, else
// <dir>/<config file name without .json>.sock, dir being the first folder
// of $RUNTIME_DIRECTORY, else /run/kovrin for root, else
// $XDG_RUNTIME_DIR/kovrin, else /tmp/kovrin-<uid>.
ControlSocketPlace control_socket_place(const std::optional<std::string>& configured,
                                        const std::string& config_file,
                                        const RuntimePlaces& places);

}  // namespace kovrin::gw
