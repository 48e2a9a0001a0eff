/*
 * Sets every opacity cell of a line to 0 unless it is exactly 255. The widest vector path that the
 * processor feature record allows does the whole groups from the start of the line. The remaining
 * cells then get the same rule one at a time, so the result does not depend on the path taken.
 * Both cell widths share one template.
 */
#include "vav/view/opacity_fix.h"

#include "buffers/kernel_paths.h"

namespace QRX::VAV::detail {

namespace {

// The scalar rule, used for the tail of each line and for the whole line on the scalar path.
template <class T>
void FixOneByOne(T* pCells, size_t nCount) noexcept
{
    for (size_t x = 0; x < nCount; ++x)
        if (pCells[x] != 255)
            pCells[x] = 0;
}

template <class T>
void FixOpacity(T* pCells, size_t nCount) noexcept
{
    if (pCells == nullptr || nCount == 0)
        return;
    size_t nDone = 0;
    // The feature record is read again on every call, and the chosen path returns how many cells
    // it finished.
    switch (ChooseOpacityFixPath()) {
    case OpacityFixPath::Avx2:
        nDone = FixOpacityRowAvx2(pCells, nCount);
        break;
    case OpacityFixPath::Sse2:
        nDone = FixOpacityRowSse2(pCells, nCount);
        break;
    case OpacityFixPath::Scalar:
        break;
    }
    // For example, 21 16-bit cells on the AVX2 path: 16 are done by vectors and the last 5 here.
    FixOneByOne(pCells + nDone, nCount - nDone);
}

}  // namespace

OpacityFixPath ChooseOpacityFixPath() noexcept
{
    const QRX::detail::VectorFeatures features = QRX::detail::ReadVectorFeatures();
    if (features.bAvx2)
        return OpacityFixPath::Avx2;
    // AVX2 is preferred to SSE2; without either, the whole line goes through FixOneByOne.
    return features.bSse2 ? OpacityFixPath::Sse2 : OpacityFixPath::Scalar;
}

void FixOpacityValues(int16_t* pCells, size_t nCount) noexcept
{
    FixOpacity(pCells, nCount);
}

void FixOpacityValues(int32_t* pCells, size_t nCount) noexcept
{
    FixOpacity(pCells, nCount);
}

}  // namespace QRX::VAV::detail
