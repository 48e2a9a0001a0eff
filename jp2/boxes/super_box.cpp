#include "jp2/boxes/super_box.h"

#include <algorithm>
#include <limits>
#include <new>

#include "jp2/boxes/child_box_makers.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"

namespace QRX::JP2 {

namespace {

using QRX::detail::StreamFailure;

// Configuration code 28: a child box that runs past the end of the stream is still handed on.
bool IsTolerantReading()
{
    return QRX::detail::GetGlobalInfo()->Config().GetResilientDecoding();
}

// offset + length, held at the largest position instead of wrapping.
int64_t EndOf(int64_t nOffset, uint64_t nLength)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (nOffset < 0 || nLength > static_cast<uint64_t>(kMax - nOffset))
        return kMax;
    return nOffset + static_cast<int64_t>(nLength);
}

QRX::detail::SBoxChildLists ChildrenOf(SDK::CBox& box)
{
    const auto* pSuper = dynamic_cast<const CSuperBox*>(&box);
    if (pSuper == nullptr)
        return {};
    return {&pSuper->GetKnownChildren(), &pSuper->GetOtherChildren()};
}

bool HasType(SDK::CBox& box, void* pContext)
{
    return box.m_nType == *static_cast<const uint32_t*>(pContext);
}

// The box's LBox as stored is 0: it runs to the end of the file.
bool IsOpenEnded(SDK::CBox& box, void* pContext)
{
    if (box.m_nBoxOffset == 0)
        return false;
    auto& stream = *static_cast<CIOStream*>(pContext);
    uint32_t nLBox = 0;
    return stream.Seek(box.m_nBoxOffset, 0) && stream.ReadMSB(nLBox) && nLBox == 0;
}

}  // namespace

CSuperBox::CSuperBox(uint32_t nType) : SDK::CBox(nType)
{
    m_bSuperBox = true;
}

CSuperBox::~CSuperBox()
{
    m_OtherChildren.clear();
    for (std::unique_ptr<SDK::CBox>& pBox : m_OwnedBoxes)
        pBox.reset();
}

void CSuperBox::SetBoxes(std::initializer_list<SDK::CBox*> boxes)
{
    for (SDK::CBox* pBox : boxes) {
        if (pBox != nullptr)
            m_KnownChildren.push_back(pBox);
    }
}

bool CSuperBox::CanHold(const SDK::CBox& knownChild, const SDK::CBox& header) const
{
    return knownChild.m_nType == header.m_nType && !knownChild.m_bPresent && !knownChild.m_bValid;
}

void CSuperBox::AddOtherChild(SDK::CBox* pBox)
{
    if (pBox != nullptr)
        m_OtherChildren.push_back(pBox);
}

void CSuperBox::RemoveOtherChild(const SDK::CBox* pBox)
{
    std::erase(m_OtherChildren, pBox);
}

SDK::CBox* CSuperBox::GetChild(size_t nIndex) const
{
    if (nIndex < m_KnownChildren.size())
        return m_KnownChildren[nIndex];
    nIndex -= m_KnownChildren.size();
    return nIndex < m_OtherChildren.size() ? m_OtherChildren[nIndex] : nullptr;
}

// Parse, the stream standing at the data offset. Each step moves the stream strictly forward:
//  - fewer bytes left than a box header (8) end the walk at the end of the data, without error;
//  - a child header is read into a fresh box (its ordering lists are empty, so boxes in another order
//    than the members' lists give still parse);
//  - a box shorter than its own header ends the walk: quietly under tolerant reading (configuration
//    code 28), with 87 under strict reading;
//  - under strict reading a child that runs past the end of the stream gives its header to the first
//    known child that can hold it, unparsed (so that child stays not present), and the walk ends with
//    87;
//  - otherwise the first known child that can hold the header takes it and parses its content; its
//    result is the step's, and the next header is read where its parse left the stream;
//  - a child no known child takes becomes a box of its own (child_box_makers.h) whose parse result is
//    not kept, so a damaged optional box does not stop the parse; the stream goes to the child's end.
// Without error the super box becomes present.
CError CSuperBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    QRX::detail::CBoxNestingGuard nesting;
    if (nesting.IsTooDeep())
        return CError(QRX_ERROR_FILE_INVALID);
    const int64_t nStart = stream.Tell();
    if (nStart < 0)
        return CError(QRX_ERROR_FILE_READ_WRITE);
    // The walk stays within the data and within the stream: a box that claims more than the stream
    // holds does not make it read headers past the end.
    int64_t nEnd = m_nDataLength > 0 ? EndOf(nStart, static_cast<uint64_t>(m_nDataLength)) : nStart;
    const int64_t nStreamEnd = stream.Size();
    if (nStreamEnd > 0)
        nEnd = std::min(nEnd, nStreamEnd);
    const bool bTolerant = IsTolerantReading();

    try {
        int64_t nPosition = nStart;
        while (nPosition < nEnd) {
            if (nEnd - nPosition < static_cast<int64_t>(SDK::CBox::kShortHeaderLength)) {
                // Too few bytes for a box header hold no box (a line end or padding after the last
                // box): they are passed over, whatever the reading mode.
                if (!stream.Seek(nEnd, 0))
                    return StreamFailure(stream);
                break;
            }
            SDK::CBox header;
            QRX_RETURN_IF_FAILED(header.Parse(pFile, stream), "QRX::JP2::CSuperBox::Parse", u"Reading a box header");
            if (header.HasShortLength()) {
                if (bTolerant)
                    break;
                return CError(QRX_ERROR_FILE_INVALID);
            }
            if (!header.m_bValid && !bTolerant) {
                for (SDK::CBox* pKnown : m_KnownChildren) {
                    if (CanHold(*pKnown, header)) {
                        pKnown->CopyHeader(header);
                        break;
                    }
                }
                return CError(QRX_ERROR_FILE_INVALID);
            }
            CError error = ParseChild(pFile, stream, header);
            if (error.Failed())
                return error;
            nPosition = stream.Tell();
            if (nPosition < 0)
                return CError(QRX_ERROR_FILE_READ_WRITE);
            if (nPosition <= header.m_nBoxOffset) {
                // A member's parse that went back would make the walk read the same header again.
                nPosition = EndOf(header.m_nBoxOffset, header.m_nBoxLength);
                if (!stream.Seek(nPosition, 0))
                    return StreamFailure(stream);
            }
        }
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    m_bPresent = true;
    return CError();
}

CError CSuperBox::ParseChild(SDK::CFileBase* pFile, CIOStream& stream, const SDK::CBox& header)
{
    for (SDK::CBox* pKnown : m_KnownChildren) {
        if (CanHold(*pKnown, header)) {
            pKnown->CopyHeader(header);
            return pKnown->Parse(pFile, stream);
        }
    }
    bool bMadeByTable = false;
    m_OwnedBoxes.push_back(QRX::detail::MakeJP2ChildBox(QRX::detail::JP2ChildBoxMakers(), header, stream, bMadeByTable));
    SDK::CBox& child = *m_OwnedBoxes.back();
    m_OtherChildren.push_back(&child);
    // The maker may have read from the data (a 'uuid' maker reads the identifier): the content parse
    // starts at the data offset again.
    if (bMadeByTable && stream.Seek(header.m_nDataOffset, 0))
        static_cast<void>(child.Parse(pFile, stream));
    // Past the child, but not past the stream's end; an end beyond any position fails the seek.
    int64_t nNext = EndOf(header.m_nBoxOffset, header.m_nBoxLength);
    if (nNext == std::numeric_limits<int64_t>::max())
        return CError(QRX_ERROR_FILE_READ_WRITE);
    const int64_t nStreamEnd = stream.Size();
    if (nStreamEnd > 0)
        nNext = std::min(nNext, nStreamEnd);
    if (!stream.Seek(nNext, 0))
        return StreamFailure(stream);
    return CError();
}

bool CSuperBox::WritesOtherChildren() const
{
    for (const SDK::CBox* pKnown : m_KnownChildren) {
        if (pKnown->m_bPresent && pKnown->m_nType == kCodestreamType)
            return true;
    }
    return false;
}

// The length counts exactly what UnParse writes: the other children only when a present 'jp2c' known
// child brings them into the write.
void CSuperBox::UpdateLength()
{
    uint64_t nDataBytes = 0;
    auto add = [&nDataBytes](SDK::CBox& child) {
        if (!child.m_bPresent)
            return;
        child.UpdateLength();
        if (!child.m_bPresent)
            return;
        const uint64_t nMax = std::numeric_limits<uint64_t>::max();
        nDataBytes = child.m_nBoxLength > nMax - nDataBytes ? nMax : nDataBytes + child.m_nBoxLength;
    };
    for (SDK::CBox* pKnown : m_KnownChildren)
        add(*pKnown);
    if (WritesOtherChildren()) {
        for (SDK::CBox* pOther : m_OtherChildren)
            add(*pOther);
    }
    m_nBoxLength = BoxLengthFor(nDataBytes);
}

CError CSuperBox::WriteChild(SDK::CFileBase* pFile, CIOStream& stream, SDK::CBox& child)
{
    child.UpdateLength();
    if (!child.m_bPresent)
        return CError();
    // A super box writes only its children; its header is its parent's to write.
    if (child.m_bSuperBox) {
        CError error = child.SDK::CBox::UnParse(pFile, stream);
        if (error.Failed())
            return error;
    }
    return child.UnParse(pFile, stream);
}

CError CSuperBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    return UnParseChildren(pFile, stream, false);
}

CError CSuperBox::UnParseWithCodestreamLast(SDK::CFileBase* pFile, CIOStream& stream)
{
    return UnParseChildren(pFile, stream, true);
}

CError CSuperBox::UnParseChildren(SDK::CFileBase* pFile, CIOStream& stream, bool bCodestreamLast)
{
    const int64_t nStart = stream.Tell();
    if (nStart < 0)
        return StreamFailure(stream);
    const auto codestream = std::find_if(m_KnownChildren.begin(), m_KnownChildren.end(), [](const SDK::CBox* pKnown) {
        return pKnown->m_bPresent && pKnown->m_nType == kCodestreamType;
    });
    std::vector<SDK::CBox*> order(m_KnownChildren.begin(), codestream);
    if (codestream != m_KnownChildren.end()) {
        if (bCodestreamLast)
            order.insert(order.end(), codestream + 1, m_KnownChildren.end());
        order.insert(order.end(), m_OtherChildren.begin(), m_OtherChildren.end());
        order.push_back(*codestream);
        if (!bCodestreamLast)
            order.insert(order.end(), codestream + 1, m_KnownChildren.end());
    }
    for (SDK::CBox* pChild : order) {
        if (!pChild->m_bPresent)
            continue;
        CError error = WriteChild(pFile, stream, *pChild);
        if (error.Failed())
            return error;
    }
    const int64_t nEnd = stream.Tell();
    if (nEnd < nStart)
        return StreamFailure(stream);
    m_nBoxLength = static_cast<uint64_t>(nEnd - nStart);
    return CError();
}

SDK::CBox* CSuperBox::FindBox(uint32_t nType, const SDK::CBox* pAfter)
{
    bool bSkipping = pAfter != nullptr;
    return FindBox(nType, pAfter, bSkipping);
}

SDK::CBox* CSuperBox::FindBox(uint32_t nType, const SDK::CBox* pAfter, bool& bSkipping)
{
    const QRX::detail::SBoxWalk walk{&ChildrenOf, &HasType, &nType, pAfter};
    return QRX::detail::WalkBoxTree(walk, {&m_KnownChildren, &m_OtherChildren}, bSkipping);
}

SDK::CBox* CSuperBox::FindOpenEndedBox(CIOStream& stream, const SDK::CBox* pAfter, bool& bSkipping)
{
    const QRX::detail::SBoxWalk walk{&ChildrenOf, &IsOpenEnded, &stream, pAfter};
    return QRX::detail::WalkBoxTree(walk, {&m_KnownChildren, &m_OtherChildren}, bSkipping);
}

}  // namespace QRX::JP2
