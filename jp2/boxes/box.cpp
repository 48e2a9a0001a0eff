#include "jp2/boxes/box.h"

#include <limits>

#include "runtime/io_stream.h"
#include "runtime/log.h"

namespace QRX::SDK {

namespace {

using QRX::detail::StreamFailure;

constexpr uint32_t kLogLevelInvalidBox = 40000;

bool AllValid(const std::vector<CBox*>& boxes)
{
    for (const CBox* pBox : boxes) {
        if (!pBox->m_bValid)
            return false;
    }
    return true;
}

bool AnyValid(const std::vector<CBox*>& boxes)
{
    for (const CBox* pBox : boxes) {
        if (pBox->m_bValid)
            return true;
    }
    return false;
}

void Append(std::vector<CBox*>& list, std::initializer_list<CBox*> boxes)
{
    for (CBox* pBox : boxes) {
        if (pBox != nullptr)
            list.push_back(pBox);
    }
}

}  // namespace

CBox::CBox(const CBox& other)
    : m_nBoxOffset(other.m_nBoxOffset),
      m_nBoxLength(other.m_nBoxLength),
      m_nType(other.m_nType),
      m_nDataOffset(other.m_nDataOffset),
      m_bValid(other.m_bValid),
      m_bPresent(other.m_bPresent),
      m_nHeaderLength(other.m_nHeaderLength)
{
}

CBox::~CBox() = default;

void CBox::AddPrecedingBoxes(std::initializer_list<CBox*> boxes)
{
    Append(m_PrecedingBoxes, boxes);
}

void CBox::AddFollowingBoxes(std::initializer_list<CBox*> boxes)
{
    Append(m_FollowingBoxes, boxes);
}

void CBox::UpdateLength()
{
    m_nBoxLength = kShortHeaderLength;
}

void CBox::CopyHeader(const CBox& from)
{
    m_nBoxOffset = from.m_nBoxOffset;
    m_nBoxLength = from.m_nBoxLength;
    m_nType = from.m_nType;
    m_nDataOffset = from.m_nDataOffset;
    m_nDataLength = from.m_nDataLength;
    m_nHeaderLength = from.m_nHeaderLength;
    m_bValid = from.m_bValid;
    m_bPresent = from.m_bPresent;
}

uint64_t CBox::BoxLengthFor(uint64_t nDataBytes)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (nDataBytes > kMax - kLongHeaderLength)
        return kMax;
    const uint64_t nShort = nDataBytes + kShortHeaderLength;
    return nShort > 0xFFFFFFFFu ? nDataBytes + kLongHeaderLength : nShort;
}

// The header read. A box whose data runs past the end of the stream is read successfully but left
// not valid, so that a tolerant super box can still use what there is of it. A box shorter than its
// own header is never valid, wherever it stands: stepping over it would not move a walk forward; nor
// is one longer than any stream position can reach. The end-of-stream check is skipped for a box at offset 0.
CError CBox::Parse(CFileBase*, CIOStream& stream)
{
    if (!AllValid(m_PrecedingBoxes) || AnyValid(m_FollowingBoxes))
        return CError(QRX_ERROR_FILE_INVALID);

    const int64_t nOffset = stream.Tell();
    if (nOffset < 0)
        return StreamFailure(stream);
    m_nBoxOffset = nOffset;
    m_bValid = false;

    uint32_t nLBox = 0;
    uint32_t nTBox = 0;
    if (!stream.ReadMSB(nLBox) || !stream.ReadMSB(nTBox))
        return StreamFailure(stream);
    m_nType = nTBox;

    const int64_t nSize = stream.Size();
    const uint64_t nRest = nSize > nOffset ? static_cast<uint64_t>(nSize - nOffset) : 0;
    if (nLBox == 1) {
        uint64_t nXLBox = 0;
        if (!stream.ReadMSB(nXLBox))
            return StreamFailure(stream);
        m_nHeaderLength = kLongHeaderLength;
        m_nBoxLength = nXLBox;
    } else {
        m_nHeaderLength = kShortHeaderLength;
        m_nBoxLength = nLBox == 0 ? nRest : nLBox;
    }
    // Negative for a short box, and for a length beyond the signed range; neither is ever valid.
    m_nDataLength = static_cast<int64_t>(m_nBoxLength - m_nHeaderLength);

    // The data offset is kept for a box that is not valid too: a tolerant super box still parses what
    // there is of a box cut off by the end of the stream.
    m_nDataOffset = nOffset + m_nHeaderLength;
    const bool bRunsPast = nOffset != 0 && m_nBoxLength > nRest;
    if (m_nDataLength < 0 || bRunsPast) {
        QRXLog(QRXLogCategoryCodec, kLogLevelInvalidBox,
               u"CBox::Parse: the box's data length exceeds the rest of stream length at offset %I64d of the "
               u"file %ls. It is an invalid box",
               nOffset, stream.GetName().c_str());
        return CError();
    }
    m_bValid = true;
    return CError();
}

CError CBox::UnParse(CFileBase*, CIOStream& stream)
{
    const bool bLong = m_nBoxLength > 0xFFFFFFFFu;
    const uint32_t nLBox = bLong ? 1u : static_cast<uint32_t>(m_nBoxLength);
    if (!stream.WriteMSB(nLBox) || !stream.WriteMSB(m_nType))
        return StreamFailure(stream);
    if (bLong && !stream.WriteMSB(m_nBoxLength))
        return StreamFailure(stream);
    return CError();
}

}  // namespace QRX::SDK

namespace QRX::detail {

CError StreamFailure(CIOStream& stream)
{
    CError error = stream.GetError();
    if (!error.Failed())
        return CError(QRX_ERROR_FILE_READ_WRITE);
    return error;
}

namespace {
thread_local int32_t t_nBoxNesting = 0;
}

CBoxNestingGuard::CBoxNestingGuard() : m_bTooDeep(++t_nBoxNesting > kMaxDepth) {}

CBoxNestingGuard::~CBoxNestingGuard()
{
    --t_nBoxNesting;
}

namespace {

SDK::CBox* WalkList(const SBoxWalk& walk, const std::vector<SDK::CBox*>* pList, bool& bSkipping)
{
    if (pList == nullptr)
        return nullptr;
    for (SDK::CBox* pBox : *pList) {
        if (pBox == nullptr)
            continue;
        if (walk.pfnMatches(*pBox, walk.pContext) && !bSkipping)
            return pBox;
        if (pBox == walk.pAfter)
            bSkipping = false;
        if (pBox->m_bSuperBox && walk.pfnChildren != nullptr) {
            if (SDK::CBox* pFound = WalkBoxTree(walk, walk.pfnChildren(*pBox), bSkipping))
                return pFound;
        }
    }
    return nullptr;
}

}  // namespace

SDK::CBox* WalkBoxTree(const SBoxWalk& walk, SBoxChildLists lists, bool& bSkipping)
{
    if (walk.pfnMatches == nullptr)
        return nullptr;
    if (SDK::CBox* pFound = WalkList(walk, lists.pKnown, bSkipping))
        return pFound;
    return WalkList(walk, lists.pOthers, bSkipping);
}

}  // namespace QRX::detail
