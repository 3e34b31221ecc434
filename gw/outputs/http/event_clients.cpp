#include "gw/outputs/http/event_clients.h"

#include <algorithm>

namespace kovrin::gw {

namespace {
constexpr auto kKeepAliveAfter = std::chrono::seconds(15);

void wake(EventClients::Client& c) {
    std::function<void()> w;
    {
        std::lock_guard<std::mutex> q(c.mutex);
        w = c.wake;
    }
    if (w) w();
}
}  // namespace

std::shared_ptr<EventClients::Client> EventClients::join(std::string first) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (clients_.size() >= max_clients_) return nullptr;
    auto c = std::make_shared<Client>();
    c->queue.push_back(std::move(first));
    clients_.push_back(c);
    return c;
}

void EventClients::leave(const std::shared_ptr<Client>& c) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Does nothing for a client that push() or close_all() has already removed.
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
        wake(c);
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
        wake(*c);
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
    // The condition is checked before waiting too, so a message or flag set earlier returns at
    // once.
    c.ready.wait_for(q, wait, [&] { return !c.queue.empty() || c.dropped || c.closed; });
    open = !c.dropped && !c.closed;
    std::string out;
    // Once the stream has to end, messages still queued are not delivered.
    if (!open) return out;
    while (!c.queue.empty()) {
        out += c.queue.front();
        c.queue.pop_front();
    }
    return out;
}

void EventStream::watch(std::function<void()> wake) {
    std::lock_guard<std::mutex> q(client_->mutex);
    client_->wake = std::move(wake);
    if (!client_->queue.empty()) client_->wake();
}

std::string EventStream::take(State& state) {
    bool open = true;
    std::string text = EventClients::take(*client_, std::chrono::milliseconds(0), open);
    if (!open) {
        std::lock_guard<std::mutex> q(client_->mutex);
        state = client_->dropped ? State::Behind : State::Ended;
        return {};
    }
    state = State::Open;
    const auto now = std::chrono::steady_clock::now();
    if (text.empty() && now - last_ >= kKeepAliveAfter) text = ": still here\n\n";
    if (!text.empty()) last_ = now;
    return text;
}

}  // namespace kovrin::gw
