/*
 * Builds the registration block of a version 2 VAV header and writes it into the file through a
 * journalled in-place edit. EditRegistrationInPlace checks the record and the file's version, then
 * passes the POSIX form of the name to EditRegistrationAt. That function opens the edit, checks
 * the file length, writes the block through a stream over the edit and commits. Commit runs only
 * after the block has been written.
 */
#include "vav/file/registration_edit.h"

#include <cstring>

#include "runtime/io_stream.h"
#include "runtime/path_rules.h"
#include "runtime/safe_rewrite.h"
#include "runtime/safe_rewrite_stream.h"
#include "runtime/thread_error.h"
#include "vav/boxes/vav_header.h"
#include "view/metadata_records.h"

namespace QRX::VAV {

namespace {

constexpr const char* kLocation = "QRX::VAV::EditWriteInfoV2";

// Writes the bit pattern of the double low byte first, whatever the host's byte order. For
// example, 1.0 (bits 0x3FF0000000000000) gives zeros in p[0..5], 0xF0 in p[6] and 0x3F in p[7].
void PutDouble(uint8_t* p, double dValue)
{
    uint64_t nBits = 0;
    std::memcpy(&nBits, &dValue, 8);
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(nBits >> (8 * i));
}

// A null name leaves 16 zero bytes. A 20-character name is cut to its first 16 characters, with no
// terminator.
void PutName(uint8_t* p, const char* pszName)
{
    std::memset(p, 0, 16);
    if (pszName != nullptr)
        std::memcpy(p, pszName, std::min<size_t>(16, std::strlen(pszName)));
}

}  // namespace

// Layout: units at byte 0, the four doubles at 1 to 32, datum at 33 to 48 and projection at 49 to
// 64, which makes 1+32+32 = 65 bytes. The units enum is cut to one byte.
std::array<uint8_t, kRegistrationBlockBytes> RegistrationBlock(const QRXEditInfo& info)
{
    std::array<uint8_t, kRegistrationBlockBytes> block {};
    block[0] = uint8_t(info.eCellUnits);
    PutDouble(&block[1], info.fCellIncrementX);
    PutDouble(&block[9], info.fCellIncrementY);
    PutDouble(&block[17], info.fOriginX);
    PutDouble(&block[25], info.fOriginY);
    PutName(&block[33], info.szDatum);
    PutName(&block[49], info.szProjection);
    return block;
}

CError WriteRegistrationFields(CIOStream& stream, const QRXEditInfo& info)
{
    const std::array<uint8_t, kRegistrationBlockBytes> block = RegistrationBlock(info);
    // A failed seek or a short write returns the stream's own error.
    if (!stream.Seek(kRegistrationOffset, 0) || !stream.Write(block.data(), uint32_t(block.size())))
        return stream.GetError();
    return CError();
}

CError EditRegistrationInPlace(const CWideText& name, const QRXEditInfo* pInfo)
{
    if (pInfo == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    uint32_t nVersion = 0;
    // A name that does not open, or has no readable version, returns GetFileVersion's error
    // unchanged.
    if (CError error = GetFileVersion(name, nVersion); error.Failed())
        return error;
    // Only version 2 passes. Versions 0 and 1 keep level records at offset 24, and version 3 is a
    // box file.
    if (nVersion != 2)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, kLocation,
                      CWideText(u"Only version 2 files keep their registration in the header."));
    return EditRegistrationAt(detail::ToPosixPath(name), *pInfo);
}

CError EditRegistrationAt(const std::string& path, const QRXEditInfo& info)
{
    detail::InPlaceEdit edit;
    if (const QRXError eBegin = edit.Begin(path); eBegin != QRX_ERROR_NONE)
        return CError(eBegin, kLocation, CWideText(QRXThreadErrorText(eBegin)));
    CInPlaceEditStream stream(edit, CWideText(path.c_str()));
    // The file must hold at least 24+65 = 89 bytes. A shorter file returns before anything is
    // written.
    if (edit.Size() < uint64_t(kRegistrationOffset) + kRegistrationBlockBytes)
        return CError(QRX_ERROR_FILE_INVALID);
    if (CError error = WriteRegistrationFields(stream, info); error.Failed())
        return error;
    // Commit makes the write final. Its failure is reported with the same thread error text as a
    // failed Begin.
    if (const QRXError eCommit = edit.Commit(); eCommit != QRX_ERROR_NONE)
        return CError(eCommit, kLocation, CWideText(QRXThreadErrorText(eCommit)));
    return CError();
}

}  // namespace QRX::VAV
