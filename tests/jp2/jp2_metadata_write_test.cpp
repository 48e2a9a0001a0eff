// Statistics, file metadata and RPC data set on a file opened for writing reach the file it writes:
// the boxes stand in front of the code-stream box, which runs open-ended to the end of the file, so
// the code stream stays whole for the other decoders and our reader finds every value again.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/gdal_info.h"
#include "tests/support/metadata_records.h"

namespace QRX::test {
namespace {

constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 40;

using Statistics = OwnedRecord<QRXFileStatistics>;
using MetaData = OwnedRecord<QRXFileMetaData>;
using RpcData = OwnedRecord<QRXRPCData>;

// 256 buckets of an 8-bit grey band, every value and count distinct.
Statistics MakeStatistics()
{
    QRXFileStatistics* p = nullptr;
    EXPECT_EQ(QRXmetaInitStatisticsUniform(&p, 1, 256), QRX_ERROR_NONE);
    QRXBandStats& band = p->pBandStats[0];
    band.fMin = 3.0f;
    band.fMax = 250.0f;
    band.fMean = 101.25f;
    band.fMedian = 99.5f;
    band.fMode = 97.0f;
    band.fStdDev = 17.125f;
    band.fHistMin = 0.0f;
    band.fHistMax = 255.0f;
    for (uint32_t k = 0; k < 256; ++k)
        band.pHistogram[k] = uint64_t{k} * 1000003u + 7;
    return Statistics(p);
}

// Texts that need escaping, one that would close its own element, and text beyond ASCII.
MetaData MakeMetaData()
{
    QRXFileMetaData* p = nullptr;
    EXPECT_EQ(QRXmetaInitFileMetaData(&p), QRX_ERROR_NONE);
    QRXmetaDupWide(&p->Author, u"Ann & Bob <Survey>");
    QRXmetaDupWide(&p->Copyright, u"\u00a9 \u00d8resund Kartverk \u2014 \u6e2c\u91cf");
    QRXmetaDupWide(&p->Company, u"x</Company><Email>y");
    QRXmetaDupWide(&p->AcquisitionDate, u"2020-02-29");
    QRXmetaDupWide(&p->Telephone, u"\"+47\" 'desk'");
    return MetaData(p);
}

RpcData MakeRpcData()
{
    auto* p = static_cast<QRXRPCData*>(QRXMemAlloc(sizeof(QRXRPCData), true));
    p->fErrorBias = 0.5;
    p->fErrorRandom = 0.25;
    p->fLineOffset = 20;
    p->fSampleOffset = 48;
    p->fLatitudeOffset = 59.91;
    p->fLongitudeOffset = 10.75;
    p->fHeightOffset = -12.5;
    p->fLineScale = 20;
    p->fSampleScale = 48;
    p->fLatitudeScale = 0.01;
    p->fLongitudeScale = 0.02;
    p->fHeightScale = 500;
    for (int i = 0; i < 20; ++i) {
        p->fLineNumerator[i] = 1.0 / (i + 1);
        p->fLineDenominator[i] = i == 0 ? 1.0 : -1e-7 * i;
        p->fSampleNumerator[i] = -0.5 * i;
        p->fSampleDenominator[i] = i == 0 ? 1.0 : 3e-9 * i;
    }
    return RpcData(p);
}

// What a written file is given.
struct SWriteRow {
    const char* pName;
    bool bStatistics, bMetaData, bRpc;
};

// The top-level box types of a file, in order, and whether the last one is open-ended.
std::vector<std::string> TopLevelTypes(const std::string& bytes, bool& bLastOpenEnded)
{
    std::vector<std::string> types;
    bLastOpenEnded = false;
    for (size_t nAt = 0; nAt + 8 <= bytes.size();) {
        const uint32_t nLength = BigEndian(bytes, nAt, 4);
        types.push_back(bytes.substr(nAt + 4, 4));
        bLastOpenEnded = nLength == 0;
        if (nLength < 8)
            break;
        nAt += nLength;
    }
    return types;
}

class JP2MetadataWriteTest : public ::testing::Test {
protected:
    // The picture as 8-bit samples, and the file written from it with what the row sets.
    std::vector<uint32_t> m_Picture = [] {
        std::vector<uint32_t> picture(size_t{kWidth} * kHeight);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<uint32_t>((i % kWidth) * 2 + (i / kWidth) * 3) % 256;
        return picture;
    }();

    std::string Write(const SWriteRow& row)
    {
        const std::string path = m_Directory / (std::string(row.pName) + ".jp2");
        SWriteCase write;
        write.nWidth = kWidth;
        write.nHeight = kHeight;
        CWriteRecord record(write);
        CWritingFile<JP2::CFile> writing(path);
        JP2::CFile& file = writing.File();
        ApplyParameters(file, write);
        EXPECT_FALSE(file.OpenForWrite(record.Info()).Failed());
        if (row.bStatistics) {
            EXPECT_FALSE(file.SetStatistics(MakeStatistics().get()).Failed());
        }
        if (row.bMetaData) {
            EXPECT_FALSE(file.SetFileMetaData(MakeMetaData().get()).Failed());
        }
        if (row.bRpc) {
            EXPECT_FALSE(file.SetRPCData(MakeRpcData().get()).Failed());
        }
        EXPECT_FALSE(file.UnParseHeaders().Failed());
        bool bWritten = true;
        for (uint32_t y = 0; y < kHeight; ++y) {
            SDK::CBuffer2D line(0, static_cast<int32_t>(y), static_cast<int32_t>(kWidth), static_cast<int32_t>(y) + 1,
                                SDK::CELL_INT16, 0);
            for (uint32_t x = 0; x < kWidth; ++x)
                static_cast<int16_t*>(line.GetData())[x] = static_cast<int16_t>(int32_t(m_Picture[y * kWidth + x]) - 128);
            bWritten = file.WriteLine(1, &line, 0) && bWritten;
        }
        EXPECT_TRUE(bWritten);
        return path;
    }

    CScratchDirectory m_Directory;
};

TEST_F(JP2MetadataWriteTest, WhatTheSettersGaveIsWrittenInFrontOfTheCodestream)
{
    const SWriteRow rows[] = {
        {"everything", true, true, true},
        {"statistics", true, false, false},
        {"metadata", false, true, false},
        {"rpc", false, false, true},
        {"nothing", false, false, false},
    };
    for (const SWriteRow& row : rows) {
        SCOPED_TRACE(row.pName);
        const std::string path = Write(row);
        const std::string bytes = ReadWholeFile(path);

        // The boxes: header first, the set ones next, the open-ended code stream last.
        std::vector<std::string> expected = {"jP  ", "ftyp", "jp2h"};
        if (row.bMetaData)
            expected.push_back("njmt");
        if (row.bStatistics)
            expected.push_back("cst2");
        if (row.bRpc)
            expected.push_back("rpcd");
        expected.push_back("jp2c");
        bool bOpenEnded = false;
        EXPECT_EQ(TopLevelTypes(bytes, bOpenEnded), expected);
        EXPECT_TRUE(bOpenEnded);
        const SCodeStreamLayout layout = ReadLayout(bytes);
        EXPECT_TRUE(layout.bEOC);
        EXPECT_EQ(layout.parts.size(), 1u);

        // Our reader finds every value again; what was not set is not there.
        CFileIOStream stream;
        ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
        JP2::CFile file;
        ASSERT_FALSE(file.Open(&stream).Failed());
        QRXFileStatistics* pStatistics = nullptr;
        EXPECT_FALSE(file.GetStatistics(&pStatistics).Failed());
        const Statistics readStatistics(pStatistics);
        if (row.bStatistics) {
            ASSERT_NE(pStatistics, nullptr);
            ASSERT_EQ(pStatistics->nBandCount, 1u);
            ExpectSameBand(pStatistics->pBandStats[0], MakeStatistics()->pBandStats[0]);
        } else {
            EXPECT_EQ(pStatistics, nullptr);
        }
        if (row.bMetaData) {
            ASSERT_NE(file.GetFileInfo()->pMetaData, nullptr);
            ExpectSameMetaData(*file.GetFileInfo()->pMetaData, *MakeMetaData());
        } else {
            EXPECT_EQ(file.GetFileInfo()->pMetaData, nullptr);
        }
        QRXRPCData* pRpc = nullptr;
        EXPECT_FALSE(file.GetRPCData(&pRpc).Failed());
        const RpcData readRpc(pRpc);
        if (row.bRpc) {
            ASSERT_NE(pRpc, nullptr);
            EXPECT_EQ(std::memcmp(pRpc, MakeRpcData().get(), sizeof(QRXRPCData)), 0);
        } else {
            EXPECT_EQ(pRpc, nullptr);
        }
        (void)file.Close().Failed();
        (void)stream.Close().Failed();

        // The other decoders read the code stream whole, and GDAL opens the file at its size.
        if (ToolAvailable("opj_decompress")) {
            const std::string output = m_Directory / (std::string(row.pName) + ".pgm");
            const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + output + " 2>&1");
            SPnmImage image;
            ASSERT_TRUE(ReadPnm(output, image)) << log;
            EXPECT_EQ(image.vSamples, m_Picture);
        }
        if (ToolAvailable("opj_dump")) {
            const std::string dump = CommandOutput("opj_dump -i " + path + " 2>&1");
            EXPECT_EQ(dump.find("ERROR"), std::string::npos) << dump;
            EXPECT_NE(dump.find("x1=" + std::to_string(kWidth) + ", y1=" + std::to_string(kHeight)), std::string::npos)
                << dump;
        }
        if (ToolAvailable("gdalinfo")) {
            const std::string json = CommandOutput("gdalinfo -json " + path + " 2>&1");
            EXPECT_NE(json.find("\"size\":[\n    " + std::to_string(kWidth)), std::string::npos) << json;
        }
    }
}

}  // namespace
}  // namespace QRX::test
