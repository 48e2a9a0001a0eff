// The crafted NITF boxes and damaged JP2 files of tests/data/jp2/: their script makes them again byte
// for byte, the NITF boxes read their text, and every damaged file opens or fails as its damage
// calls for, never crashing or hanging.

#include <gtest/gtest.h>

#include <string>

#include "jp2/boxes/metadata_boxes.h"
#include "jp2/boxes/packet_index_box.h"
#include "jpc/codestream/packet.h"
#include "jp2/geo/epsg.h"
#include "jp2/geo/pcs_box.h"
#include "tests/jp2/fake_jp2_file.h"
#include "tests/jp2/fixture_script.h"
#include "tests/jp2/geo_parsed_boxes.h"
#include "tests/jp2/geo_registration.h"
#include "tests/jp2/jp2_file_fixture.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using JP2::CJP2Boxes;


Bytes Fixture(const std::string& name)
{
    return ReadFileBytes(DataPath("jp2/" + name));
}

TEST(JP2BoxFixtures, TheScriptMakesThemAgain)
{
    ExpectScriptMakesThemAgain("make_box_fixtures.sh",
                               {"nitf_stored.box", "nitf_compressed.box", "jp2h_zero_length.jp2",
                                "jp2h_short_box.jp2", "res_xlbox_zero.jp2", "asoc_nested_short.jp2",
                                "top_level_short.jp2", "uuid_past_the_end.jp2", "pclr_past_the_box.jp2",
                                "cmap_column_past_pclr.jp2", "geojp2_directory_loop.box", "njmt_escaped.box",
                                "packet_index.idx", "packet_index_wide.idx", "ratio_past_16_bits.j2k"});
}

// Escaped characters read back as themselves and a long field whole (the text was once inserted
// unescaped, so that one '&' lost every field, and cut).
TEST(JP2BoxFixtures, FileMetadataReadsEscapedAndLongFields)
{
    Bytes bytes = Fixture("njmt_escaped.box");
    CFakeJP2File file(2);
    CJP2Boxes::CFileMetaDataBox box;
    ASSERT_FALSE(ParseOne(box, bytes, &file).Failed());
    ASSERT_TRUE(box.m_bPresent);
    ASSERT_NE(file.m_Info.pMetaData, nullptr);
    EXPECT_EQ(std::u16string(file.m_Info.pMetaData->Author), u"A & B <c> \"d\" 'e'");
    EXPECT_EQ(std::u16string(file.m_Info.pMetaData->Address), std::u16string(2000, u'x'));
    static_cast<void>(QRXmetaFreeFileMetaData(file.m_Info.pMetaData));
    file.m_Info.pMetaData = nullptr;
}

// Flag 0 stores the text as it is, flag 1 deflated; both read back the text (kept deflated for writing).
TEST(JP2BoxFixtures, NitfBoxesReadTheirText)
{
    struct SCase {
        const char* pszName;
        const char* pszText;
    };
    for (const SCase& c : {SCase{"nitf_stored.box", "<nitf><title>stored</title></nitf>"},
                           SCase{"nitf_compressed.box", "<nitf><title>compressed</title></nitf>"}}) {
        SCOPED_TRACE(c.pszName);
        Bytes bytes = Fixture(c.pszName);
        CFakeJP2File file(2);
        CJP2Boxes::CNitfMetadataBox box;
        ASSERT_FALSE(ParseOne(box, bytes, &file).Failed());
        EXPECT_TRUE(box.m_bPresent);
        ASSERT_NE(box.GetText(), nullptr);
        EXPECT_STREQ(box.GetText(), c.pszText);
    }
}

// Short and zero lengths inside the header, resolution and association boxes end their walk and the
// file opens; one at the top level hides the code stream. A box claiming more than the file holds is
// never allocated: a palette so fails as a short read, a trailing UUID box is left out. A mapping
// naming a palette column that is not there is refused.
TEST(JP2BoxFixtures, DamagedFilesOpenOrFailCleanly)
{
    struct SCase {
        const char* pszName;
        int32_t nCode;  // 0: opens; -1: fails
    };
    const SCase cases[] = {
        {"jp2h_zero_length.jp2", 0},  {"jp2h_short_box.jp2", 0},     {"res_xlbox_zero.jp2", 0},
        {"asoc_nested_short.jp2", 0}, {"top_level_short.jp2", -1},   {"uuid_past_the_end.jp2", 0},
        {"pclr_past_the_box.jp2", -1}, {"cmap_column_past_pclr.jp2", QRX_ERROR_FILE_INVALID},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        COpenedJP2 opened(DataPath(std::string("jp2/") + c.pszName));
        if (c.nCode == 0) {
            ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
            EXPECT_EQ(opened.Info().nWidth, 48);
            EXPECT_EQ(opened.Info().nHeight, 42);
        } else if (c.nCode > 0) {
            EXPECT_EQ(opened.Error().GetCode(), c.nCode);
        } else {
            EXPECT_TRUE(opened.Error().Failed());
        }
    }
}

// A directory that names itself as the next one ends the walk; its keys are read.
TEST(JP2BoxFixtures, GeoJP2DirectoryLoopEnds)
{
    const CScopedResolveMode mode(0);
    QRX::GDT::CEPSG::Release();
    Bytes bytes = Fixture("geojp2_directory_loop.box");
    CJP2Boxes::CPCSBox box;
    ASSERT_FALSE(ParseOne(box, bytes).Failed());
    EXPECT_STREQ(box.GetRegistration().szProjection, "epsg:32631");
    QRX::GDT::CEPSG::Release();
}

// Entry positions are computed in 64 bits: entry 2^30 of 12-byte entries lies 12 GiB on, past the
// index (in 32 bits it wrapped onto entry 0's bytes). A field wider than its 32 or 64 bits is refused.
TEST(JP2BoxFixtures, PacketIndexEntriesNeverWrapAndWideFieldsAreRefused)
{
    Bytes bytes = Fixture("packet_index.idx");
    CReadStream in(bytes);
    JP2::CExtIndexBox box;
    ASSERT_FALSE(box.ReadIndex(in.stream).Failed());
    std::unique_ptr<JPC::CPacket> pSecond = box.ReadEntry(1, in.stream);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(pSecond->m_nDataOffset, 4u);
    EXPECT_EQ(box.ReadEntry(uint32_t{1} << 30, in.stream), nullptr);

    Bytes wide = Fixture("packet_index_wide.idx");
    CReadStream wideIn(wide);
    JP2::CExtIndexBox wideBox;
    EXPECT_EQ(wideBox.ReadIndex(wideIn.stream).GetCode(), QRX_ERROR_FILE_INVALID);
}

// 2^32 raw bytes over 85 stored: the ratio saturates (its product once wrapped to 0 in 32 bits).
TEST(JP2BoxFixtures, CompressionRatioOfAHugeImageSaturates)
{
    COpenedJP2 opened(DataPath("jp2/ratio_past_16_bits.j2k"));
    ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
    EXPECT_EQ(opened.Info().nWidth, 65536);
    EXPECT_EQ(opened.Info().nCompressionRatio, 65535);
}

}  // namespace
}  // namespace QRX::test
