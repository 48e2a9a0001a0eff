// The operations of CBuffer2D that run the cell kernels over the buffer's own rectangle: the fills
// and the per-cell arithmetic.

#include <cstdint>

#include "buffers/buffer_2d.h"
#include "buffers/buffer_arithmetic.h"
#include "buffers/cell_kernels.h"

namespace QRX::SDK {

namespace {

// The width and height the kernels get. False when the kernels must not run: the buffer has no cells
// for a rectangle that is not empty (a refused allocation), or the rectangle is wider or taller than
// any block could be. A negative width or height counts as empty.
bool KernelRect(const CBuffer2D& buffer, int32_t& nWidth, int32_t& nHeight)
{
    const int64_t width = buffer.GetWidth() > 0 ? buffer.GetWidth() : 0;
    const int64_t height = buffer.GetHeight() > 0 ? buffer.GetHeight() : 0;
    if (width > INT32_MAX || height > INT32_MAX)
        return false;
    if (width != 0 && height != 0 && buffer.GetData() == nullptr)
        return false;
    nWidth = static_cast<int32_t>(width);
    nHeight = static_cast<int32_t>(height);
    return true;
}

template <class V>
bool FillBuffer(const CBuffer2D& buffer, V value)
{
    int32_t width = 0;
    int32_t height = 0;
    if (!KernelRect(buffer, width, height))
        return false;
    return QRXFillCells(width, height, buffer.GetStride(), buffer.GetData(), buffer.GetCellType(), &value);
}

}  // namespace

bool CBuffer2D::Fill(int8_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(uint8_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(int16_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(uint16_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(int32_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(uint32_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(float fValue)
{
    return FillBuffer(*this, fValue);
}

bool CBuffer2D::Fill(int64_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::Fill(uint64_t nValue)
{
    return FillBuffer(*this, nValue);
}

bool CBuffer2D::AddAndShift(int64_t nOffset, int16_t nCount)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::AddAndShiftCells(width, height, m_nStride, m_pData, m_eCellType, nOffset, nCount);
}

bool CBuffer2D::AddAndShift(float fOffset, int16_t nCount)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::AddAndShiftCells(width, height, m_nStride, m_pData, m_eCellType, fOffset, nCount);
}

bool CBuffer2D::Rescale(int64_t nOffset, uint8_t nSourceBits, uint8_t nTargetBits)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::RescaleCells(width, height, m_nStride, m_pData, m_eCellType, nOffset, nSourceBits, nTargetBits);
}

bool CBuffer2D::Multiply(int32_t nFactor)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::MultiplyCells(width, height, m_nStride, m_pData, m_eCellType, nFactor);
}

bool CBuffer2D::Multiply(float fFactor)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::MultiplyCells(width, height, m_nStride, m_pData, m_eCellType, fFactor);
}

bool CBuffer2D::Clamp(int64_t nLow, int64_t nHigh)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::ClampCells(width, height, m_nStride, m_pData, m_eCellType, nLow, nHigh);
}

bool CBuffer2D::Clamp(float fLow, float fHigh)
{
    int32_t width = 0;
    int32_t height = 0;
    return KernelRect(*this, width, height) &&
           detail::ClampCells(width, height, m_nStride, m_pData, m_eCellType, fLow, fHigh);
}

// The rows begin at the buffer's stride times its own cell size, so a type of another size would
// read and write across them: such a type is refused. An invalid code touches nothing.
bool CBuffer2D::Threshold(int64_t nLow, int64_t nThreshold, int64_t nHigh, CellType eType)
{
    int32_t width = 0;
    int32_t height = 0;
    if (!KernelRect(*this, width, height))
        return false;
    if (detail::IsValidCellType(eType) && QRXCellSize(eType) != QRXCellSize(m_eCellType))
        return false;
    return detail::ThresholdCells(width, height, m_nStride, m_pData, eType, nLow, nThreshold, nHigh);
}

}  // namespace QRX::SDK
