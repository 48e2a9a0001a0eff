#pragma once

// Undoes the DC level shift of an unsigned component: adds 2^(depth - 1) and clamps to the
// component's range.

#include <cstdint>
#include <memory>

#include "buffers/node_2d.h"

namespace QRX::JPC {

class CMainHeader;

class CDCShiftNode : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 216;

    class Context : public SDK::CNode2D::Context {
    public:
        uint8_t m_nDepth = 0;  // the component's bit depth, 0 until set
    };

    CDCShiftNode();
    ~CDCShiftNode() override;
    CDCShiftNode(const CDCShiftNode&) = delete;
    CDCShiftNode& operator=(const CDCShiftNode&) = delete;

    // Stores the depth of the code stream's component for the key (0 for a component outside SIZ).
    bool SetComponentDepth(uint64_t nKey, const CMainHeader& codeStream, uint16_t nComponent);
    // Reads input 0 into the destination and turns each sample into
    // v = max(min(sample + 2^(N-1), 2^N - 1), 0) there, for 16-, 32- and 64-bit integer and single
    // cells; other cell types are read through a one-buffer cache and not written. False when the
    // input fails (the destination's cells then zero), or with error 46 when no buffer can be had.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;

private:
    bool ReadUnshifted(uint64_t nKey, Context& context, const SDK::CBuffer2D& destination, uint16_t nComponent);
};

namespace detail {

// One row of the shift; the destination may be the source.
template <class T>
void ShiftAndClampRow(T* pDestination, const T* pSource, size_t nCells, uint8_t nDepth) noexcept;

}  // namespace detail

}  // namespace QRX::JPC
