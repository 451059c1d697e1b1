#pragma once

#include <QHash>
#include <QString>
#include <vector>

// Metres driven per street name (names of 3 characters or more), for "via A / B" summaries.
class StreetTotals {
public:
    void add(const QString &name, double metres)
    {
        if (name.size() < 3)
            return;
        auto it = m_index.constFind(name);
        if (it == m_index.constEnd()) {
            m_index.insert(name, m_totals.size());
            m_totals.push_back({name, metres});
        } else {
            m_totals[*it].metres += metres;
        }
    }

    // "via A / B" with the two longest (first seen wins a tie), "via A" with one, else `fallback`.
    QString summary(const QString &fallback) const;

private:
    struct Total {
        QString name;
        double metres;
    };
    QHash<QString, qsizetype> m_index;
    std::vector<Total> m_totals;
};
