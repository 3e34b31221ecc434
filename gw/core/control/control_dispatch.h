// Answers the control socket's requests: each checked, then carried out on
// its meter's line thread between polls, its reply collected once done or
// past its deadline. Used by the socket's thread alone, which never waits
// for a line: requests to meters of different lines run at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovrin::gw {

class ControlFeed;
class Gateway;
struct ControlRequest;

// Rings the socket thread's eventfd when a request is done; silent once
// cut, since a line may finish a request after the socket is gone.
class ControlBell {
public:
    explicit ControlBell(int fd) : fd_(fd) {}
    void ring();
    void cut();

private:
    std::mutex mutex_;
    int fd_;
};

class ControlDispatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Pending;
    // A request's reply at once, or the request under way; `later` when its
    // meter's earlier request is still under way within its deadline (to
    // be started again after it).
    struct Started {
        std::string answer;
        std::shared_ptr<Pending> pending;
        bool later = false;
        // A subscription taken: the feed's lines follow, until the client
        // leaves.
        bool subscribe = false;
    };

    // `config_file`: the runner's configuration; requests naming another
    // file are refused. `feed` answers status requests.
    ControlDispatch(Gateway& gw, const std::string& config_file, std::shared_ptr<ControlBell> bell,
                    const ControlFeed& feed);
    ~ControlDispatch();

    // `asker` names the client, for the write log.
    Started start(const std::string& line, const std::string& asker = {});
    // The reply line (without its line end) once `p` is done, past its
    // deadline, or the lines stopped (`stopping` too); nothing while it waits.
    std::optional<std::string> reply(Pending& p, bool stopping);
    // When `p` is past its deadline.
    static Clock::time_point until(const Pending& p);

private:
    // A refusal of `line`, or empty with the request in `r`.
    std::string refusal(const std::string& line, ControlRequest& r) const;
    void hand_to_line(const ControlRequest& r, const std::shared_ptr<Pending>& p,
                      const std::string& asker);

    Gateway& gw_;
    std::string config_;
    std::shared_ptr<ControlBell> bell_;
    const ControlFeed& feed_;
    // Per meter, the last request handed to its line.
    std::map<int, std::shared_ptr<Pending>> pending_;
};

// The file's path as realpath gives it; the path itself when it has none.
std::string canonical_file(const std::string& path);

}  // namespace kovrin::gw
