#include "scaling/min_max_transform.h"

#include <cfloat>
#include <limits>

#include "runtime/mutex.h"

namespace QRX::API {

namespace {

template <class T>
void StoreFullRange(CMinMaxTransform& transform)
{
    transform.SetMin(std::numeric_limits<T>::min());
    transform.SetMax(std::numeric_limits<T>::max());
}

}  // namespace

CMinMaxTransform::CMinMaxTransform(SDK::CellType eType)
{
    // numeric_limits<float>::min() is the smallest positive normal value, which is the floating
    // full range's lower end.
    switch (eType) {
    case SDK::CELL_UINT16: StoreFullRange<uint16_t>(*this); break;
    case SDK::CELL_UINT32: StoreFullRange<uint32_t>(*this); break;
    case SDK::CELL_UINT64: StoreFullRange<uint64_t>(*this); break;
    case SDK::CELL_INT8: StoreFullRange<int8_t>(*this); break;
    case SDK::CELL_INT16: StoreFullRange<int16_t>(*this); break;
    case SDK::CELL_INT32: StoreFullRange<int32_t>(*this); break;
    case SDK::CELL_INT64: StoreFullRange<int64_t>(*this); break;
    case SDK::CELL_IEEE4: StoreFullRange<float>(*this); break;
    case SDK::CELL_IEEE8: StoreFullRange<double>(*this); break;
    default: StoreFullRange<uint8_t>(*this); break;
    }
}

QRXError CMinMaxTransform::Transform(SDK::CellType, SDK::CellType, int32_t, const void*, SDK::CellType, SDK::CellType,
                                     int32_t, void*, int32_t)
{
    return QRX_ERROR_VAV;
}

QRXError CMinMaxTransform::Transform(SDK::CellType, int32_t, const SDK::CBuffer2D&, SDK::CellType, int32_t,
                                     SDK::CBuffer2D&)
{
    return QRX_ERROR_VAV;
}

QRXError CMinMaxTransform::Scale(SDK::CellType, int32_t, const SDK::CBuffer2D&, SDK::CellType, int32_t, const void*,
                                 const void*, SDK::CBuffer2D&)
{
    return QRX_ERROR_VAV;
}

}  // namespace QRX::API

namespace QRX::SDK {

CLockedPtr::~CLockedPtr()
{
    Release();
}

void CLockedPtr::Reset(CMutex* pLock, void* pPointer)
{
    Release();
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
        m_pLock = nullptr;
    }
    m_pPointer = nullptr;
}

}  // namespace QRX::SDK
