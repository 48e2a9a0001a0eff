#pragma once

// The multiple-component transform of a tile's first three components: the inverse reversible (RCT)
// or irreversible (ICT) transform on the read path, the forward RCT on the write path.

#include <cstdint>

#include "buffers/node_2d.h"

namespace QRX::JPC {

class CMCTNode : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 216;

    CMCTNode();
    ~CMCTNode() override;
    CMCTNode(const CMCTNode&) = delete;
    CMCTNode& operator=(const CMCTNode&) = delete;

    // Component 0, 1 or 2 of the destination's rectangle after the inverse transform: integer cells
    // take the RCT, single-precision cells the ICT, other cell types pass through. The three inputs
    // are read and transformed once per rectangle: the requested one in the destination, the other two
    // into buffers that their own requests then take. False for a null destination, fewer than three
    // inputs, a component above 2, a failed input read (the destination then holds zeros), or no buffer
    // (error 46).
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    // Collects one row of each of the three components; once a row is complete, applies the forward
    // RCT and writes the three rows on (the AND of the inputs' results). True while the row is
    // incomplete. Components above 2 go straight to their input.
    bool WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent) override;

private:
    // Gives a transformed component waiting in its input buffer to the destination, by exchanging the
    // blocks where both own one of that size, else by copying.
    static bool HandOver(SDK::CBuffer2D& held, SDK::CBuffer2D& destination);
};

namespace detail {

// The transforms on rows of three channels, in place.
template <class T>
void InverseRCT(T* p0, T* p1, T* p2, size_t nCells) noexcept;
void InverseICT(float* p0, float* p1, float* p2, size_t nCells) noexcept;
template <class T>
void ForwardRCT(T* p0, T* p1, T* p2, size_t nCells) noexcept;

}  // namespace detail

}  // namespace QRX::JPC
