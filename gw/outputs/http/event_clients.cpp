#include "gw/outputs/http/event_clients.h"

#include <algorithm>

namespace kovrin::gw {

std::shared_ptr<EventClients::Client> EventClients::join(std::string first) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (clients_.size() >= kMaxClients) return nullptr;
    auto c = std::make_shared<Client>();
    c->queue.push_back(std::move(first));
    clients_.push_back(c);
    return c;
}

void EventClients::leave(const std::shared_ptr<Client>& c) {
    std::lock_guard<std::mutex> hold(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
}

void EventClients::push(const std::string& message) {
    if (message.empty()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it;
        bool drop = false;
        {
            std::lock_guard<std::mutex> q(c.mutex);
            if (c.queue.size() >= kQueueLength) {
                c.dropped = true;
                c.queue.clear();
                drop = true;
            } else {
                c.queue.push_back(message);
            }
        }
        c.ready.notify_one();
        if (drop) {
            ++dropped_;
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void EventClients::close_all() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& c : clients_) {
        {
            std::lock_guard<std::mutex> q(c->mutex);
            c->closed = true;
        }
        c->ready.notify_one();
    }
    clients_.clear();
}

size_t EventClients::size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return clients_.size();
}

uint64_t EventClients::dropped_total() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
}

std::string EventClients::take(Client& c, std::chrono::milliseconds wait, bool& open) {
    std::unique_lock<std::mutex> q(c.mutex);
    c.ready.wait_for(q, wait, [&] { return !c.queue.empty() || c.dropped || c.closed; });
    open = !c.dropped && !c.closed;
    std::string out;
    if (!open) return out;
    while (!c.queue.empty()) {
        out += c.queue.front();
        c.queue.pop_front();
    }
    return out;
}

}  // namespace kovrin::gw
