// Answers the control socket's requests: each checked, then carried out on
// its meter's line thread between polls, its reply waited for with a
// deadline. Used by the socket's thread alone.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace kovrin::gw {

class Gateway;

class ControlDispatch {
public:
    // `config_file`: the runner's configuration; requests naming another
    // file are refused. `stopping` ends a wait early.
    ControlDispatch(Gateway& gw, const std::string& config_file, const std::atomic<bool>& stopping);
    ~ControlDispatch();

    // The reply line (without its line end) to one request line.
    std::string answer(const std::string& line);

private:
    struct Pending;
    Gateway& gw_;
    std::string config_;
    const std::atomic<bool>& stopping_;
    // Per meter, the last request handed to its line.
    std::map<int, std::shared_ptr<Pending>> pending_;
};

// The file's path as realpath gives it; the path itself when it has none.
std::string canonical_file(const std::string& path);

}  // namespace kovrin::gw
