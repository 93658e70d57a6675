#pragma once

#include "hall_data.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::hall {

// New results, as the server announces them, handed to every open page as Server-Sent Events.
// One thread listens on the program's own connection and reads each announced batch once; each
// page's stream takes the events from a queue of its own.
class LiveFeed {
public:
    class Subscriber {
    public:
        // The next event text, waiting up to timeout; empty when none came. Ends (nullopt)
        // once the feed stops.
        std::optional<std::string> next(std::chrono::milliseconds timeout);

    private:
        friend class LiveFeed;
        std::mutex mutex_;
        std::condition_variable cv_;
        std::deque<std::string> events_;
        bool closed_ = false;
        void push(const std::string& event);
        void close();
    };

    LiveFeed(HallData& data, int maxSubscribers);
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    void start();
    void stop();
    // None when the page limit is reached.
    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    // True while the feed listens (the server is reached).
    bool listening() const { return listening_; }

private:
    void run();
    void publish(const std::string& event);

    HallData& data_;
    int maxSubscribers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

} // namespace qv::hall
