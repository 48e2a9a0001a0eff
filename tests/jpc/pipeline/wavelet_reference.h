#pragma once

// A whole-signal synthesis written from ISO/IEC 15444-1 Annex F (1D_SR with 1D_EXTR and 1D_FILTR),
// the oracle of the wavelet tests, and the random coefficients they feed it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace QRX::test::wavelet_reference {

// ---- The reference: Annex F on a whole signal ----

inline int64_t ReferenceExtension(int64_t i, int64_t i0, int64_t i1)
{
    if (i1 - i0 == 1)
        return i0;
    const int64_t period = 2 * (i1 - i0 - 1);
    const int64_t k = ((i - i0) % period + period) % period;
    return i0 + std::min(k, period - k);
}

// The cell keeps the low bits of every step's exact result.
template <class T>
T KeepInCell(__int128 value)
{
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<unsigned __int128>(value)));
}

inline __int128 FloorShift(__int128 value, int nBits)
{
    return value >> nBits;  // arithmetic: floor division
}

// 1D_SR of the signal y on [i0, i0 + size).
template <class T>
std::vector<T> ReferenceSynthesis(const std::vector<T>& y, int64_t i0)
{
    const int64_t size = static_cast<int64_t>(y.size());
    const int64_t i1 = i0 + size;
    if (size == 1) {
        if constexpr (std::is_floating_point_v<T>)
            return y;
        else
            // Halved toward zero: the rule that decodes the tools' streams losslessly.
            return {(i0 % 2 != 0) ? static_cast<T>(y[0] / 2) : y[0]};
    }
    constexpr int64_t kPad = 6;
    std::vector<T> x(static_cast<size_t>(size + 2 * kPad));
    const auto at = [&](int64_t i) -> T& { return x[static_cast<size_t>(i - i0 + kPad)]; };
    for (int64_t i = i0 - kPad; i < i1 + kPad; ++i)
        at(i) = y[static_cast<size_t>(ReferenceExtension(i, i0, i1) - i0)];
    const auto lift = [&](int64_t nFirstParity, int nReach, auto step) {
        for (int64_t i = i0 - kPad + nReach; i < i1 + kPad - nReach; ++i) {
            if (((i % 2) + 2) % 2 == nFirstParity)
                at(i) = step(at(i), at(i - 1), at(i + 1));
        }
    };
    if constexpr (std::is_floating_point_v<T>) {
        for (int64_t i = i0 - kPad; i < i1 + kPad; ++i)
            at(i) = at(i) * (((i % 2) + 2) % 2 == 0 ? 1.23017406f : 1.62578619f);
        const float c[] = {0.443506867f, 0.882911086f, -0.0529801175f, -1.58613431f};
        for (int step = 0; step < 4; ++step) {
            const float k = c[step];
            lift(step % 2, step + 1, [k](float v, float a, float b) { return v - k * (a + b); });
        }
    } else {
        lift(0, 1, [](T v, T a, T b) { return KeepInCell<T>(v - FloorShift(__int128{a} + b + 2, 2)); });
        lift(1, 2, [](T v, T a, T b) { return KeepInCell<T>(v + FloorShift(__int128{a} + b, 1)); });
    }
    return {x.begin() + kPad, x.begin() + kPad + size};
}

// ---- Random coefficients ----

template <class T>
std::vector<T> RandomSignal(size_t nSize, std::mt19937_64& random)
{
    std::vector<T> values(nSize);
    for (T& value : values) {
        if constexpr (std::is_floating_point_v<T>) {
            value = std::uniform_real_distribution<float>(-3000.0f, 3000.0f)(random);
        } else {
            // Mostly moderate values, some at the cell's limits so that the steps wrap.
            const uint64_t draw = random();
            value = draw % 4 == 0 ? static_cast<T>(random()) : static_cast<T>(static_cast<int64_t>(draw % 4001) - 2000);
        }
    }
    return values;
}

template <class T>
std::string Bits(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return std::to_string(value) + " (" + std::to_string(std::bit_cast<uint32_t>(value)) + ")";
    else
        return std::to_string(static_cast<int64_t>(value));
}

}  // namespace QRX::test::wavelet_reference
