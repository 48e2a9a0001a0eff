#pragma once

// The lane arithmetic of the in-place line kernels, written once for every vector width. A vector
// unit includes this header inside its own target region (QRX_TARGET_REGION_BEGIN), after every other
// header, and instantiates the templates with a lane set of its own: a struct with the vector type
// `Vector`, `kLanes`, and the static operations Load, Store, Splat, Add, Subtract, MultiplyLow,
// ShiftDown<n> (arithmetic), Min, Max, Greater (all bits of a lane set when true) and And, each at the
// cell width, wrapping as the scalar rule does. Everything here has internal linkage, so no copy
// built for one instruction set can stand in for another unit's.

#include <cstddef>

namespace QRX::VAV::detail {
namespace {

template <class L>
inline typename L::Vector ClampColourLanes(typename L::Vector value, typename L::Vector max)
{
    return L::Max(L::Min(value, max), L::Splat(0));
}

template <class L>
inline typename L::Vector OpacityLanes(typename L::Vector value)
{
    return L::And(L::Greater(L::template ShiftDown<3>(value), L::Splat(128)), L::Splat(255));
}

template <class L>
inline void ConvertYUVLanes(typename L::Vector& Y, typename L::Vector& U, typename L::Vector& V,
                            typename L::Vector max)
{
    using Vector = typename L::Vector;
    const Vector y = L::template ShiftDown<3>(Y);
    const Vector u = L::template ShiftDown<3>(U);
    const Vector v = L::template ShiftDown<3>(V);
    const Vector k32 = L::Splat(32);
    const Vector one = L::Splat(1);
    const Vector vFine = L::template ShiftDown<3>(L::Add(L::MultiplyLow(v, L::Splat(-2)), L::Splat(4)));
    const Vector red =
        L::Add(L::Add(L::template ShiftDown<6>(L::Add(L::Add(vFine, L::MultiplyLow(v, L::Splat(90))), k32)), y), one);
    const Vector uFine = L::template ShiftDown<6>(L::Add(L::Subtract(L::Splat(0), u), k32));
    const Vector uTerm = L::template ShiftDown<6>(L::Add(L::Add(uFine, L::MultiplyLow(u, L::Splat(22))), k32));
    const Vector vTerm = L::template ShiftDown<6>(L::Add(L::Add(vFine, L::MultiplyLow(v, L::Splat(46))), k32));
    const Vector green = L::Subtract(L::Subtract(y, uTerm), vTerm);
    const Vector blueFine = L::template ShiftDown<3>(L::Add(L::MultiplyLow(u, L::Splat(3)), L::Splat(4)));
    const Vector blue = L::Add(
        L::Add(L::template ShiftDown<6>(L::Add(L::Add(blueFine, L::MultiplyLow(u, L::Splat(113))), k32)), y), one);
    Y = ClampColourLanes<L>(red, max);
    U = ClampColourLanes<L>(green, max);
    V = ClampColourLanes<L>(blue, max);
}

template <class L, class T>
inline size_t ConvertYUVRowLanes(T* pY, T* pU, T* pV, T* pOpacity, size_t nCount, int nMaxColour)
{
    const typename L::Vector max = L::Splat(nMaxColour);
    const size_t done = nCount / L::kLanes * L::kLanes;
    for (size_t x = 0; x < done; x += L::kLanes) {
        typename L::Vector Y = L::Load(pY + x);
        typename L::Vector U = L::Load(pU + x);
        typename L::Vector V = L::Load(pV + x);
        ConvertYUVLanes<L>(Y, U, V, max);
        L::Store(pY + x, Y);
        L::Store(pU + x, U);
        L::Store(pV + x, V);
        if (pOpacity != nullptr)
            L::Store(pOpacity + x, OpacityLanes<L>(L::Load(pOpacity + x)));
    }
    return done;
}

template <class L, class T>
inline size_t ThresholdRowLanes(T* pCells, size_t nCount)
{
    const size_t done = nCount / L::kLanes * L::kLanes;
    for (size_t x = 0; x < done; x += L::kLanes)
        L::Store(pCells + x, OpacityLanes<L>(L::Load(pCells + x)));
    return done;
}

}  // namespace
}  // namespace QRX::VAV::detail
