#pragma once

#include <cstdint>

#include "buffers/node_2d.h"

namespace QRX::JPC {

// Reads one fixed output of its input, whatever component its reader asks for. Nodes with several
// outputs (the multiple-component transform, the colour nodes) serve the output a read names, while
// a chain above them is read by the view band's place in the file: this node puts the two together,
// so that a band gets its own component or its own colour however the file orders its channels.
class COutputSelectNode : public SDK::CNode2D {
public:
    explicit COutputSelectNode(uint16_t nOutput) : m_nOutput(nOutput) {}

    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t /*nComponent*/) override
    {
        return SDK::CNode2D::Read(nKey, pDestination, m_nOutput);
    }

private:
    const uint16_t m_nOutput;
};

}  // namespace QRX::JPC
