#pragma once

// The colour stage at the top of a tile's chain: sYCC to RGB, and an embedded ICC profile to sRGB.
// Both read their three input channels once per rectangle and serve the three channel reads from
// the cached buffers.

#include <array>
#include <cstdint>
#include <mutex>

#include "buffers/node_2d.h"
#include "jpc/pipeline/colour_management.h"

namespace QRX::JPC {

class CMainHeader;

class CYCbCr2RGBNode : public SDK::CNode2D {
public:
    CYCbCr2RGBNode() = default;

    // Channel 0, 1 or 2 (R, G, B) of the destination's rectangle from inputs Y, Cb, Cr; any other
    // channel leaves the destination unwritten (true). False with fewer than three inputs, a failed
    // input read, or no buffer (error 46).
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
};

class CICC2RGBNode : public SDK::CNode2D {
public:
    // The profile bytes are read here and not kept. The code stream's SIZ gives each channel's depth
    // and sign; it must outlive the node.
    CICC2RGBNode(const CMainHeader* pCodeStream, const uint8_t* pProfile, uint32_t nProfileLength);

    // Three inputs: channel 0, 1 or 2 of the converted rectangle. One input (grey): input 0 through
    // the transform, its R value. Without a readable profile the first input passes through. False
    // when an input read fails, or with error 46 when no buffer can be had.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;

    bool HasProfile() const { return m_InputProfile.IsValid(); }

    // The depth (1 to 38) and sign of the code-stream component behind channel c.
    struct ChannelFormat {
        uint8_t nDepth = 8;
        bool bSigned = false;
    };
    ChannelFormat GetChannelFormat(uint32_t nChannel) const;

private:
    // The transform for a row layout, made on first need; invalid when the library makes none.
    const QRX::detail::CColourTransform& GetTransform(bool bDouble, bool bGreyInput);
    bool ConvertGrey(SDK::CBuffer2D& buffer);
    bool ConvertRGB(SDK::CBuffer2D* const* ppBuffers, bool bDouble);

    QRX::detail::CColourProfile m_InputProfile;
    QRX::detail::CColourProfile m_OutputProfile;
    std::array<QRX::detail::CColourTransform, 4> m_Transforms;
    std::array<std::once_flag, 4> m_TransformMade;
    const CMainHeader* m_pCodeStream;
};

}  // namespace QRX::JPC
