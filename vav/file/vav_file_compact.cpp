// How much of a version 3 file is in use, and a compacted copy without the unused space: the header
// boxes as they are, a plain block table, the blocks one after another in table order, then the boxes
// that followed the code stream. The copy is a whole new file that replaces an existing one of its
// name only when it is complete; every read and write is checked.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "jp2/boxes/free_type.h"
#include "runtime/file_stream.h"
#include "runtime/path_rules.h"
#include "runtime/safe_rewrite.h"
#include "runtime/safe_rewrite_stream.h"
#include "runtime/thread_error.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/byte_range_copy.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

namespace {

constexpr const char* kSizeLocation = "QRX::VAV::CFile::GetUnusedFileSizeInfo";
constexpr const char* kCopyLocation = "QRX::VAV::CFile::WriteCompactedCopy";
// Copies go through a buffer of 4 MiB; the table is rewritten in runs of the entries that fit in it.
constexpr size_t kCopyBufferBytes = 4194304;
constexpr uint64_t kEntryBytes = 12;
constexpr uint64_t kEntriesPerRun = kCopyBufferBytes / kEntryBytes;
// The plain table: length 12 N, the format byte, N - 1 entries and 11 unused bytes of the last one.
constexpr uint8_t kPlainTableFormat = 1;
constexpr uint32_t kUnusedTableTail = 11;

CError CopyFailed(const char16_t* pszWhat)
{
    return CError(QRX_ERROR_FILE_READ_WRITE, kCopyLocation, CWideText(pszWhat));
}

void PutLE(uint8_t* p, uint64_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        p[i] = uint8_t(nValue >> (8 * i));
}

// Whether two paths name the same file (the output may not exist yet).
bool SameFile(const std::string& a, const std::string& b)
{
    struct stat infoA {}, infoB {};
    return ::stat(a.c_str(), &infoA) == 0 && ::stat(b.c_str(), &infoB) == 0 && infoA.st_dev == infoB.st_dev &&
           infoA.st_ino == infoB.st_ino;
}

}  // namespace

uint64_t CFile::TableEnd() const
{
    return uint64_t(m_nBlockTablePos) + 4 + kEntryBytes * (uint64_t(m_nBlocks) + 1);
}

std::vector<SDK::CBox*> CFile::BoxesAfterCodestream(CIOStream& stream, int64_t& nFreeBefore)
{
    std::vector<SDK::CBox*> boxes;
    nFreeBefore = 0;
    const int64_t nCodestream = GetQMFBox().m_nBoxOffset;
    for (const auto* pList : {&GetKnownBoxes(), &GetOtherBoxes()}) {
        for (SDK::CBox* pBox : *pList) {
            if (pBox == nullptr || !pBox->m_bValid || pBox == &GetQMFBox())
                continue;
            // The file's own type word decides: an edit may have freed a box the tree still holds.
            uint8_t type[4] = {};
            const bool bFree = !stream.ReadAt(pBox->m_nBoxOffset + 4, type, 4) ||
                               (uint32_t(type[0]) << 24 | uint32_t(type[1]) << 16 | uint32_t(type[2]) << 8 |
                                type[3]) == QRX::detail::kBoxTypeFree;
            if (pBox->m_nBoxOffset > nCodestream && !bFree)
                boxes.push_back(pBox);
            else if (pBox->m_nBoxOffset < nCodestream && bFree)
                nFreeBefore += int64_t(pBox->m_nBoxLength);
        }
    }
    std::sort(boxes.begin(), boxes.end(),
              [](const SDK::CBox* a, const SDK::CBox* b) { return a->m_nBoxOffset < b->m_nBoxOffset; });
    return boxes;
}

CError CFile::GetUnusedFileSizeInfo(uint64_t& nTotal, uint64_t& nUsed)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    CIOStream* pStream = GetStream();
    if (pStream == nullptr)
        return CError(QRX_ERROR_VAV, kSizeLocation, CWideText(u"Unable to read unused info from file. Is it open?"));
    if (pStream->IsPacketStream())
        return CError(QRX_ERROR_VAV, kSizeLocation, CWideText(u"Not supported with zovo"));
    if (!m_SizeInfo) {
        const uint64_t nSize = uint64_t(std::max<int64_t>(pStream->Size(), 0));
        if (!m_bBoxFormat) {
            m_SizeInfo = {nSize, nSize};
        } else {
            int64_t nFreeBefore = 0;
            uint64_t nUsedBytes = TableEnd();
            for (const SDK::CBox* pBox : BoxesAfterCodestream(*pStream, nFreeBefore))
                nUsedBytes += pBox->m_nBoxLength != 0 ? pBox->m_nBoxLength : nSize - uint64_t(pBox->m_nBoxOffset);
            for (uint32_t nBlock = 0; nBlock < m_nBlocks; ++nBlock) {
                uint64_t nLength = 0, nOffset = 0;
                if (!GetBlockLocation(nBlock, nLength, nOffset))
                    return CError(QRX_ERROR_VAV, kSizeLocation,
                                  CWideText(u"Unable to read unused info from file. Is it open?"));
                nUsedBytes += nLength;
            }
            m_SizeInfo = {nSize, nUsedBytes - std::min<uint64_t>(nUsedBytes, uint64_t(nFreeBefore))};
        }
    }
    nTotal = m_SizeInfo->first;
    nUsed = m_SizeInfo->second;
    return CError();
}

// The steps of the copy, each checked; the replacement is committed only after all of them.
class CFile::CCompactedCopy {
public:
    CCompactedCopy(CFile& file, CIOStream& input, CIOStream& output, CompactionProgress pfnProgress, uint64_t nUsed)
        : m_File(file), m_Input(input), m_Output(output), m_pfnProgress(pfnProgress), m_nUsed(nUsed)
    {
    }

    CError Run()
    {
        try {
            m_Buffer.resize(kCopyBufferBytes);
        } catch (const std::bad_alloc&) {
            return CError(QRX_ERROR_OUT_OF_MEMORY);
        }
        for (auto step : {&CCompactedCopy::CopyHeader, &CCompactedCopy::WriteTable, &CCompactedCopy::CopyBlocks,
                          &CCompactedCopy::SetCodestreamLength, &CCompactedCopy::CopyTrailingBoxes}) {
            if (CError error = (this->*step)(); error.Failed())
                return error;
        }
        Progress();
        return CError();
    }

private:
    void Progress()
    {
        if (m_pfnProgress != nullptr && m_nUsed > 0)
            m_pfnProgress(std::min(1.0, double(m_Output.Tell()) / double(m_nUsed)), double(m_nUsed));
    }

    CError CopyAt(int64_t nOffset, uint64_t nCount)
    {
        if (!m_Input.Seek(nOffset, 0))
            return CopyFailed(u"A seek in the source failed.");
        return CopyByteRange(m_Input, nCount, m_Output, m_Buffer, [this](uint64_t) {
            Progress();
            return true;
        });
    }

    // Everything before the table length field, free boxes included.
    CError CopyHeader() { return CopyAt(0, uint64_t(m_File.m_nBlockTablePos)); }

    // A plain table whose offsets follow each other from the table's end.
    CError WriteTable()
    {
        const uint64_t nBlocks = m_File.m_nBlocks;
        if (!m_Output.WriteMSB(uint32_t(kEntryBytes * (nBlocks + 1))) || !m_Output.WriteMSB(kPlainTableFormat))
            return CopyFailed(u"A write of the new file failed.");
        uint64_t nNext = m_File.TableEnd();
        for (uint64_t nFirst = 0; nFirst < nBlocks; nFirst += kEntriesPerRun) {
            const uint64_t nRun = std::min(kEntriesPerRun, nBlocks - nFirst);
            for (uint64_t i = 0; i < nRun; ++i) {
                uint64_t nLength = 0, nOffset = 0;
                if (!m_File.GetBlockLocation(uint32_t(nFirst + i), nLength, nOffset) || nLength > UINT32_MAX)
                    return CopyFailed(u"A block-table entry cannot be read.");
                PutLE(&m_Buffer[i * kEntryBytes], nNext, 8);
                PutLE(&m_Buffer[i * kEntryBytes + 8], nLength, 4);
                nNext += nLength;
            }
            if (!m_Output.Write(m_Buffer.data(), uint32_t(nRun * kEntryBytes)))
                return CopyFailed(u"A write of the new file failed.");
            Progress();
        }
        const uint8_t tail[kUnusedTableTail] = {};
        return m_Output.Write(tail, kUnusedTableTail) ? CError() : CopyFailed(u"A write of the new file failed.");
    }

    // Runs of blocks that lie one after another in the source go in one copy.
    CError CopyBlocks()
    {
        const uint32_t nBlocks = m_File.m_nBlocks;
        for (uint32_t nBlock = 0; nBlock < nBlocks;) {
            uint64_t nRunLength = 0, nRunOffset = 0;
            if (!m_File.GetBlockLocation(nBlock, nRunLength, nRunOffset))
                return CopyFailed(u"A block-table entry cannot be read.");
            for (++nBlock; nBlock < nBlocks; ++nBlock) {
                uint64_t nLength = 0, nOffset = 0;
                if (!m_File.GetBlockLocation(nBlock, nLength, nOffset))
                    return CopyFailed(u"A block-table entry cannot be read.");
                if (nOffset != nRunOffset + nRunLength)
                    break;
                nRunLength += nLength;
            }
            if (CError error = CopyAt(int64_t(nRunOffset), nRunLength); error.Failed())
                return error;
        }
        return CError();
    }

    // The code-stream box ends at the last block now.
    CError SetCodestreamLength()
    {
        const SDK::CBox& box = m_File.GetQMFBox();
        const int64_t nEnd = m_Output.Tell();
        const uint64_t nLength = uint64_t(nEnd - box.m_nBoxOffset);
        bool bWritten = false;
        if (box.GetHeaderLength() == 16) {
            bWritten = m_Output.Seek(box.m_nBoxOffset + 8, 0) && m_Output.WriteMSB(nLength);
        } else if (nLength <= UINT32_MAX) {
            bWritten = m_Output.Seek(box.m_nBoxOffset, 0) && m_Output.WriteMSB(uint32_t(nLength));
        }
        if (!bWritten || !m_Output.Seek(nEnd, 0))
            return CopyFailed(u"The code-stream box length cannot be written.");
        return CError();
    }

    // Every box that followed the code stream and is still in use, in file order.
    CError CopyTrailingBoxes()
    {
        int64_t nFreeBefore = 0;
        const uint64_t nSize = uint64_t(std::max<int64_t>(m_Input.Size(), 0));
        for (const SDK::CBox* pBox : m_File.BoxesAfterCodestream(m_Input, nFreeBefore)) {
            const uint64_t nLength = pBox->m_nBoxLength != 0 ? pBox->m_nBoxLength : nSize - uint64_t(pBox->m_nBoxOffset);
            if (CError error = CopyAt(pBox->m_nBoxOffset, nLength); error.Failed())
                return error;
        }
        return CError();
    }

    CFile& m_File;
    CIOStream& m_Input;
    CIOStream& m_Output;
    CompactionProgress m_pfnProgress;
    uint64_t m_nUsed;
    std::vector<uint8_t> m_Buffer;
};

CError CFile::WriteCompactedCopy(const CWideText& outputName, CompactionProgress pfnProgress)
{
    uint64_t nTotal = 0, nUsed = 0;
    if (CError error = GetUnusedFileSizeInfo(nTotal, nUsed); error.Failed())
        return error;
    CMutexLock hold(static_cast<CMutex*>(this));
    auto* pStream = dynamic_cast<CFileIOStream*>(GetStream());
    const std::string inputPath = pStream != nullptr ? pStream->LocalPath() : std::string();
    if (!m_bBoxFormat || inputPath.empty())
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, kCopyLocation,
                      CWideText(u"Only local version 3 files can be compacted."));
    const std::string outputPath = QRX::detail::ToPosixPath(outputName);
    if (SameFile(inputPath, outputPath))
        return CError(QRX_ERROR_INVALID_PARAMETER, kCopyLocation, CWideText(u"The copy cannot replace its source."));
    // A stream of its own, so that the file's readers keep their position.
    std::unique_ptr<CIOStream> pInput = pStream->Clone();
    if (pInput == nullptr)
        return CopyFailed(u"The source cannot be opened again.");

    QRX::detail::FileReplacement replacement;
    if (const QRXError eBegin = replacement.Begin(outputPath, QRX::detail::FileReplacement::Mode::Empty);
        eBegin != QRX_ERROR_NONE)
        return CError(eBegin, kCopyLocation, CWideText(QRXThreadErrorText(eBegin)));
    CDescriptorStream output(replacement.Descriptor(), outputName);
    CError error = CCompactedCopy(*this, *pInput, output, pfnProgress, nUsed).Run();
    if (!error.Failed()) {
        if (const QRXError eCommit = replacement.Commit(); eCommit != QRX_ERROR_NONE)
            error = CError(eCommit, kCopyLocation, CWideText(QRXThreadErrorText(eCommit)));
    }
    if (error.Failed())
        replacement.Abort();
    return error;
}

}  // namespace QRX::VAV
