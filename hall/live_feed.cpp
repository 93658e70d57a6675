/*
 * Runs one background thread that keeps a database connection LISTENing on the results channel,
 * gathers each burst of notification payloads, reads their rows through HallData and formats them
 * as Server-Sent Event text. publish copies each event into every subscriber's own queue, and each
 * page's stream pulls from its queue with next. After results, a counts event follows at most once
 * per kCountsEvery, and every reconnect sends resync.
 */
#include "live_feed.h"

#include "central/central_schema.h"

#include <QLatin1StringView>
#include <cstdio>

namespace qv::hall {

namespace {
// A page that does not read its stream loses it rather than holding memory.
constexpr size_t kQueueBound = 1000;
constexpr auto kCountsEvery = std::chrono::milliseconds(1000);
} // namespace

// Being closed outranks queued events: once closed, anything still queued is never handed out. An
// empty string means the timeout passed with nothing to send.
std::optional<std::string> LiveFeed::Subscriber::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return closed_ || !events_.empty(); });
    if (closed_)
        return std::nullopt;
    if (events_.empty())
        return std::string();
    std::string e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// A full queue of 1000 closes the subscriber rather than dropping its oldest event, so that page's
// stream ends.
void LiveFeed::Subscriber::push(const std::string& event) {
    {
        const std::lock_guard lock(mutex_);
        if (events_.size() >= kQueueBound)
            closed_ = true;
        else
            events_.push_back(event);
    }
    cv_.notify_all();
}

void LiveFeed::Subscriber::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

LiveFeed::LiveFeed(HallData& data, int maxSubscribers)
    : data_(data), maxSubscribers_(maxSubscribers) {}

LiveFeed::~LiveFeed() {
    stop();
}

void LiveFeed::start() {
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before subscribers are closed, so no publish reaches them afterwards; a
// second call finds the thread already joined and the list empty.
void LiveFeed::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    const std::lock_guard lock(mutex_);
    for (const auto& s : subscribers_)
        s->close();
    subscribers_.clear();
}

// Null once stop has begun or when maxSubscribers_ streams are open, e.g. the 49th with a limit of
// 48.
std::shared_ptr<LiveFeed::Subscriber> LiveFeed::subscribe() {
    const std::lock_guard lock(mutex_);
    if (stop_ || static_cast<int>(subscribers_.size()) >= maxSubscribers_)
        return nullptr;
    subscribers_.push_back(std::make_shared<Subscriber>());
    return subscribers_.back();
}

void LiveFeed::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    const std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
}

void LiveFeed::publish(const std::string& event) {
    const std::lock_guard lock(mutex_);
    for (const auto& s : subscribers_)
        s->push(event);
}

void LiveFeed::run() {
    std::unique_ptr<PgConnection> conn;
    // The counts follow the results at most once a second, read once for every page.
    bool countsDue = false;
    auto countsAt = std::chrono::steady_clock::now();
    while (!stop_) {
        try {
            if (!conn) {
                conn = data_.connect();
                conn->exec(QStringLiteral("LISTEN ") + QLatin1StringView(central::kResultsChannel));
                listening_ = true;
                // Whatever came while no one listened: the pages read everything again.
                data_.resultsChanged();
                publish("event: resync\ndata: {}\n\n");
            }
            // Checked only between waits of up to 250 ms: results at 0.3 s after counts at 0 s
            // bring counts on the first pass at or after 1 s.
            if (countsDue && std::chrono::steady_clock::now() - countsAt >= kCountsEvery) {
                countsDue = false;
                countsAt = std::chrono::steady_clock::now();
                publish("event: overview\ndata: " + data_.overview().dump() + "\n\n");
            }
            std::vector<QString> payloads;
            for (const PgNotification& n : conn->waitForNotifications(250))
                payloads.push_back(n.payload);
            if (payloads.empty())
                continue;
            // A batch of a station arrives as one burst: read it in one statement.
            for (const PgNotification& n : conn->waitForNotifications(20))
                payloads.push_back(n.payload);
            const json rows = data_.resultsByKeys(*conn, payloads);
            if (!rows.empty()) {
                publish("event: result\ndata: " + rows.dump() + "\n\n");
                data_.resultsChanged();
                countsDue = true;
            }
        } catch (const CentralError& e) {
            std::fprintf(stderr, "quorvant-hall: live feed: %s\n", e.text().toUtf8().constData());
            listening_ = false;
            conn.reset();
            for (int i = 0; i < 20 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    listening_ = false;
}

} // namespace qv::hall
