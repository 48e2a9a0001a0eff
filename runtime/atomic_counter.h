#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace QRX::detail {

// The value of a counter and its operations. Reads are relaxed; every change is one sequentially
// consistent read-modify-write, and results wrap. A copy has a value of its own.
template <class Derived, class T>
class AtomicCounter_T {
public:
    AtomicCounter_T(T value = 0) : m_Value(value) {}
    AtomicCounter_T(const AtomicCounter_T& other) : m_Value(other.Get()) {}
    virtual ~AtomicCounter_T() = default;

    Derived& operator=(T value)
    {
        m_Value.exchange(value);
        return Self();
    }
    Derived& operator=(const AtomicCounter_T& other)
    {
        m_Value.exchange(other.Get());
        return Self();
    }

    T Get() const { return m_Value.load(std::memory_order_relaxed); }
    operator T() const { return Get(); }

    T Increment() { return Sum(m_Value.fetch_add(1), 1); }
    T PostIncrement() { return m_Value.fetch_add(1); }
    T Decrement() { return Sum(m_Value.fetch_sub(1), Negate(1)); }
    T PostDecrement() { return m_Value.fetch_sub(1); }
    T Add(T n) { return Sum(m_Value.fetch_add(n), n); }
    T Subtract(T n) { return Sum(m_Value.fetch_sub(n), Negate(n)); }

    T operator++() { return Increment(); }
    T operator++(int) { return PostIncrement(); }
    T operator--() { return Decrement(); }
    T operator--(int) { return PostDecrement(); }
    T operator+=(T n) { return Add(n); }
    T operator-=(T n) { return Subtract(n); }

private:
    using Unsigned = std::make_unsigned_t<T>;

    Derived& Self() { return static_cast<Derived&>(*this); }

    // The atomic arithmetic wraps by definition; the new value it returned is computed the same way, in
    // the unsigned type, so that signed counters wrap too instead of overflowing.
    static T Sum(T a, T b) { return static_cast<T>(static_cast<Unsigned>(a) + static_cast<Unsigned>(b)); }
    static T Negate(T n) { return static_cast<T>(Unsigned(0) - static_cast<Unsigned>(n)); }

    std::atomic<T> m_Value;
};

}  // namespace QRX::detail

namespace QRX::SDK {

class CAtomicInt : public detail::AtomicCounter_T<CAtomicInt, int32_t> {
public:
    using AtomicCounter_T::AtomicCounter_T;
    using AtomicCounter_T::operator=;
};

class CAtomicUnsignedInt : public detail::AtomicCounter_T<CAtomicUnsignedInt, uint32_t> {
public:
    using AtomicCounter_T::AtomicCounter_T;
    using AtomicCounter_T::operator=;
};

class CAtomicInt64 : public detail::AtomicCounter_T<CAtomicInt64, int64_t> {
public:
    using AtomicCounter_T::AtomicCounter_T;
    using AtomicCounter_T::operator=;
};

class CAtomicUnsignedInt64 : public detail::AtomicCounter_T<CAtomicUnsignedInt64, uint64_t> {
public:
    using AtomicCounter_T::AtomicCounter_T;
    using AtomicCounter_T::operator=;
};

}  // namespace QRX::SDK
