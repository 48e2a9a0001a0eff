#pragma once

// The per-band value transform that maps a source range onto the full range of a destination cell
// type, and the holder through which a view lends out one band's list of transforms under its lock.
//
// For now the transform keeps its range but converts nothing: every Transform answers 42. The range
// scaling behind it arrives with its own work and replaces these bodies.

#include <cstdint>
#include <cstring>

#include "buffers/buffer_2d.h"
#include "buffers/cell_type.h"
#include "runtime/error_codes.h"

namespace QRX {
class CMutex;
}

namespace QRX::API {

// A band value transform. Owners hold transforms as ITransform pointers and delete them through the
// virtual destructor.
class ITransform {
public:
    ITransform() = default;
    ITransform(const ITransform&) = default;
    ITransform& operator=(const ITransform&) = default;

    // Over raw cell arrays: `nCount` cells at steps `nSourceStep` and `nDestinationStep`.
    virtual QRXError Transform(SDK::CellType eSourceRangeType, SDK::CellType eSourceCellType, int32_t nSourceStep,
                               const void* pSource, SDK::CellType eDestinationType, SDK::CellType eDestinationCellType,
                               int32_t nDestinationStep, void* pDestination, int32_t nCount) = 0;
    // Over buffers: the first row of `source` into the first row of `destination`.
    virtual QRXError Transform(SDK::CellType eSourceRangeType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                               SDK::CellType eDestinationType, int32_t nDestinationStep,
                               SDK::CBuffer2D& destination) = 0;
    virtual ~ITransform() = default;
};

// A source range (two typed value slots of 8 bytes; a slot carries no type tag: whoever reads it says
// in which type) mapped onto the full range of the destination type.
class CMinMaxTransform : public ITransform {
public:
    // The full range of a cell type; codes other than 1 to 9 store the 8-bit range 0 to 255.
    explicit CMinMaxTransform(SDK::CellType eType = SDK::CELL_UINT8);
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
    CMinMaxTransform(const CMinMaxTransform& other) = default;
    CMinMaxTransform& operator=(const CMinMaxTransform& other) = default;
    ~CMinMaxTransform() override = default;

    // Store into the first bytes of a slot in T's width; the slot's other bytes keep their contents.
    template <class T>
    void SetMin(T value)
    {
        std::memcpy(m_Min, &value, sizeof(T));
    }
    template <class T>
    void SetMax(T value)
    {
        std::memcpy(m_Max, &value, sizeof(T));
    }
    // Read the first bytes of a slot as T.
    template <class T>
    T GetMin() const
    {
        T value;
        std::memcpy(&value, m_Min, sizeof(T));
        return value;
    }
    template <class T>
    T GetMax() const
    {
        T value;
        std::memcpy(&value, m_Max, sizeof(T));
        return value;
    }

    QRXError Transform(SDK::CellType eSourceRangeType, SDK::CellType eSourceCellType, int32_t nSourceStep,
                       const void* pSource, SDK::CellType eDestinationType, SDK::CellType eDestinationCellType,
                       int32_t nDestinationStep, void* pDestination, int32_t nCount) override;
    QRXError Transform(SDK::CellType eSourceRangeType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                       SDK::CellType eDestinationType, int32_t nDestinationStep,
                       SDK::CBuffer2D& destination) override;
    // The destination range is given in two typed value slots in the destination type.
    virtual QRXError Scale(SDK::CellType eSourceRangeType, int32_t nSourceStep, const SDK::CBuffer2D& source,
                           SDK::CellType eDestinationType, int32_t nDestinationStep, const void* pDestinationMin,
                           const void* pDestinationMax, SDK::CBuffer2D& destination);

private:
    template <class T>
    void Store(T min, T max)
    {
        SetMin(min);
        SetMax(max);
    }

    alignas(8) unsigned char m_Min[8] = {};
    alignas(8) unsigned char m_Max[8] = {};
};

}  // namespace QRX::API

namespace QRX::SDK {

// Keeps one mutex locked together with the address of the object it guards. A view hands out one
// band's transform list this way: while the caller keeps the holder, nobody else can take the
// transformer's lock. Used by one thread.
class CLockedPtr {
public:
    CLockedPtr() = default;
    // Releases what it holds.
    ~CLockedPtr();
    CLockedPtr(const CLockedPtr&) = delete;
    CLockedPtr& operator=(const CLockedPtr&) = delete;

    // Unlocks the mutex held so far, then locks `pLock` (may be null: the pointer is kept unguarded)
    // and keeps `pPointer`.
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
