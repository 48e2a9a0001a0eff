// The region updater's commit: the new blocks are appended to the block-data box and their table
// entries pointed at them in one in-place edit with a rollback journal. Bytes written below the
// file's old length (table entries, the box's length, the boxes that followed the block data) are
// held until the commit; the journal keeps their old contents, so a kill at any moment leaves the
// old file or the new one.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/memory_stream.h"
#include "runtime/mutex.h"
#include "runtime/safe_rewrite.h"
#include "runtime/thread_error.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/metadata_boxes.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"
#include "vav/writer/vav_updater.h"

namespace QRX::VAV {

namespace {

constexpr const char* kCommit = "QRX::VAV::CUpdater::Commit";
// Appended block data go to the file in writes of about this size.
constexpr uint32_t kCopyChunk = 1u << 20;
constexpr uint32_t kEntryBytes = 12;
// The table's length field and its format byte come before the entries.
constexpr int64_t kEntriesAfterTablePos = 5;

uint64_t GetBE(const uint8_t* p, uint32_t nBytes)
{
    uint64_t nValue = 0;
    for (uint32_t i = 0; i < nBytes; ++i)
        nValue = (nValue << 8) | p[i];
    return nValue;
}

uint64_t GetLE(const uint8_t* p, uint32_t nBytes)
{
    uint64_t nValue = 0;
    for (uint32_t i = 0; i < nBytes; ++i)
        nValue |= uint64_t{p[i]} << (8 * i);
    return nValue;
}

void PutBE(uint8_t* p, uint64_t nValue, uint32_t nBytes)
{
    for (uint32_t i = 0; i < nBytes; ++i)
        p[i] = uint8_t(nValue >> (8 * (nBytes - 1 - i)));
}

void PutLE(uint8_t* p, uint64_t nValue, uint32_t nBytes)
{
    for (uint32_t i = 0; i < nBytes; ++i)
        p[i] = uint8_t(nValue >> (8 * i));
}

// A box that followed the block data: where it stood, and where the update puts it.
struct STrailingBox {
    uint64_t nOldOffset;
    uint64_t nLength;
    uint64_t nNewOffset;
};

// The statistics boxes are left out, since the pixels they described have changed; 'autf' is written
// anew with the update's ratio and time.
bool IsReplacedBox(uint32_t nType)
{
    return nType == 0x63737461u /* csta */ || nType == 0x63737432u /* cst2 */ || nType == kBoxTypeAutoFilled;
}

// The boxes in the bytes that followed the block data (which start at nStart), less the replaced
// ones. False when the bytes are no run of whole boxes.
bool ParseTrailingBoxes(const std::vector<uint8_t>& bytes, uint64_t nStart, std::vector<STrailingBox>& kept)
{
    uint64_t nAt = 0;
    while (nAt < bytes.size()) {
        const uint64_t nLeft = bytes.size() - nAt;
        if (nLeft < 8)
            return false;
        uint64_t nLength = GetBE(&bytes[nAt], 4);
        const auto nType = uint32_t(GetBE(&bytes[nAt + 4], 4));
        if (nLength == 1) {
            if (nLeft < 16)
                return false;
            nLength = GetBE(&bytes[nAt + 8], 8);
        } else if (nLength == 0) {
            nLength = nLeft;
        }
        if (nLength < 8 || nLength > nLeft)
            return false;
        if (!IsReplacedBox(nType))
            kept.push_back({nStart + nAt, nLength, 0});
        nAt += nLength;
    }
    return true;
}

CError EditError(QRXError eCode, const char16_t* pszText)
{
    return CError(eCode, kCommit, CWideText(pszText));
}

}  // namespace

CError CUpdater::Commit(CFile& file)
{
    auto* pFileStream = dynamic_cast<CFileIOStream*>(file.GetStream());
    const std::string path = pFileStream != nullptr ? pFileStream->LocalPath() : std::string();
    if (path.empty())
        return EditError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, u"Region update needs a local VAV file");
    CFile::CQMFBox& codestream = file.GetQMFBox();
    const uint64_t nBoxStart = uint64_t(codestream.m_nBoxOffset);
    const uint64_t nOldEnd = m_nAppendPosition;

    // The file's own stream would keep the edit from sharing the file; it comes back afterwards,
    // seeing the old file or the new one. Views of the file that read meanwhile see failed reads.
    CError result;
    CError reopened;
    uint64_t nNewSize = 0;
    {
        CMutexLock hold(static_cast<CMutex&>(file));
        (void)pFileStream->Close();
        QRX::detail::InPlaceEdit edit;
        if (const QRXError eBegin = edit.Begin(path); eBegin != QRX_ERROR_NONE) {
            (void)QRXSetThreadError(eBegin, "Unable to open %s for writing", path.c_str());
            result = CError(eBegin, kCommit, CWideText(QRXThreadErrorText(eBegin)));
        } else {
            result = WriteUpdate(edit, nBoxStart, nOldEnd);
            if (!result.Failed()) {
                if (const QRXError eCommit = edit.Commit(); eCommit != QRX_ERROR_NONE)
                    result = CError(eCommit, kCommit, CWideText(QRXThreadErrorText(eCommit)));
            }
            // A failed edit restores the file and removes its journal.
            if (result.Failed())
                edit.Abort();
            nNewSize = edit.Size();
        }
        reopened = pFileStream->Reopen();
    }
    if (result.Failed())
        return result;
    MoveBoxesAfterCommit(file, nNewSize);
    file.ForgetDecodedContent();
    return reopened;
}

bool CUpdater::ReadBlockLog(std::map<uint32_t, SBlockRecord>& records)
{
    const int64_t nLogSize = m_pBlockLengthTable != nullptr ? m_pBlockLengthTable->Tell() : -1;
    if (nLogSize < 0 || nLogSize % kBlockRecordBytes != 0 || !m_pBlockLengthTable->Seek(0, 0))
        return false;
    for (int64_t n = 0; n < nLogSize; n += kBlockRecordBytes) {
        uint8_t bytes[kBlockRecordBytes];
        if (!m_pBlockLengthTable->Read(bytes, kBlockRecordBytes))
            return false;
        SBlockRecord record;
        record.nLevel = bytes[0];
        record.nBlock = uint32_t(GetLE(bytes + 1, 4));
        record.nOffset = GetLE(bytes + 5, 8);
        record.nLength = uint32_t(GetLE(bytes + 13, 4));
        records[record.nBlock] = record;
    }
    return true;
}

CError CUpdater::WriteUpdate(QRX::detail::InPlaceEdit& edit, uint64_t nBoxStart, uint64_t nOldEnd)
{
    const uint64_t nOldSize = edit.Size();
    if (nOldEnd > nOldSize || nBoxStart + 16 > nOldEnd)
        return EditError(QRX_ERROR_VAV, u"The block-data box does not fit the file");
    // The boxes after the block data move behind the appended blocks.
    std::vector<uint8_t> trailing(static_cast<size_t>(nOldSize - nOldEnd));
    m_TrailingMoves.clear();
    m_pTimeStamp.reset();
    std::vector<STrailingBox> kept;
    if ((!trailing.empty() && !edit.Read(nOldEnd, trailing.data(), trailing.size())) ||
        !ParseTrailingBoxes(trailing, nOldEnd, kept))
        return EditError(QRX_ERROR_VAV, u"The boxes after the block data cannot be read");

    // The blocks in block order (so smallest level first, and the same bytes from every run), each
    // entry pointed at its new place; a later record of a block replaces an earlier one.
    std::map<uint32_t, SBlockRecord> records;
    if (!ReadBlockLog(records))
        return EditError(QRX_ERROR_COMPRESSION, u"The block log cannot be read");
    const int64_t nEntries = GetVavFile()->GetBlockTablePos() + kEntriesAfterTablePos;
    uint64_t nAt = nOldEnd;
    std::vector<uint8_t> pending;
    auto flush = [&]() {
        const bool bWritten = pending.empty() || edit.Write(nAt, pending.data(), pending.size());
        nAt += pending.size();
        pending.clear();
        return bWritten;
    };
    for (const auto& [nBlock, record] : records) {
        const uint64_t nOffset = nAt + pending.size();
        if (record.nLength != 0) {
            const auto it = m_LevelFiles.find(record.nLevel);
            const size_t nStart = pending.size();
            pending.resize(nStart + record.nLength);
            if (it == m_LevelFiles.end() || !it->second->Seek(int64_t(record.nOffset), 0) ||
                !it->second->Read(pending.data() + nStart, record.nLength))
                return EditError(QRX_ERROR_COMPRESSION, u"Unable to write blocks to output file");
        }
        uint8_t entry[kEntryBytes];
        PutLE(entry, record.nLength != 0 ? nOffset : 0, 8);
        PutLE(entry + 8, record.nLength, 4);
        if (!edit.Write(uint64_t(nEntries) + kEntryBytes * uint64_t{nBlock}, entry, kEntryBytes) ||
            (pending.size() >= kCopyChunk && !flush()))
            return EditError(QRX_ERROR_FILE_READ_WRITE, u"Unable to write blocks to output file");
    }
    if (!flush())
        return EditError(QRX_ERROR_FILE_READ_WRITE, u"Unable to write blocks to output file");
    const uint64_t nDataEnd = nAt;

    // The block-data box's length, in the header form the box has.
    uint8_t header[4];
    if (!edit.Read(nBoxStart, header, 4))
        return EditError(QRX_ERROR_VAV, u"The block-data box cannot be read");
    const uint64_t nBoxLength = nDataEnd - nBoxStart;
    uint8_t length[8];
    bool bLength = false;
    if (GetBE(header, 4) == 1) {
        PutBE(length, nBoxLength, 8);
        bLength = edit.Write(nBoxStart + 8, length, 8);
    } else if (nBoxLength <= UINT32_MAX) {
        PutBE(length, nBoxLength, 4);
        bLength = edit.Write(nBoxStart, length, 4);
    }
    if (!bLength)
        return EditError(QRX_ERROR_FILE_READ_WRITE, u"Unable to write the block-data box's length");
    m_nNewBoxLength = nBoxLength;

    // The new 'autf' first, then the kept boxes, directly after the new data; the file ends with them.
    nAt = nDataEnd;
    if (const CError stamped = WriteTimeStamp(edit, nAt); stamped.Failed())
        return stamped;
    for (STrailingBox& box : kept) {
        box.nNewOffset = nAt;
        if (!edit.Write(nAt, trailing.data() + (box.nOldOffset - nOldEnd), box.nLength))
            return EditError(QRX_ERROR_FILE_READ_WRITE, u"Unable to write the boxes after the block data");
        m_TrailingMoves.emplace_back(box.nOldOffset, box.nNewOffset);
        nAt += box.nLength;
    }
    if (nAt < edit.Size() && !edit.Cut(nAt))
        return EditError(QRX_ERROR_FILE_READ_WRITE, u"Unable to cut the file");
    return CError();
}

CError CUpdater::WriteTimeStamp(QRX::detail::InPlaceEdit& edit, uint64_t& nAt)
{
    CFile* pFile = GetVavFile();
    m_pTimeStamp = std::make_unique<CVersion3Boxes::CAutoFilledBox>(*pFile);
    CMemoryIOStream bytes;
    CError error = m_pTimeStamp->Stamp(pFile->GetFileInfo(), m_nNewBoxLength);
    if (!error.Failed())
        error = m_pTimeStamp->WriteStamped(pFile, bytes);
    if (error.Failed())
        return error;
    if (!edit.Write(nAt, bytes.GetData(), bytes.GetLength()))
        return EditError(QRX_ERROR_FILE_READ_WRITE, u"Unable to write the boxes after the block data");
    m_pTimeStamp->m_nBoxOffset = int64_t(nAt);
    m_pTimeStamp->m_nDataOffset = int64_t(nAt) + 8;
    m_pTimeStamp->m_bValid = true;
    nAt += bytes.GetLength();
    return CError();
}

void CUpdater::MoveBoxesAfterCommit(CFile& file, uint64_t nNewSize)
{
    file.GetQMFBox().m_nBoxLength = m_nNewBoxLength;
    file.m_nBoxLength = nNewSize;
    SDK::CBox* boxes[] = {&file.GetGeotiffBox(),      &file.GetAutoFilledBox(),  &file.GetFileMetaDataBox(),
                          &file.GetStatisticsBox(),   &file.GetStatisticsV2Box(), &file.GetRPCDataBox(),
                          &file.GetIntellectualPropertyBox()};
    for (SDK::CBox* pBox : boxes) {
        if (!pBox->m_bPresent || pBox->m_nBoxOffset < 0 || uint64_t(pBox->m_nBoxOffset) < m_nAppendPosition)
            continue;
        const auto it = std::find_if(m_TrailingMoves.begin(), m_TrailingMoves.end(),
                                     [pBox](const auto& move) { return move.first == uint64_t(pBox->m_nBoxOffset); });
        if (it == m_TrailingMoves.end()) {
            // A statistics box that the update left out.
            pBox->m_bPresent = false;
            pBox->m_bValid = false;
            continue;
        }
        const int64_t nShift = int64_t(it->second) - int64_t(it->first);
        pBox->m_nBoxOffset += nShift;
        pBox->m_nDataOffset += nShift;
    }
    m_nAppendPosition = uint64_t(file.GetQMFBox().m_nBoxOffset) + m_nNewBoxLength;
    if (m_pTimeStamp != nullptr) {
        CVersion3Boxes::CAutoFilledBox& stamp = file.GetAutoFilledBox();
        stamp.m_fActualRatio = m_pTimeStamp->m_fActualRatio;
        stamp.m_Time = m_pTimeStamp->m_Time;
        stamp.m_nBoxOffset = m_pTimeStamp->m_nBoxOffset;
        stamp.m_nDataOffset = m_pTimeStamp->m_nDataOffset;
        stamp.m_nBoxLength = m_pTimeStamp->m_nBoxLength;
        stamp.m_bPresent = stamp.m_bValid = true;
    }
}

}  // namespace QRX::VAV
