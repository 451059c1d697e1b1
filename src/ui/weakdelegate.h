#pragma once

#include <QObject>
#include <QPointer>

// A delegate held weakly: with a lifetime object given, the delegate is dropped when it goes.
template<typename T>
class WeakDelegate {
public:
    void set(T *delegate, QObject *lifetime = nullptr)
    {
        m_delegate = delegate;
        m_lifetime = lifetime;
        m_hasLifetime = lifetime != nullptr;
    }
    T *get() const { return m_hasLifetime && !m_lifetime ? nullptr : m_delegate; }

private:
    T *m_delegate = nullptr;
    QPointer<QObject> m_lifetime;
    bool m_hasLifetime = false;
};
