// The registration block of a version 2 file rewritten in place: only its own bytes change, and a
// plain view reads the new registration; files without such a block are refused untouched.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/memory.h"
#include "runtime/safe_rewrite.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/file/registration_edit.h"
#include "view/metadata_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::test::ReadFileBytes;
using QRX::test::WriteFileBytes;

// Lets unique_ptr free the edit info on every way out of a test, including the early return of a
// failed ASSERT; the free call's result is discarded because a destructor cannot report it.
struct SEditInfoDeleter {
    void operator()(QRXEditInfo* p) const { (void)QRXmetaFreeEditInfo(p); }
};

// Opens the file through a plain view and returns its datum, also copying the projection when
// pProjection is given; a null text field reads as an empty string, and an empty string also comes
// back when the file info cannot be had.
std::string DatumOf(const std::string& path, std::string* pProjection = nullptr)
{
    QRX::test::vav::CFlatView view;
    EXPECT_EQ(view.Open(path), QRX_ERROR_NONE);
    QRXFileInfo* pInfo = nullptr;
    if (QRXviewGetFileInfo(view.Get(), &pInfo) != QRX_ERROR_NONE || pInfo == nullptr)
        return {};
    if (pProjection != nullptr)
        *pProjection = pInfo->szProjection != nullptr ? pInfo->szProjection : "";
    // The datum is copied into a std::string before the view is closed, so the returned value does
    // not depend on pInfo after Close.
    std::string datum = pInfo->szDatum != nullptr ? pInfo->szDatum : "";
    view.Close(true);
    return datum;
}

TEST(VavRegistrationEdit, OnlyTheRegistrationBytesChangeAndReadBack)
{
    QRX::test::CScratchDirectory dir;
    QRX::test::vav::CVavToolkit toolkit;
    const std::string path = dir / "v2.vav";
    const Bytes original = ReadFileBytes(QRX::test::DataPath("vav/v2_plain.vav"));
    WriteFileBytes(path, original);

    // The file's own registration, with another datum.
    QRXEditInfo* pInfo = nullptr;
    ASSERT_EQ(QRXmetaInitEditInfo(&pInfo), QRX_ERROR_NONE);
    std::unique_ptr<QRXEditInfo, SEditInfoDeleter> info(pInfo);
    // The edit copies the file's own registration from the header: the units byte at offset 24,
    // then four 8-byte doubles at 25, 33, 41 and 49 (cell increments, then origin). With these
    // unchanged, only the datum field differs from the original.
    info->eCellUnits = original[24];
    std::memcpy(&info->fCellIncrementX, &original[25], 8);
    std::memcpy(&info->fCellIncrementY, &original[33], 8);
    std::memcpy(&info->fOriginX, &original[41], 8);
    std::memcpy(&info->fOriginY, &original[49], 8);
    QRXMemFree(info->szDatum);
    QRXMemFree(info->szProjection);
    info->szDatum = QRXStrDup("NAD27");
    // The projection is taken from the 16 raw bytes at offset 73, and QRXStrDup copies only up to
    // the first NUL; the byte loop below requires writing it back to leave bytes 73 onward exactly
    // as they were.
    info->szProjection = QRXStrDup(std::string(reinterpret_cast<const char*>(&original[73]), 16).c_str());

    ASSERT_FALSE(QRX::VAV::EditRegistrationInPlace(QRX::CWideText(QRXUtf8ToWide(path)), info.get()).Failed());
    const Bytes edited = ReadFileBytes(path);
    ASSERT_EQ(edited.size(), original.size());
    // The last origin double ends at byte 56, so bytes 57 to 72 are the 16-byte datum field and
    // the only ones allowed to differ; every other byte, including the projection at 73 to 88,
    // must match.
    for (size_t i = 0; i < edited.size(); ++i) {
        if (i < 57 || i > 72) {
            ASSERT_EQ(edited[i], original[i]) << i;
        }
    }
    EXPECT_EQ(DatumOf(path), "NAD27");

    // Sixteen characters fill the field without a terminator and read back whole.
    QRXMemFree(info->szProjection);
    info->szProjection = QRXStrDup("ABCDEFGHIJKLMNOP");
    ASSERT_FALSE(QRX::VAV::EditRegistrationInPlace(QRX::CWideText(QRXUtf8ToWide(path)), info.get()).Failed());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ReadFileBytes(path)[73]), 16), "ABCDEFGHIJKLMNOP");
    std::string projection;
    EXPECT_EQ(DatumOf(path, &projection), "NAD27");
    EXPECT_EQ(projection, "ABCDEFGHIJKLMNOP");
    // access returns nonzero when the path does not exist, so this requires that no edit journal
    // is left beside the file once the edit has finished.
    EXPECT_NE(::access(QRX::detail::EditJournalPath(path).c_str(), F_OK), 0);
}

TEST(VavRegistrationEdit, FilesWithoutARegistrationBlockAreRefusedUntouched)
{
    QRX::test::CScratchDirectory dir;
    QRXEditInfo* pInfo = nullptr;
    ASSERT_EQ(QRXmetaInitEditInfo(&pInfo), QRX_ERROR_NONE);
    std::unique_ptr<QRXEditInfo, SEditInfoDeleter> info(pInfo);
    const std::string v3 = dir / "v3.vav";
    WriteFileBytes(v3, ReadFileBytes(QRX::test::DataPath("vav/v3_plain.vav")));
    // A version 1 header: the level records stand where a registration block would.
    Bytes v1Bytes = ReadFileBytes(QRX::test::DataPath("vav/v2_plain.vav"));
    // Byte 1 holds the version, so this turns the version 2 fixture into a version 1 file with
    // otherwise identical bytes.
    v1Bytes[1] = 1;
    const std::string v1 = dir / "v1.vav";
    WriteFileBytes(v1, v1Bytes);
    // Both files must be refused with QRX_ERROR_UNSUPPORTED_FILE_TYPE, and their bytes must read
    // back identical to the copy taken before the call.
    for (const std::string& path : {v3, v1}) {
        SCOPED_TRACE(path);
        const Bytes before = ReadFileBytes(path);
        EXPECT_EQ(QRX::VAV::EditRegistrationInPlace(QRX::CWideText(QRXUtf8ToWide(path)), info.get()).GetCode(),
                  QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_EQ(ReadFileBytes(path), before);
    }
    // The v3 file would be refused for its type, but a null edit info gives
    // QRX_ERROR_INVALID_PARAMETER instead, so the parameter is checked before the file is
    // examined.
    EXPECT_EQ(QRX::VAV::EditRegistrationInPlace(QRX::CWideText(QRXUtf8ToWide(v3)), nullptr).GetCode(),
              QRX_ERROR_INVALID_PARAMETER);
}

}  // namespace
