#pragma once

#include "platform/coordinate.h"

#include <QDateTime>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// Where a fresh answer speaks for every record: the circles its query asked about. A record
// there that the answer lacks is, for that source, no longer there.
struct AnswerCoverage {
    std::vector<std::pair<Coordinate, double>> circles; // centre, radius in metres

    bool covers(const Coordinate &c) const;
};

namespace RecordAging {

// A cached record unseen for this long in fresh answers covering it is dropped.
inline constexpr double kForgetAfter = 30 * 86400.0;

// The cached set merged with a fresh answer by id: the answer's records replace cached ones
// and are stamped seen `now`; a cached record missing
// from the answer, inside its coverage and unseen for kForgetAfter is dropped; the others stay.
template <typename Record, typename IdOf>
std::vector<std::shared_ptr<Record>> merge(const std::vector<std::shared_ptr<Record>> *cached,
                                           const std::vector<std::shared_ptr<Record>> &fresh,
                                           const AnswerCoverage &coverage, const QDateTime &now, IdOf idOf)
{
    using Id = decltype(idOf(std::declval<const Record &>()));
    std::unordered_map<Id, std::shared_ptr<Record>> byId;
    if (cached) {
        for (const auto &r : *cached) {
            if (!r)
                continue;
            const bool forgotten = coverage.covers(r->coordinate)
                && (!r->lastSeen.isValid() || r->lastSeen.secsTo(now) >= qint64(kForgetAfter));
            if (!forgotten)
                byId[idOf(*r)] = r;
        }
    }
    for (const auto &r : fresh) {
        if (!r)
            continue;
        r->lastSeen = now; // fresh from the answer, on the main thread: nobody reads it yet
        byId[idOf(*r)] = r;
    }
    std::vector<std::shared_ptr<Record>> merged;
    merged.reserve(byId.size());
    for (auto &entry : byId)
        merged.push_back(std::move(entry.second));
    return merged;
}

} // namespace RecordAging
