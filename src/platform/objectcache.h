/*
 * Keeps entries in a list ordered from most to least recently used, with a hash from key to list
 * node, so lookup, refresh and eviction need no scan. Reading or writing a key moves its node to
 * the front, and trimming drops nodes from the back. List and hash must change together under the
 * one mutex.
 */
#pragma once

#include <QHash>
#include <QMutex>
#include <list>
#include <optional>

// A thread-safe map with a count limit that drops the least recently used entry.
template <typename K, typename V>
class ObjectCache {
public:
    explicit ObjectCache(int countLimit = 0) : m_limit(countLimit) {}

    void setCountLimit(int limit)
    {
        QMutexLocker lock(&m_mutex);
        m_limit = limit;
        trim();
    }
    int countLimit() const
    {
        QMutexLocker lock(&m_mutex);
        return m_limit;
    }

    std::optional<V> object(const K &key)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_index.find(key);
        if (it == m_index.end())
            return std::nullopt;
        // splice relinks the node without copying it, so the iterator held in the hash stays
        // valid.
        m_order.splice(m_order.begin(), m_order, it.value());
        return it.value()->second;
    }

    void setObject(const K &key, V value)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            it.value()->second = std::move(value);
            m_order.splice(m_order.begin(), m_order, it.value());
            return;
        }
        m_order.emplace_front(key, std::move(value));
        m_index.insert(key, m_order.begin());
        trim();
    }

    void remove(const K &key)
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_index.find(key);
        if (it == m_index.end())
            return;
        m_order.erase(it.value());
        m_index.erase(it);
    }

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_order.clear();
        m_index.clear();
    }

    int count() const
    {
        QMutexLocker lock(&m_mutex);
        return int(m_index.size());
    }

private:
    void trim()
    {
        // A limit of zero or less means no limit. The hash entry goes first because its key is
        // read from the node about to be popped.
        while (m_limit > 0 && int(m_index.size()) > m_limit) {
            m_index.remove(m_order.back().first);
            m_order.pop_back();
        }
    }

    mutable QMutex m_mutex;
    int m_limit;
    std::list<std::pair<K, V>> m_order;
    QHash<K, typename std::list<std::pair<K, V>>::iterator> m_index;
};
