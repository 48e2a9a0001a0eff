/*
 * Checks the VAV format entry that FillVavFormatEntry fills and RegisterVavFormat installs in
 * registry slot 1. Fixture files are built in memory and opened through the entry's own
 * pfnMakeFile, after which the entry's function pointers are called on them: block size, stored
 * overlap and background values for version 2 and version 3 files, ownership checks and the
 * opacity hand-over. The tests that change the registry or the noise table either restore the
 * previous entry or clear the registry when they finish.
 */
#include <gtest/gtest.h>

#include <memory>

#include "runtime/memory_stream.h"
#include "tests/vav/boxes/version3_test_file.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/engine/noise_table.h"
#include "vav/file/vav_file.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

using namespace QRX::test::vav;

// Members are declared so that bytes is built first and the stream reads from it; destruction runs
// in reverse order, so the file goes before the stream and the stream before the bytes.
struct SOpened {
    std::vector<uint8_t> bytes;
    QRX::CMemoryIOStream stream;
    std::unique_ptr<QRX::SDK::CFileBase> pFile;

    // The data is moved into bytes before OpenBuffer is called on bytes.data(), because
    // initialisation follows declaration order.
    explicit SOpened(std::vector<uint8_t> data, const QRX::SDK::SFormatEntry& entry) : bytes(std::move(data))
    {
        (void)stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, QRX::CWideText(u"f"));
        pFile.reset(entry.pfnMakeFile());
        EXPECT_FALSE(pFile->Open(&stream).Failed());
    }
    // Drops the file explicitly, while the stream it was opened on is still alive.
    ~SOpened() { pFile.reset(); }
};

FixtureImage Image()
{
    FixtureImage image;
    image.nWidth = image.nHeight = 200;
    image.nBands = 2;
    image.nBlockWidth = 128;
    image.nBlockHeight = 64;
    image.levels = MakeLevels(200, 200, 2, 2);
    return image;
}

TEST(VavRegistry, KindOneAnswersForBothFormats)
{
    QRX::SDK::SFormatEntry entry;
    QRX::VAV::FillVavFormatEntry(entry);
    ASSERT_NE(entry.pfnMakeFile, nullptr);
    EXPECT_EQ(entry.pfnGetCacheUsage, &QRX::VAV::GetCacheUsage);

    V2Fixture v2;
    v2.image = Image();
    SOpened older(Build(v2).bytes, entry);
    // Kind 1 is the same slot the registry tests below read and set.
    EXPECT_EQ(older.pFile->GetFileKind(), 1);
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    ASSERT_TRUE(entry.pfnGetBlockSize(*older.pFile, nWidth, nHeight));
    EXPECT_EQ(nWidth, 128);
    EXPECT_EQ(nHeight, 64);
    EXPECT_EQ(entry.pfnGetBlockHeight(*older.pFile), 64);
    // Starting at -1 shows that the 0 which follows was written by the call.
    int32_t nOverlap = -1;
    ASSERT_TRUE(entry.pfnGetStoredOverlap(*older.pFile, nOverlap));
    EXPECT_EQ(nOverlap, 0);
    std::vector<double> background;
    // A version 2 file has no background values to give, so the call returns false.
    EXPECT_FALSE(entry.pfnGetBackgroundValues(*older.pFile, background));

    V3Fixture v3;
    v3.image = Image();
    // An edge value of 4 and one fill value per band come back as the stored overlap and as
    // background values converted to double.
    v3.nEdgeValue = 4;
    v3.fillValues = {255.0f, 7.0f};
    SOpened boxes(Build(v3).bytes, entry);
    ASSERT_TRUE(entry.pfnGetStoredOverlap(*boxes.pFile, nOverlap));
    EXPECT_EQ(nOverlap, 4);
    ASSERT_TRUE(entry.pfnGetBackgroundValues(*boxes.pFile, background));
    EXPECT_EQ(background, (std::vector<double>{255.0, 7.0}));
}

// The streams sit below the format and reach a streamed VAV file only through these entries.
TEST(VavRegistry, StreamsReachTheFileThroughTheEntry)
{
    QRX::SDK::SFormatEntry entry;
    QRX::VAV::FillVavFormatEntry(entry);
    V3Fixture v3;
    v3.image = Image();
    SOpened opened(Build(v3).bytes, entry);
    auto& file = dynamic_cast<QRX::VAV::CFile&>(*opened.pFile);
    EXPECT_TRUE(entry.pfnIsOwnFile(file));
    // Nothing was asked for, so no cache entry has lost its data.
    EXPECT_FALSE(entry.pfnHasDroppedBlock(file, 0));

    QRX::SDK::CFileBase* pOpacity = entry.pfnMakeFile();
    ASSERT_NE(pOpacity, nullptr);
    // The file must report the very pointer handed to it as its opacity file.
    entry.pfnSetOpacityFile(file, pOpacity);
    EXPECT_EQ(static_cast<QRX::SDK::CFileBase*>(file.GetOpacityFile()), pOpacity);

    // Another object of the same kind takes no opacity file: the one handed over is deleted, not
    // leaked, and the sanitizer run would see it otherwise.
    QRX::test::v3::CTestFile stranger(1);
    EXPECT_FALSE(entry.pfnIsOwnFile(stranger));
    EXPECT_FALSE(entry.pfnHasDroppedBlock(stranger, 0));
    // A CTestFile is not a VAV file, so the entry must refuse it the opacity file.
    entry.pfnSetOpacityFile(stranger, entry.pfnMakeFile());
}

TEST(VavRegistry, RegisteringKeepsTheOtherFields)
{
    // Seeds slot 1 with a custom pfnHasGMLBox so the test can see whether RegisterVavFormat keeps
    // fields it does not fill. The previous entry is restored only if every ASSERT before that
    // point passes.
    const QRX::SDK::SFormatEntry previous = QRX::SDK::CFormatRegistry::GetEntry(1);
    QRX::SDK::SFormatEntry seeded = previous;
    seeded.pfnHasGMLBox = [](QRX::SDK::CFileBase&, bool& bExists) {
        bExists = true;
        return true;
    };
    ASSERT_TRUE(QRX::SDK::CFormatRegistry::SetEntry(1, seeded));
    ASSERT_TRUE(QRX::VAV::RegisterVavFormat());
    EXPECT_NE(QRX::SDK::CFormatRegistry::GetEntry(1).pfnMakeFile, nullptr);
    EXPECT_EQ(QRX::SDK::CFormatRegistry::GetEntry(1).pfnHasGMLBox, seeded.pfnHasGMLBox);
    ASSERT_TRUE(QRX::SDK::CFormatRegistry::SetEntry(1, previous));
}

// Library start-up leaves the noise table to the first read that needs it, and shutdown frees it again.
TEST(VavRegistry, TheFirstNeedBuildsTheNoiseTableAndShutdownFreesIt)
{
    // Starts from an empty registry with only the VAV format and no noise table, so QRXsdkInit is
    // what runs first.
    QRX::SDK::CFormatRegistry::Clear();
    ASSERT_TRUE(QRX::VAV::RegisterVavFormat());
    QRX::VAV::FreeNoiseTable();

    QRXsdkInit();
    // GetNoiseTable only returns the current table, while GetBuiltNoiseTable builds it on demand;
    // afterwards both must return the same pointer.
    EXPECT_EQ(QRX::VAV::detail::GetNoiseTable(), nullptr);
    const int16_t* pTable = QRX::VAV::detail::GetBuiltNoiseTable();
    ASSERT_NE(pTable, nullptr);
    EXPECT_EQ(pTable[0], 40);
    EXPECT_EQ(QRX::VAV::detail::GetNoiseTable(), pTable);
    QRXsdkShutdown();
    EXPECT_EQ(QRX::VAV::detail::GetNoiseTable(), nullptr);
    // Clears the registry so later tests do not see this registration.
    QRX::SDK::CFormatRegistry::Clear();
}

}  // namespace
