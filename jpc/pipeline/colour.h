#pragma once

// The colour stage at the top of a tile's chain: sYCC to RGB, and an embedded ICC profile to sRGB.
// Both read their three input channels once per rectangle and serve the three channel reads from
// the cached buffers.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "buffers/node_2d.h"
#include "jpc/pipeline/colour_management.h"
#include "runtime/wide_text.h"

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

// An embedded ICC profile with its transforms to sRGB. The JP2 header keeps one per file and every
// colour node of every tile and view shares it, so the profile is parsed, each transform made and a
// missing transform reported once per file.
class CICCConversion {
public:
    // The depth (1 to 38) and sign of the code-stream component behind a channel.
    struct ChannelFormat {
        uint8_t nDepth = 8;
        bool bSigned = false;
    };

    // The profile bytes are read here and not kept. The code stream's SIZ gives each channel's depth
    // and sign; it must outlive the conversion. The file name only goes into the warning.
    CICCConversion(const CMainHeader* pCodeStream, const uint8_t* pProfile, uint32_t nProfileLength,
                   CWideText fileName = CWideText());

    bool HasProfile() const { return m_InputProfile.IsValid(); }
    ChannelFormat GetChannelFormat(uint32_t nChannel) const;
    // The transform for a row layout, made on first need; invalid when the profile is unreadable,
    // would map every colour to one (a singular colorant matrix), or the library makes none for that
    // layout (a CMYK or Lab profile on RGB channels), which is logged once.
    const QRX::detail::CColourTransform& GetTransform(bool bDouble, bool bGreyInput) const;

private:
    void ReportNoTransform(bool bGreyInput) const;

    QRX::detail::CColourProfile m_InputProfile;
    // False for a profile that would paint every colour alike: it then gives no transform.
    bool m_bMapsColoursApart;
    QRX::detail::CColourProfile m_OutputProfile;
    mutable std::array<QRX::detail::CColourTransform, 4> m_Transforms;
    mutable std::array<std::once_flag, 4> m_TransformMade;
    mutable std::once_flag m_Reported;
    const CMainHeader* m_pCodeStream;
    CWideText m_FileName;
};

class CICC2RGBNode : public SDK::CNode2D {
public:
    using ChannelFormat = CICCConversion::ChannelFormat;

    // A node with a conversion of its own, for the profile bytes (see CICCConversion).
    CICC2RGBNode(const CMainHeader* pCodeStream, const uint8_t* pProfile, uint32_t nProfileLength);
    // A node sharing the file's conversion.
    explicit CICC2RGBNode(std::shared_ptr<const CICCConversion> pConversion);

    // Three inputs: channel 0, 1 or 2 of the converted rectangle. One input (grey): input 0 through
    // the transform, its R value. Without a transform each channel passes through as stored: channel
    // c reads input c, and a grey image its one input. False when an input read fails, or with error
    // 46 when no buffer can be had.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;

    bool HasProfile() const { return m_pConversion->HasProfile(); }
    ChannelFormat GetChannelFormat(uint32_t nChannel) const { return m_pConversion->GetChannelFormat(nChannel); }

private:
    bool ConvertGrey(SDK::CBuffer2D& buffer);
    void ConvertRGB(SDK::CBuffer2D* const* ppBuffers, bool bDouble, const QRX::detail::CColourTransform& transform);

    std::shared_ptr<const CICCConversion> m_pConversion;
};

}  // namespace QRX::JPC
