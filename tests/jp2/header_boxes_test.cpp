/*
 * Checks the JPEG 2000 header sub-boxes against CFakeJP2File. Each box is parsed and written back
 * to the same bytes. The tests also read and build the image header's depth byte, check that
 * another file kind reads nothing, refuse malformed content with specific codes, and pick the
 * first colour box of a usable method. The walk of the header box must end at damaged child
 * lengths and keep the boxes before them.
 */
#include "jp2/boxes/header_boxes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/jp2/box_bytes.h"
#include "tests/jp2/fake_jp2_file.h"

namespace {

using QRX::CError;
using QRX::JP2::CJP2Boxes;
using QRX::test::Bytes;
using QRX::test::CBytes;
using QRX::test::ColourBox;
using QRX::test::ICCColourBox;
using QRX::test::OtherMethodColourBox;
using QRX::test::CFakeJP2File;
using QRX::test::CReadStream;
using QRX::test::ParseOne;
using QRX::test::Write;
using QRX::SDK::MakeBoxType;
using CHeaderBox = CJP2Boxes::CHeaderBox;

// Parse, write, and the written bytes equal the stored ones, for a box of a JPEG 2000 file.
template <class TBox>
void ExpectRoundTrip(TBox& box, Bytes stored, size_t nLength)
{
    CFakeJP2File file;
    // The same fake file is used for parsing and writing.
    ASSERT_FALSE(ParseOne(box, stored, &file).Failed());
    EXPECT_TRUE(box.m_bPresent);
    const Bytes written = Write(box, &file);
    // The size is checked apart from the byte comparison so a length mismatch shows on its own.
    EXPECT_EQ(written.size(), nLength);
    EXPECT_EQ(written, stored);
}

Bytes Palette256()
{
    CBytes content;
    // NE = 256 entries, NPC = 3 columns, each depth byte 7 (8 bits, unsigned); the box is 8 + 2 +
    // 1 + 3 + 768 = 782 bytes.
    content.U16(256).U8(3).U8(7).U8(7).U8(7);
    for (int i = 0; i < 256; ++i)
        content.U8(static_cast<uint8_t>(i)).U8(static_cast<uint8_t>(255 - i)).U8(static_cast<uint8_t>(i / 2));
    return CBytes().Box("pclr", content.Data()).Data();
}

TEST(JP2HeaderBoxes, ParseUnParseKeepsTheBytes)
{
    {
        CHeaderBox::CColorSpecificationBox box;
        // METH 1 with an enumerated space: 8 + 3 + 4 = 15 bytes.
        ExpectRoundTrip(box, CBytes().Box("colr", CBytes().U8(1).U8(0).U8(0).U32(16).Data()).Data(), 15);
    }
    {
        CHeaderBox::CColorSpecificationBox box;
        // METH 2 with a 10-byte profile: 8 + 3 + 10 = 21 bytes.
        ExpectRoundTrip(box, CBytes().Box("colr", CBytes().U8(2).U8(0).U8(1).Text("ICCprofile").Data()).Data(), 21);
    }
    {
        CHeaderBox::CPaletteBox box;
        ExpectRoundTrip(box, Palette256(), 782);
        // Row 200, column 1 holds 255 − 200 = 55.
        EXPECT_EQ(box.m_Rows[200][1], Bytes{55});
    }
    {
        CHeaderBox::CPaletteBox box;  // 12-bit signed and 16-bit columns: two bytes each
        // 0x8B has the sign bit with 11 + 1 = 12 bits and 15 means 16 bits, so the single row
        // takes 2 + 2 bytes after 3 bytes of counts and 2 depth bytes.
        ExpectRoundTrip(box, CBytes().Box("pclr", CBytes().U16(1).U8(2).U8(0x8B).U8(15).U16(0x0ABC).U16(0xFFFF).Data()).Data(),
                        8 + 3 + 2 + 4);
    }
    {
        CHeaderBox::CComponentMappingBox box;
        // Three 4-byte entries after the 8-byte header make 20 bytes.
        ExpectRoundTrip(box, CBytes().Box("cmap", CBytes().U16(0).U8(1).U8(0).U16(0).U8(1).U8(1).U16(0).U8(1).U8(2).Data()).Data(),
                        20);
        ASSERT_EQ(box.m_Entries.size(), 3u);
        EXPECT_EQ(box.m_Entries[2].nPCOL, 2);
    }
    {
        CHeaderBox::CChannelDefinitionBox box;
        // N = 2 and two 6-byte entries: 8 + 2 + 12 = 22 bytes.
        ExpectRoundTrip(box, CBytes().Box("cdef", CBytes().U16(2).U16(0).U16(0).U16(1).U16(1).U16(0).U16(0).Data()).Data(), 22);
        ASSERT_NE(box.FindChannel(1), nullptr);
        EXPECT_EQ(box.FindChannel(1)->nTyp, 0u);
        EXPECT_EQ(box.FindChannel(0x10001)->nCn, 1);  // compared as 16-bit numbers
        EXPECT_EQ(box.FindChannel(2), nullptr);
    }
    {
        CHeaderBox::CResolutionBox::CDefaultDisplayResolutionBox box;
        ExpectRoundTrip(box, CBytes().Box("resd", CBytes().U16(300).U16(1).U16(254).U16(100).U8(2).U8(0xFE).Data()).Data(), 18);
        EXPECT_EQ(box.m_nHorizontalExponent, 0xFE);
    }
}

TEST(JP2HeaderBoxes, ImageHeaderDepthByte)
{
    struct SCase {
        uint8_t nByte;
        uint8_t nDepth;
        bool bSigned;
    };
    // The depth is the low seven bits plus one, signed when the top bit is set; 0xFF, the
    // standard's value for components of differing depths, reads as depth 255 and unsigned.
    for (const SCase& c : {SCase{0x07, 8, false}, SCase{0x8F, 16, true}, SCase{0xFF, 255, false}}) {
        SCOPED_TRACE(int(c.nByte));
        Bytes bytes = CBytes().Box("ihdr", CBytes().U32(48).U32(64).U16(3).U8(c.nByte).U8(7).U8(0).U8(0).Data()).Data();
        CFakeJP2File file;
        CHeaderBox::CImageHeaderBox box;
        ASSERT_FALSE(ParseOne(box, bytes, &file).Failed());
        EXPECT_EQ(box.m_nHeight, 48u);
        EXPECT_EQ(box.m_nWidth, 64u);
        EXPECT_EQ(box.m_nComponents, 3);
        EXPECT_EQ(box.m_nDepth, c.nDepth);
        EXPECT_EQ(box.m_bSigned, c.bSigned);
    }
}

TEST(JP2HeaderBoxes, ImageHeaderIsWrittenFromTheFileInformation)
{
    struct SCase {
        std::vector<QRXFileBandInfo> bands;
        uint8_t nByte;
    };
    // Two 12-bit bands give 0x0B, depths that differ give 0xFF, one signed 16-bit band gives 0x8F
    // and no bands give 0x07.
    const SCase cases[] = {
        {{{12, 0, nullptr}, {12, 0, nullptr}}, 0x0B},
        {{{8, 0, nullptr}, {16, 0, nullptr}}, 0xFF},
        {{{16, 1, nullptr}}, 0x8F},
        {{}, 0x07},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(int(c.nByte));
        CFakeJP2File file;
        std::vector<QRXFileBandInfo> bands = c.bands;
        file.m_Info.nWidth = 64;
        file.m_Info.nHeight = 48;
        file.m_Info.nBands = static_cast<uint16_t>(bands.size());
        file.m_Info.pBandInfo = bands.empty() ? nullptr : bands.data();
        CHeaderBox::CImageHeaderBox box;
        const Bytes written = Write(box, &file);
        // Cleared so the file no longer points at the local vector once this iteration ends.
        file.m_Info.pBandInfo = nullptr;
        file.m_Info.nBands = 0;
        EXPECT_EQ(written, CBytes()
                               .Box("ihdr", CBytes().U32(48).U32(64).U16(static_cast<uint16_t>(bands.size())).U8(c.nByte).U8(7).U8(0).U8(0).Data())
                               .Data());
    }
}

TEST(JP2HeaderBoxes, OtherFileKindsReadNothing)
{
    // A file of kind 1: the palette parses without error but nothing is kept.
    CFakeJP2File vavFile(1);
    Bytes bytes = Palette256();
    CHeaderBox::CPaletteBox palette;
    EXPECT_FALSE(ParseOne(palette, bytes, &vavFile).Failed());
    EXPECT_FALSE(palette.m_bPresent);
    EXPECT_TRUE(palette.m_Rows.empty());
}

TEST(JP2HeaderBoxes, MalformedContentIsRefused)
{
    struct SCase {
        const char* pName;
        Bytes bytes;
        QRXError eCode;
    };
    const SCase cases[] = {
        {"colr METH 2 with 3 bytes", CBytes().Box("colr", {2, 0, 0}).Data(), QRX_ERROR_OUT_OF_MEMORY},
        {"colr profile past the stream", CBytes().U32(0x7FFFFFF0).U32(MakeBoxType("colr")).U8(3).U8(0).U8(0).Text("abc").Data(),
         QRX_ERROR_FILE_READ_WRITE},
        {"pclr NE x widths past the box", CBytes().Box("pclr", CBytes().U16(65535).U8(255).Data()).Data(), QRX_ERROR_FILE_READ_WRITE},
        {"cmap past the stream", CBytes().U32(0xFFFF).U32(MakeBoxType("cmap")).U16(0).U8(0).U8(0).Data(), QRX_ERROR_FILE_READ_WRITE},
        {"cdef N past the box", CBytes().Box("cdef", CBytes().U16(65535).U16(0).U16(0).U16(0).Data()).Data(), QRX_ERROR_FILE_READ_WRITE},
        // A read past the end: the memory stream's own error.
        {"resc cut short", CBytes().Box("resc", {0, 1}).Data(), QRX_ERROR_INVALID_PARAMETER},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        Bytes bytes = c.bytes;
        CFakeJP2File file;
        std::unique_ptr<QRX::SDK::CBox> pBox;
        const std::string name(c.pName);
        // The name's prefix picks the box type; anything else is a capture-resolution box.
        if (name.starts_with("colr"))
            pBox = std::make_unique<CHeaderBox::CColorSpecificationBox>();
        else if (name.starts_with("pclr"))
            pBox = std::make_unique<CHeaderBox::CPaletteBox>();
        else if (name.starts_with("cmap"))
            pBox = std::make_unique<CHeaderBox::CComponentMappingBox>();
        else if (name.starts_with("cdef"))
            pBox = std::make_unique<CHeaderBox::CChannelDefinitionBox>();
        else
            pBox = std::make_unique<CHeaderBox::CResolutionBox::CCaptureResolutionBox>();
        EXPECT_EQ(ParseOne(*pBox, bytes, &file).GetCode(), c.eCode);
        EXPECT_FALSE(pBox->m_bPresent);
    }
}

TEST(JP2HeaderBoxes, BitsPerComponentReadsNoMoreThanTheBoxHolds)
{
    CHeaderBox header;
    // The image header claims 60000 components while bpcc holds 3 bytes; the read fails and no
    // depths are kept.
    header.m_ImageHeader.m_nComponents = 60000;
    Bytes bytes = CBytes().Box("bpcc", {7, 7, 7}).Data();
    CFakeJP2File file;
    EXPECT_EQ(ParseOne(header.m_BitsPerComponent, bytes, &file).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_TRUE(header.m_BitsPerComponent.m_Depths.empty());
}

TEST(JP2HeaderBoxes, ProfileOfAnyKindIsKeptButNotWrittenAgain)
{
    // METH 3: the profile is kept on parse, but UnParse refuses the box with
    // QRX_ERROR_FILE_INVALID.
    Bytes bytes = CBytes().Box("colr", CBytes().U8(3).U8(0).U8(0).Text("ICC").Data()).Data();
    CFakeJP2File file;
    CHeaderBox::CColorSpecificationBox box;
    ASSERT_FALSE(ParseOne(box, bytes, &file).Failed());
    EXPECT_EQ(box.m_Profile, (Bytes{'I', 'C', 'C'}));
    QRX::CMemoryIOStream out;
    EXPECT_EQ(box.UnParse(&file, out).GetCode(), QRX_ERROR_FILE_INVALID);
}

Bytes ImageHeaderBox()
{
    // One 8-bit component, used as the first child of each jp2h built below.
    return CBytes().Box("ihdr", CBytes().U32(48).U32(64).U16(1).U8(7).U8(7).U8(0).U8(0).Data()).Data();
}

// A colour specification of a method the reader does not know is passed over: it parses without
// error, stays not present and leaves the stream at its end.
TEST(JP2HeaderBoxes, ColourBoxOfAnotherMethodIsPassedOver)
{
    for (uint8_t nMethod : {0, 4, 5, 255}) {
        SCOPED_TRACE(int(nMethod));
        Bytes bytes = CBytes().Append(OtherMethodColourBox(nMethod)).Data();
        CReadStream in(bytes);
        QRX::SDK::CBox header;
        ASSERT_FALSE(header.Parse(nullptr, in.stream).Failed());
        CHeaderBox::CColorSpecificationBox box;
        // Parse is called on the content right after the header, so the box needs the parsed
        // header's lengths and offsets.
        box.CopyHeader(header);
        CFakeJP2File file;
        EXPECT_FALSE(box.Parse(&file, in.stream).Failed());
        EXPECT_FALSE(box.m_bPresent);
        // The whole box has been consumed, so a following box would start where it should.
        EXPECT_EQ(in.stream.Tell(), static_cast<int64_t>(bytes.size()));
    }
}

// In the header box the first colour box of a usable method rules, wherever it stands; with none the
// header has no colour specification.
TEST(JP2HeaderBoxes, FirstUsableColourBoxRules)
{
    const Bytes profile{'I', 'C', 'C'};
    struct SCase {
        const char* pName;
        Bytes colourBoxes;
        bool bPresent;
        uint32_t nMETH;
        uint32_t nEnumCS;
    };
    // Vendor-method boxes are skipped and the first usable box wins even when later ones follow;
    // for METH 2 the profile is compared with `profile`.
    const SCase cases[] = {
        {"vendor method alone", OtherMethodColourBox(), false, 0, 0},
        {"vendor method, then grey", CBytes().Append(OtherMethodColourBox()).Append(ColourBox(17)).Data(), true, 1, 17},
        {"two vendor methods, then sYCC",
         CBytes().Append(OtherMethodColourBox()).Append(OtherMethodColourBox(9)).Append(ColourBox(18)).Data(), true, 1, 18},
        {"vendor method, then a profile", CBytes().Append(OtherMethodColourBox()).Append(ICCColourBox(profile)).Data(),
         true, 2, 0},
        {"grey, then vendor method, then sRGB",
         CBytes().Append(ColourBox(17)).Append(OtherMethodColourBox()).Append(ColourBox(16)).Data(), true, 1, 17},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        Bytes bytes = CBytes().Box("jp2h", CBytes().Append(ImageHeaderBox()).Append(c.colourBoxes).Data()).Data();
        CFakeJP2File file;
        CHeaderBox header;
        ASSERT_FALSE(ParseOne(header, bytes, &file).Failed());
        EXPECT_TRUE(header.m_ImageHeader.m_bPresent);
        const auto& colour = header.m_ColorSpecification;
        ASSERT_EQ(colour.m_bPresent, c.bPresent);
        if (!c.bPresent)
            continue;
        EXPECT_EQ(colour.m_nMETH, c.nMETH);
        if (c.nMETH == 1) {
            EXPECT_EQ(colour.m_nEnumCS, c.nEnumCS);
        } else {
            EXPECT_EQ(colour.m_Profile, profile);
        }
    }
}

// The header box parses its members in any file; damaged lengths inside it and inside 'res ' end the
// walk without losing the boxes before them.
TEST(JP2HeaderBoxes, HeaderBoxWalkEndsAtDamagedLengths)
{
    struct SHeader {
        uint32_t nLBox;
        std::optional<uint64_t> xlBox;
    };
    // LBox 0 (to the end), LBox 1 with an XLBox of 0, and 2 to 7, all shorter than an 8-byte
    // header.
    std::vector<SHeader> headers{{0, std::nullopt}, {1, 0}};
    for (uint32_t n = 2; n <= 7; ++n)
        headers.push_back({n, std::nullopt});
    for (const SHeader& h : headers) {
        for (bool bInsideResolution : {false, true}) {
            SCOPED_TRACE("LBox " + std::to_string(h.nLBox) + (bInsideResolution ? " in res " : " in jp2h"));
            CBytes damaged;
            damaged.U32(h.nLBox).U32(MakeBoxType("resd"));
            if (h.xlBox)
                damaged.U64(*h.xlBox);
            damaged.Append(Bytes(10, 1));
            Bytes children = CBytes().Append(ImageHeaderBox()).Box("colr", CBytes().U8(1).U8(0).U8(0).U32(17).Data()).Data();
            if (bInsideResolution)
                children = CBytes().Append(children).Box("res ", CBytes().Box("resc", Bytes(10, 2)).Append(damaged.Data()).Data()).Data();
            else
                children = CBytes().Append(children).Append(damaged.Data()).Data();
            // Eight zero bytes after jp2h give the walk something beyond the box.
            Bytes bytes = CBytes().Box("jp2h", children).Append(Bytes(8, 0)).Data();
            CFakeJP2File file;
            CHeaderBox header;
            // The result is ignored; only which boxes were kept is checked.
            static_cast<void>(ParseOne(header, bytes, &file));
            EXPECT_TRUE(header.m_ImageHeader.m_bPresent);
            EXPECT_EQ(header.m_ColorSpecification.m_nEnumCS, 17u);
            EXPECT_EQ(header.m_Resolution.m_CaptureResolution.m_bPresent, bInsideResolution);
            // For LBox 2 to 7 the damaged display-resolution box must not be present; for 0 and 1
            // the test accepts either outcome.
            EXPECT_FALSE(header.m_Resolution.m_DefaultDisplayResolution.m_bPresent && h.nLBox != 0 && h.nLBox != 1);
        }
    }
}

}  // namespace
