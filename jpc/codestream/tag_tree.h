#pragma once

// The tag-tree coder of the packet headers: code-block inclusion and zero bit-planes, over one
// sub-band's grid of code blocks. Node states carry over from layer to layer.

#include <cstdint>
#include <vector>

namespace QRX {
class CIOStream;
}

namespace QRX::JPC {

class CTagTree {
public:
    // The value of a node not yet coded; larger than any threshold.
    static constexpr uint16_t kUnknownValue = 0xFFFF;

    struct SNode {
        SNode* m_pParent = nullptr;
        uint16_t m_nValue = kUnknownValue;
        uint16_t m_nState = 0;  // the lower bound known so far
        uint8_t m_bKnown = 0;
    };

    CTagTree() = default;
    virtual ~CTagTree() = default;
    // The nodes point at each other, so a copy would point into its source.
    CTagTree(const CTagTree&) = delete;
    CTagTree& operator=(const CTagTree&) = delete;

    // Builds (or resets) the tree over nWidth x nHeight leaves.
    virtual void Init(uint32_t nWidth, uint32_t nHeight);
    // Reads bits until it is known whether leaf (x, y) lies below the threshold. False when a bit
    // cannot be read or the leaf is outside the grid.
    virtual bool Decode(CIOStream& stream, uint32_t nX, uint32_t nY, uint16_t nThreshold, bool& bBelow);
    // Writes the bits that Decode with the same threshold reads.
    virtual bool Encode(CIOStream& stream, uint32_t nX, uint32_t nY, uint16_t nThreshold);
    // Lowers the leaf and its ancestors towards the value, stopping at the first that is not above it.
    virtual void SetValue(uint32_t nX, uint32_t nY, uint16_t nValue);
    virtual bool Dump();

    uint32_t GetWidth() const { return m_nWidth; }
    uint32_t GetHeight() const { return m_nHeight; }
    uint16_t GetLevels() const { return m_nLevels; }
    const std::vector<SNode>& GetNodes() const { return m_vNodes; }

private:
    static constexpr uint32_t kMaxDepth = 32;
    // Fills the path from the root down to leaf (x, y); its length, 0 outside the grid.
    uint32_t CollectPath(uint32_t nX, uint32_t nY, SNode* (&path)[kMaxDepth]);

    std::vector<SNode> m_vNodes;
    uint32_t m_nWidth = 0;
    uint32_t m_nHeight = 0;
    uint16_t m_nLevels = 0;
};

}  // namespace QRX::JPC
