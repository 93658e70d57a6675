#pragma once

#include "central/pg_connection.h"

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace qv::hall {

using nlohmann::json;

// The hall's figures, read with the program's own login (a member of quorvant_supervisor) in
// read-only sessions from a small pool of connections. Every method may throw CentralError.
class HallData {
public:
    explicit HallData(QString url, int poolSize = 6);

    // Counts of persons (each by the latest result for the ID number) and results, the roster's
    // persons not yet verified, the results per quarter hour on the day of the latest one, and
    // the latest results. Read again only after resultsChanged().
    json overview();
    void resultsChanged() { ++generation_; }
    // Every station known by binding, state row or result, with its state and whether it was
    // heard from in the last 15 s.
    json stations();
    // Roster rows matching the search (name or ID number part), filtered by "all", "notyet",
    // "passed" or "failed"; at most `limit` rows and the total.
    json roster(const QString& search, const QString& filter, int limit = 200);
    // The latest failures, newest first, each keyed for its photos.
    json failures(int limit = 100);
    // The results named by the announcements' payloads ([station, local_id, signtime]).
    json resultsByKeys(PgConnection& conn, const std::vector<QString>& payloads);
    // A result's card photo ("card") or live photo ("live"); none when there is none.
    std::optional<QByteArray> photo(const QString& station, const QString& localId,
                                    const QString& signtime, const QString& which);
    // A new connection of the program's own (the live feed keeps one).
    std::unique_ptr<PgConnection> connect() const;
    const QString& url() const { return url_; }

private:
    class Lease;
    QString url_;
    int poolSize_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::unique_ptr<PgConnection> take();
    void give(std::unique_ptr<PgConnection> conn);
    // The overview reads the whole table: computed once per change, shared by every page.
    std::mutex overviewMutex_;
    std::optional<json> overview_;
    std::atomic<quint64> generation_{0};
    quint64 overviewGeneration_ = 0;
};

// Whether a login may see the hall: its password is checked by connecting as it to the hall
// server of `url`; it must be a member of quorvant_supervisor and of no station group.
enum class SignInResult { Allowed, WrongPassword, NotSupervisor, ServerDown };
SignInResult checkSupervisor(const QString& url, const QString& login, const QByteArray& password);
// The hall URL with another user and no password of its own, as key=value text.
QString conninfoAs(const QString& url, const QString& login);

} // namespace qv::hall
