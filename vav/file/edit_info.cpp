/*
 * Reads and writes the edit information of VAV files. ReadEditInfo opens a view to build an
 * edit-info record and notes whether the file keeps a packed block table. The version 3 path edits
 * the registration through an editor view. The version 2 path edits the registration in place and
 * reads the stored record back. When the file has a packed table but the caller wants none, it
 * rewrites the file with a plain table through a file replacement that is committed only after the
 * whole copy succeeds.
 */
#include "vav/file/edit_info.h"

#include <memory>
#include <new>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "runtime/path_rules.h"
#include "runtime/safe_rewrite.h"
#include "runtime/safe_rewrite_stream.h"
#include "runtime/thread_error.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/byte_range_copy.h"
#include "vav/file/registration_edit.h"
#include "vav/file/vav_file.h"
#include "view/file_info.h"
#include "view/metadata_interface.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX::VAV {

namespace {

constexpr const char* kConvertLocation = "QRX::VAV::EditWriteInfoV2";
// The conversion copies the block data in chunks of this size, asking the cancel callback after each.
constexpr size_t kChunkBytes = 262144;
constexpr uint8_t kPlainTableEncoding = 1;

// Frees the whole level tree through delete_qmf_levels instead of plain delete.
struct SLevelTreeDeleter {
    void operator()(QmfLevel* pRoot) const { delete_qmf_levels(pRoot); }
};
using LevelTree = std::unique_ptr<QmfLevel, SLevelTreeDeleter>;

struct SEditInfoDeleter {
    void operator()(QRXEditInfo* pInfo) const { (void)QRXmetaFreeEditInfo(pInfo); }
};

CError Failed(QRXError eCode, const char16_t* pszText)
{
    return CError(eCode, kConvertLocation, CWideText(pszText));
}

CError FromThreadError(QRXError eCode, const char* pLocation)
{
    return CError(eCode, pLocation, CWideText(QRXThreadErrorText(eCode)));
}

std::string DirectoryOf(const std::string& path)
{
    const size_t nSlash = path.find_last_of('/');
    // "/x/y/f" gives "/x/y", "/f" gives "/", and a bare "f" gives ".".
    return nSlash == std::string::npos ? std::string(".") : nSlash == 0 ? std::string("/") : path.substr(0, nSlash);
}

// The packed block table of a version 2 file rewritten plain: the header as it is, the table length
// 8 N + 1, the encoding byte and the N offsets, then the block data, into a new file in the same
// directory that replaces the old one only when it is whole.
class CTableConversion {
public:
    CTableConversion(const CWideText& name, QRXEditProgressCallback pfnProgress, QRXEditCancelCallback pfnCancel,
                     void* pValue)
        : m_Name(name), m_pfnProgress(pfnProgress), m_pfnCancel(pfnCancel), m_pValue(pValue)
    {
    }

    CError Run()
    {
        // ReadSource must run first, because CheckRoom needs m_nNewSize. The buffer is made before
        // the replacement begins, so a failed allocation leaves no new file behind.
        if (CError error = ReadSource(); error.Failed())
            return error;
        if (CError error = CheckRoom(); error.Failed())
            return error;
        try {
            m_Buffer.resize(kChunkBytes);
        } catch (const std::bad_alloc&) {
            return CError(QRX_ERROR_OUT_OF_MEMORY);
        }
        QRX::detail::FileReplacement replacement;
        if (const QRXError eBegin = replacement.Begin(m_Path, QRX::detail::FileReplacement::Mode::Empty);
            eBegin != QRX_ERROR_NONE)
            return FromThreadError(eBegin, kConvertLocation);
        CDescriptorStream output(replacement.Descriptor(), m_Name);
        CError error = WriteConverted(output);
        if (!error.Failed()) {
            // Commit runs only after everything has been written. Any failure, including a failed
            // commit, aborts the replacement, so the original file is left as it was.
            if (const QRXError eCommit = replacement.Commit(); eCommit != QRX_ERROR_NONE)
                error = FromThreadError(eCommit, kConvertLocation);
        }
        if (error.Failed())
            replacement.Abort();
        return error;
    }

private:
    CError ReadSource()
    {
        m_Path = QRX::detail::ToPosixPath(m_Name);
        if (CError error = m_Source.Open(m_Name, false); error.Failed())
            return error;
        m_pRoot.reset(read_vav_header(&m_Source, true, false));
        if (m_pRoot == nullptr || m_pRoot->pBlockTable == nullptr)
            return Failed(QRX_ERROR_INVALID_PARAMETER, u"The file has no packed block table to convert.");
        // One table entry for each block of the level tree.
        m_nEntries = get_qmf_tree_nr_blocks(m_pRoot.get());
        m_nHeaderLength = m_pRoot->nHeaderLength;
        m_nSourceSize = uint64_t(std::max<int64_t>(m_Source.Size(), 0));
        // The old table length is read big-endian at the end of the header, and the table must end
        // inside the file.
        if (!m_Source.Seek(int64_t(m_nHeaderLength), 0) || !m_Source.ReadMSB(m_nOldTableLength) ||
            m_nHeaderLength + 4 + uint64_t(m_nOldTableLength) > m_nSourceSize)
            return Failed(QRX_ERROR_FILE_READ_WRITE, u"The block table cannot be read.");
        m_nDataStart = m_nHeaderLength + 4 + m_nOldTableLength;
        // Example: header 100, old table length 40, 10 entries and a 1000-byte file. The data
        // starts at 144, and the new size is 1000 - 40 + 81 = 1041, which equals 100 + 4 + 81 +
        // 856.
        m_nNewSize = m_nSourceSize - m_nOldTableLength + 8 * m_nEntries + 1;
        return CError();
    }

    // The copy goes next to the file, never elsewhere: the rename cannot cross file systems.
    CError CheckRoom() const
    {
        const std::string directory = DirectoryOf(m_Path);
        const int64_t nFree = QRXGetDiskFreeSpace(directory.c_str(), nullptr);
        // A negative result (the query failed) counts as no room.
        if (nFree < 0 || uint64_t(nFree) < m_nNewSize)
            return CError(QRX_ERROR_FILE_READ_WRITE, kConvertLocation,
                          CWideText(("There is no room for the converted copy in " + directory).c_str()));
        return CError();
    }

    CError WriteConverted(CIOStream& output)
    {
        if (!m_Source.Seek(0, 0))
            return Failed(QRX_ERROR_FILE_READ_WRITE, u"The source cannot be read.");
        if (CError error = CopyByteRange(m_Source, m_nHeaderLength, output, m_Buffer); error.Failed())
            return error;
        const uint64_t nTableBytes = 8 * m_nEntries;
        // The length 8N + 1 counts the encoding byte. The N offsets are the parsed header's table,
        // written as they are.
        if (!output.WriteMSB(uint32_t(nTableBytes + 1)) || !output.WriteMSB(kPlainTableEncoding) ||
            !output.Write(m_pRoot->pBlockTable, uint32_t(nTableBytes)))
            return Failed(QRX_ERROR_FILE_READ_WRITE, u"A write of the new file failed.");
        // Skips the old length field and the packed table.
        if (!m_Source.Seek(int64_t(m_nDataStart), 0))
            return Failed(QRX_ERROR_FILE_READ_WRITE, u"The source cannot be read.");
        const uint64_t nData = m_nSourceSize - m_nDataStart;
        return CopyByteRange(m_Source, nData, output, m_Buffer, [&](uint64_t nCopied) {
            // Progress is counted in bytes of the new file: the total is m_nNewSize and the part
            // done is m_nNewSize minus the data still to copy.
            const uint64_t nRemaining = nData - nCopied;
            // Cancelling once the last chunk is written changes nothing: the conversion completes.
            const bool bCancel = m_pfnCancel != nullptr && m_pfnCancel(m_pValue);
            if (bCancel && nRemaining > 0)
                return false;
            if (m_pfnProgress != nullptr)
                m_pfnProgress(m_nNewSize, m_nNewSize - nRemaining, m_pValue);
            return true;
        });
    }

    CWideText m_Name;
    std::string m_Path;
    QRXEditProgressCallback m_pfnProgress;
    QRXEditCancelCallback m_pfnCancel;
    void* m_pValue;
    CFileIOStream m_Source;
    LevelTree m_pRoot;
    uint64_t m_nEntries = 0;
    uint64_t m_nHeaderLength = 0;
    uint32_t m_nOldTableLength = 0;
    uint64_t m_nDataStart = 0;
    uint64_t m_nSourceSize = 0;
    uint64_t m_nNewSize = 0;
    std::vector<uint8_t> m_Buffer;
};

}  // namespace

CError ReadEditInfo(const CWideText& name, QRXEditInfo** ppInfo)
{
    if (ppInfo == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppInfo = nullptr;
    CView view;
    CError error = view.Open(name, false, false);
    // Only a VAV CFile gives a level tree. Any other file type ends with an invalid-parameter
    // error.
    auto* pFile = error.Failed() ? nullptr : dynamic_cast<CFile*>(view.GetFile());
    const QmfLevel* pRoot = pFile != nullptr ? pFile->GetLevelTreeRoot() : nullptr;
    QRXEditInfo* pInfo =
        pRoot != nullptr && pFile->GetFileInfo() != nullptr ? QRX::detail::NewEditInfo(*pFile->GetFileInfo()) : nullptr;
    if (pInfo != nullptr)
        pInfo->bPackedBlockTable = pRoot->pBlockTable != nullptr ? 1 : 0;
    (void)view.Close(true);
    if (pInfo == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppInfo = pInfo;
    return CError();
}

CError EditWriteInfoV2(const CWideText& name, const QRXEditInfo* pInfo, QRXEditProgressCallback pfnProgress,
                       QRXEditCancelCallback pfnCancel, void* pValue)
{
    if (pInfo == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    if (CError error = EditRegistrationInPlace(name, pInfo); error.Failed())
        return error;
    QRXEditInfo* pStored = nullptr;
    // Re-reading the record after the registration edit shows whether the stored file still has a
    // packed table.
    if (CError error = ReadEditInfo(name, &pStored); error.Failed())
        return error;
    const std::unique_ptr<QRXEditInfo, SEditInfoDeleter> stored(pStored);
    // The conversion goes only from packed to plain. A plain file, or a caller that keeps the
    // packed table, is finished here.
    if (stored->bPackedBlockTable == 0 || pInfo->bPackedBlockTable != 0)
        return CError();
    return CTableConversion(name, pfnProgress, pfnCancel, pValue).Run();
}

CError EditWriteInfoV3(const CWideText& name, const QRXEditInfo* pInfo)
{
    if (pInfo == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    CView* pView = nullptr;
    if (CError error = QRX::detail::OpenEditorView(name, pView); error.Failed())
        return error;
    auto* pFile = dynamic_cast<CFile*>(pView->GetFile());
    // A file that is not a VAV file gives an unsupported-type error, and the editor view is closed
    // either way.
    const CError error = pFile != nullptr ? pFile->EditRegistration(*pInfo) : CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    (void)QRXeditClose(pView);
    return error;
}

CError EditWriteInfo(const CWideText& name, const QRXEditInfo& info, uint32_t nVersion,
                     QRXEditProgressCallback pfnProgress, QRXEditCancelCallback pfnCancel, void* pValue)
{
    // Versions above 2 take the registration-only path, which reports no progress and cannot be
    // cancelled.
    return nVersion > 2 ? EditWriteInfoV3(name, &info) : EditWriteInfoV2(name, &info, pfnProgress, pfnCancel, pValue);
}

}  // namespace QRX::VAV
