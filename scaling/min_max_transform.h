#pragma once

// The per-band value transform that maps a source range onto the full range of a destination data
// type, and the holder through which a view lends out one band's list of transforms under its lock.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "buffers/buffer_2d.h"
#include "buffers/cell_type.h"
#include "runtime/error_codes.h"

namespace QRX {
class CMutex;
}

namespace QRX::API {

// The value types a range end may have: the element types of the ten cell types.
template <class T>
concept TransformValue = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                         std::is_same_v<T, uint64_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                         std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, float> ||
                         std::is_same_v<T, double>;

// A band value transform. Owners hold transforms as ITransform pointers and delete them through the
// virtual destructor. Applying a transform never changes it, so threads may share one.
class ITransform {
public:
    // Over raw cell arrays: `nCount` cells read at steps of `nSourceStep` from `pSource` and written
    // at steps of `nDestinationStep` to `pDestination`. The range codes say in which types the
    // transform's range and the destination range are taken, the cell types what the arrays hold.
    virtual QRXError Transform(SDK::CellType eSourceType, SDK::CellType eSourceCellType, int32_t nSourceStep,
                               const void* pSource, SDK::CellType eDestinationType, SDK::CellType eDestinationCellType,
                               int32_t nDestinationStep, void* pDestination, int32_t nCount) = 0;
    // Over buffers: every row of the source rectangle into the same row of the destination.
    virtual QRXError Transform(SDK::CellType eSourceType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                               SDK::CellType eDestinationType, int32_t nDestinationStep,
                               SDK::CBuffer2D& destination) = 0;
    virtual ~ITransform() = default;

protected:
    ITransform() = default;
    ITransform(const ITransform&) = default;
    ITransform& operator=(const ITransform&) = default;
};

// A source range held in two typed value slots of 8 bytes. A slot carries no type tag: whoever
// reads it says in which type, and reads the slot's first bytes in that type's width. The
// transform maps that range linearly onto the full range of a destination type, clamping at both
// ends.
class CMinMaxTransform : public ITransform {
public:
    // The full range of a cell type (the floating ones from their smallest positive normal value);
    // codes other than 1 to 9 give the 8-bit range 0 to 255.
    explicit CMinMaxTransform(SDK::CellType eType);
    // Both values in the type's own width; nothing is checked (min may exceed max).
    CMinMaxTransform(int8_t nMin, int8_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(uint8_t nMin, uint8_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(int16_t nMin, int16_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(uint16_t nMin, uint16_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(int32_t nMin, int32_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(uint32_t nMin, uint32_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(float fMin, float fMax) { Store(fMin, fMax); }
    CMinMaxTransform(double dMin, double dMax) { Store(dMin, dMax); }
    CMinMaxTransform(int64_t nMin, int64_t nMax) { Store(nMin, nMax); }
    CMinMaxTransform(uint64_t nMin, uint64_t nMax) { Store(nMin, nMax); }
    // Whole slots, all eight bytes of each.
    CMinMaxTransform(const CMinMaxTransform& other) = default;
    CMinMaxTransform& operator=(const CMinMaxTransform& other) = default;
    ~CMinMaxTransform() override = default;

    // Store into the first bytes of a slot in the value's width; the slot's other bytes keep theirs.
    void SetMin(int8_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(uint8_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(int16_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(uint16_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(int32_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(uint32_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(float fValue) { StoreSlot(m_Min, fValue); }
    void SetMin(double dValue) { StoreSlot(m_Min, dValue); }
    void SetMin(int64_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMin(uint64_t nValue) { StoreSlot(m_Min, nValue); }
    void SetMax(int8_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(uint8_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(int16_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(uint16_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(int32_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(uint32_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(float fValue) { StoreSlot(m_Max, fValue); }
    void SetMax(double dValue) { StoreSlot(m_Max, dValue); }
    void SetMax(int64_t nValue) { StoreSlot(m_Max, nValue); }
    void SetMax(uint64_t nValue) { StoreSlot(m_Max, nValue); }

    // A slot's first bytes read as T, as Scale reads them.
    template <TransformValue T>
    T GetMin() const
    {
        return ReadSlot<T>(m_Min);
    }
    template <TransformValue T>
    T GetMax() const
    {
        return ReadSlot<T>(m_Max);
    }

    // Fails with QRX_ERROR_VAV for a cell type outside 0 to 9, and with QRX_ERROR_INVALID_PARAMETER
    // for a negative count, a null array with cells to convert, or a negative step over more than
    // one cell; nothing is written then. Otherwise the buffer form over the two arrays as one row.
    QRXError Transform(SDK::CellType eSourceType, SDK::CellType eSourceCellType, int32_t nSourceStep,
                       const void* pSource, SDK::CellType eDestinationType, SDK::CellType eDestinationCellType,
                       int32_t nDestinationStep, void* pDestination, int32_t nCount) override;
    // The destination range is the full range of `eDestinationType`; QRX_ERROR_VAV for a code outside
    // 0 to 9, the destination untouched. Otherwise Scale's result.
    QRXError Transform(SDK::CellType eSourceType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                       SDK::CellType eDestinationType, int32_t nDestinationStep,
                       SDK::CBuffer2D& destination) override;
    // The destination range is read from `pDestinationMin` and `pDestinationMax` in the value type of
    // `eDestinationType`, the source range from the slots in that of `eSourceType`. Checked in this
    // order: QRX_ERROR_UNKNOWN for a destination code outside 0 to 9; QRX_ERROR_VAV for a source code
    // other than 0, 1, 4, 5, 6, 8, 9 (ranges of 32-bit unsigned and 64-bit integers are stored but
    // never applied); QRX_ERROR_INVALID_PARAMETER for a null range pointer. Otherwise the scaling's
    // result: 0, or QRX_ERROR_VAV for a cell type the scaling does not take.
    virtual QRXError Scale(SDK::CellType eSourceType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                           SDK::CellType eDestinationType, int32_t nDestinationStep, const void* pDestinationMin,
                           const void* pDestinationMax, SDK::CBuffer2D& destination);

private:
    using Slot = unsigned char[8];

    template <class T>
    static void StoreSlot(Slot& slot, T value)
    {
        static_assert(sizeof(T) <= sizeof(Slot));
        std::memcpy(slot, &value, sizeof(T));
    }
    template <class T>
    static T ReadSlot(const Slot& slot)
    {
        static_assert(sizeof(T) <= sizeof(Slot));
        T value;
        std::memcpy(&value, slot, sizeof(T));
        return value;
    }
    template <class T>
    void Store(T min, T max)
    {
        StoreSlot(m_Min, min);
        StoreSlot(m_Max, max);
    }

    // Zeroed by every constructor, so that reading a slot wider than what was stored is defined.
    alignas(8) Slot m_Min = {};
    alignas(8) Slot m_Max = {};
};

}  // namespace QRX::API

namespace QRX::SDK {

// Keeps one mutex locked together with the address of the object it guards. A view hands out one
// band's transform list this way, with the writer mutex of its transform-list lock: while the
// caller keeps the holder, no other thread changes the lists or starts reading them. Used by one
// thread; never holds more than one lock.
class CLockedPtr {
public:
    CLockedPtr() = default;
    // Releases what it holds.
    ~CLockedPtr();
    CLockedPtr(const CLockedPtr&) = delete;
    CLockedPtr& operator=(const CLockedPtr&) = delete;

    // Unlocks the mutex held so far, then locks `pLock` (when not null) and keeps `pPointer`. With a
    // null lock the pointer is kept unguarded.
    void Reset(CMutex* pLock, void* pPointer);
    // Unlocks the mutex held, if any, and drops the pointer.
    void Release();

    void* GetPointer() const { return m_pPointer; }
    CMutex* GetLock() const { return m_pLock; }

private:
    CMutex* m_pLock = nullptr;
    void* m_pPointer = nullptr;
};

}  // namespace QRX::SDK
