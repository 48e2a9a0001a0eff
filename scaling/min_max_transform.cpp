/*
 * Implements CMinMaxTransform and the lock handling of CLockedPtr. The raw-array Transform checks
 * its arguments, wraps both arrays as one-row buffers and calls the buffer Transform. That form
 * fills the destination range with the full range of the destination type and calls Scale, which
 * reads the source range from the slots in the source type and passes both ranges to the buffer's
 * _Scale. Release unlocks the held mutex and clears it, and both Reset and the destructor go
 * through it.
 */
#include "scaling/min_max_transform.h"

#include <limits>

#include "runtime/mutex.h"
#include "scaling/scaling_types.h"

namespace QRX::API {

namespace {

// The full range of T; numeric_limits<T>::min() of a floating type is its smallest positive normal
// value, which is where the floating full ranges start.
template <class T>
void FullRange(T& min, T& max)
{
    min = std::numeric_limits<T>::min();
    max = std::numeric_limits<T>::max();
}

template <class T>
T ReadValue(const void* pValue)
{
    T value;
    // memcpy copies sizeof(T) bytes from the caller's pointer whatever its alignment.
    std::memcpy(&value, pValue, sizeof(T));
    return value;
}

}  // namespace

CMinMaxTransform::CMinMaxTransform(SDK::CellType eType)
{
    // with_cell_type returns false for a code it does not know, and the 8-bit range 0 to 255 is
    // stored then.
    const bool bKnown = detail::with_cell_type(eType, detail::AllCellTypes{}, false, [this](auto tag) {
        using T = typename decltype(tag)::type;
        T min, max;
        FullRange(min, max);
        Store(min, max);
        return true;
    });
    if (!bKnown)
        Store(uint8_t{0}, uint8_t{255});
}

QRXError CMinMaxTransform::Transform(SDK::CellType eSourceType, SDK::CellType eSourceCellType, int32_t nSourceStep,
                                     const void* pSource, SDK::CellType eDestinationType,
                                     SDK::CellType eDestinationCellType, int32_t nDestinationStep, void* pDestination,
                                     int32_t nCount)
{
    // The cell types are checked before the count and the pointers, so a bad cell type gives
    // QRX_ERROR_VAV even when other arguments are also bad.
    if (!detail::IsValidCellType(eSourceCellType) || !detail::IsValidCellType(eDestinationCellType))
        return QRX_ERROR_VAV;
    if (nCount < 0)
        return QRX_ERROR_INVALID_PARAMETER;
    if (nCount > 0 && (pSource == nullptr || pDestination == nullptr))
        return QRX_ERROR_INVALID_PARAMETER;
    // Cell k lies k steps after the array's first cell, so a negative step would walk before it.
    if (nCount > 1 && (nSourceStep < 0 || nDestinationStep < 0))
        return QRX_ERROR_INVALID_PARAMETER;

    // Stack wrappers around the caller's arrays: nothing is allocated, nothing is freed.
    SDK::CBuffer2D source;
    SDK::CBuffer2D destination;
    // nCount is not negative here, so the cast to uint32_t keeps its value; a failed Attach
    // becomes QRX_ERROR_INVALID_PARAMETER.
    if (!source.Attach(uint32_t(nCount), 1u, eSourceCellType, const_cast<void*>(pSource), 0,
                       SDK::CBuffer2D::kAlignedStride) ||
        !destination.Attach(uint32_t(nCount), 1u, eDestinationCellType, pDestination, 0,
                            SDK::CBuffer2D::kAlignedStride))
        return QRX_ERROR_INVALID_PARAMETER;
    return Transform(eSourceType, nSourceStep, source, eDestinationType, nDestinationStep, destination);
}

QRXError CMinMaxTransform::Transform(SDK::CellType eSourceType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                                     SDK::CellType eDestinationType, int32_t nDestinationStep,
                                     SDK::CBuffer2D& destination)
{
    // Both slots are written in the width of the type of eDestinationType, and Scale reads them
    // through the same code in the same width.
    alignas(8) Slot destinationMin = {};
    alignas(8) Slot destinationMax = {};
    const bool bKnown = detail::with_cell_type(eDestinationType, detail::AllCellTypes{}, false, [&](auto tag) {
        using TD = typename decltype(tag)::type;
        TD min, max;
        FullRange(min, max);
        StoreSlot(destinationMin, min);
        StoreSlot(destinationMax, max);
        return true;
    });
    // An unknown destination code stops here with QRX_ERROR_VAV, so Scale's QRX_ERROR_UNKNOWN is
    // never reached through this form.
    if (!bKnown)
        return QRX_ERROR_VAV;
    return Scale(eSourceType, nSourceStep, source, eDestinationType, nDestinationStep, destinationMin,
                 destinationMax, destination);
}

QRXError CMinMaxTransform::Scale(SDK::CellType eSourceType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                                 SDK::CellType eDestinationType, int32_t nDestinationStep,
                                 const void* pDestinationMin, const void* pDestinationMax,
                                 SDK::CBuffer2D& destination)
{
    // The destination code first: an unknown one is 44 whatever the source code.
    return detail::with_cell_type(eDestinationType, detail::AllCellTypes{}, QRX_ERROR_UNKNOWN, [&](auto dstTag) {
        using TD = typename decltype(dstTag)::type;
        // Only SourceRangeTypes are dispatched, so any other source code gives QRX_ERROR_VAV; the
        // null check sits inside both dispatches, which fixes the order of the three errors.
        return detail::with_cell_type(eSourceType, detail::SourceRangeTypes{}, QRX_ERROR_VAV, [&](auto srcTag) {
            using TS = typename decltype(srcTag)::type;
            if (pDestinationMin == nullptr || pDestinationMax == nullptr)
                return QRX_ERROR_INVALID_PARAMETER;
            return source._Scale<TS, TD>(ReadSlot<TS>(m_Min), ReadSlot<TS>(m_Max), &destination,
                                         ReadValue<TD>(pDestinationMin), ReadValue<TD>(pDestinationMax), nSourceStep,
                                         nDestinationStep);
        });
    });
}

}  // namespace QRX::API

namespace QRX::SDK {

CLockedPtr::~CLockedPtr()
{
    Release();
}

void CLockedPtr::Reset(CMutex* pLock, void* pPointer)
{
    // The old lock goes first, even when it is the new one: a holder never keeps two.
    Release();
    // With a null lock, m_pLock stays null from Release and only the pointer is kept.
    if (pLock != nullptr) {
        m_pLock = pLock;
        m_pLock->Lock();
    }
    m_pPointer = pPointer;
}

void CLockedPtr::Release()
{
    if (m_pLock != nullptr) {
        m_pLock->Unlock();
        // Clearing m_pLock means a later Release or the destructor does not unlock the same mutex
        // a second time.
        m_pLock = nullptr;
    }
    m_pPointer = nullptr;
}

}  // namespace QRX::SDK
