/*
 * Reads and writes a box whose payload is a sequence of child boxes. Parse walks the children from
 * the current stream position. It hands each header to the first registered member that CanHold
 * it; otherwise CreateBox makes a box, which m_OwnedBoxes keeps alive and m_OtherBoxes lists in
 * file order. UnParse writes the present members in registration order and puts the present other
 * boxes just before a 'vavc' member. When the box has a header of its own, UnParse writes that
 * header twice: once before the children and again with the measured length. FindBox searches the
 * same two lists through detail::WalkBoxTree.
 */
#include "vav/boxes/super_box.h"

#include <new>

#include "runtime/io_stream.h"
#include "vav/boxes/version3_boxes.h"

namespace QRX::VAV {

namespace {

constexpr const char* kParseLocation = "QRX::VAV::CSuperBox::Parse";

// Shared by the nesting limit and by children that do not fit, so both report the same corruption
// message.
CError TruncatedBoxError()
{
    return CError(QRX_ERROR_FILE_READ_WRITE, kParseLocation, CWideText(u"File is corrupted due to truncated box data"));
}

// Tells the tree walk which lists to descend into: a box that is not a CSuperBox yields empty
// lists, so the walk treats it as a leaf.
detail::SBoxChildLists ChildrenOf(SDK::CBox& box)
{
    const auto* pSuper = dynamic_cast<const CSuperBox*>(&box);
    if (pSuper == nullptr) {
        return {};
    }
    return {&pSuper->GetKnownBoxes(), &pSuper->GetOtherBoxes()};
}

// Match test for the tree walk; pContext is the address of the wanted type that FindBox passes in.
bool HasType(SDK::CBox& box, void* pContext)
{
    return box.m_nType == *static_cast<const uint32_t*>(pContext);
}

}  // namespace

CSuperBox::CSuperBox()
{
    m_bSuperBox = true;
}

CSuperBox::~CSuperBox()
{
    // The list of raw pointers is emptied before the owned boxes are released, so it never points
    // at destroyed boxes.
    m_OtherBoxes.clear();
    for (auto& pBox : m_OwnedBoxes) {
        pBox.reset();
    }
}

CError CSuperBox::AddOtherBox(SDK::CBox* pBox)
{
    if (pBox == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    try {
        m_OtherBoxes.push_back(pBox);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    return CError();
}

void CSuperBox::SetBoxes(std::initializer_list<SDK::CBox*> boxes)
{
    // Null entries are skipped; repeated calls keep appending, and a box passed twice is
    // registered twice.
    for (SDK::CBox* pBox : boxes) {
        if (pBox != nullptr) {
            m_KnownBoxes.push_back(pBox);
        }
    }
}

bool CSuperBox::CanHold(const SDK::CBox& member, const SDK::CBox& header) const
{
    // Once a member has taken a header it is present or valid, so a second box of the same type
    // falls through to CreateBox.
    return member.m_nType == header.m_nType && !member.m_bPresent && !member.m_bValid;
}

void CSuperBox::UpdateLength()
{
    // 8 is the box header. Example: present children of lengths 20 and 30 give 58; absent children
    // are neither updated nor counted.
    uint64_t nLength = 8;
    for (auto* list : {&m_KnownBoxes, &m_OtherBoxes}) {
        for (SDK::CBox* pBox : *list) {
            if (pBox->m_bPresent) {
                pBox->UpdateLength();
                nLength += pBox->m_nBoxLength;
            }
        }
    }
    m_nBoxLength = nLength;
}

std::unique_ptr<SDK::CBox> CSuperBox::CreateBox(const SDK::CBox& header)
{
    std::unique_ptr<SDK::CBox> pBox;
    switch (header.m_nType) {
    case kBoxTypeXml:
        pBox = std::make_unique<CVersion3Boxes::CXMLBox>();
        break;
    case kBoxTypeAssociation:
        pBox = std::make_unique<CVersion3Boxes::CAssociationBox>();
        break;
    case kBoxTypeLabel:
        pBox = std::make_unique<CVersion3Boxes::CLabelBox>();
        break;
    default:
        // Kept so that it is written back, as a bare header, before 'vavc'.
        pBox = std::make_unique<SDK::CBox>();
        break;
    }
    pBox->CopyHeader(header);
    // Header-only boxes are marked present so WriteChildren writes them back; the three parsed
    // types start absent.
    pBox->m_bPresent = header.m_nType != kBoxTypeXml && header.m_nType != kBoxTypeAssociation && header.m_nType != kBoxTypeLabel;
    return pBox;
}

CError CSuperBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Allocation failures from the vectors and from make_unique come back as an out-of-memory
    // error instead of escaping.
    try {
        return ParseChildren(pFile, stream);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
}

CError CSuperBox::ParseChildren(SDK::CFileBase* pFile, CIOStream& stream)
{
    // The guard counts nested ParseChildren calls for its lifetime; nesting that is too deep is
    // reported as truncated data.
    detail::CBoxNestingGuard nesting;
    if (nesting.IsTooDeep()) {
        return TruncatedBoxError();
    }
    const int64_t nStart = stream.Tell();
    if (nStart < 0) {
        return CError(QRX_ERROR_FILE_READ_WRITE, kParseLocation, CWideText(u"File is corrupted due to a parsing error"));
    }
    // A zero or negative data length gives an empty walk. Example: start 100 and data length 40
    // walk children up to offset 140.
    const int64_t nEnd = nStart + (m_nDataLength > 0 ? m_nDataLength : 0);
    int64_t nPosition = nStart;
    while (nPosition < nEnd) {
        SDK::CBox header;
        CError error = header.Parse(pFile, stream);
        if (error.Failed()) {
            return error;
        }
        // A child must lie inside this box and be at least as long as its own header, so the walk
        // always moves forward.
        const bool bFits = header.m_bValid && !header.HasShortLength() && header.m_nBoxOffset == nPosition &&
                           header.m_nBoxLength <= uint64_t(nEnd - nPosition);
        SDK::CBox* pMember = nullptr;
        if (bFits) {
            for (SDK::CBox* pKnown : m_KnownBoxes) {
                if (CanHold(*pKnown, header)) {
                    pMember = pKnown;
                    break;
                }
            }
        }
        if (pMember != nullptr) {
            pMember->CopyHeader(header);
            error = pMember->Parse(pFile, stream);
        } else {
            // The created box is recorded before the fit check, so it is freed with this box even
            // when parsing stops here.
            std::unique_ptr<SDK::CBox> pCreated = CreateBox(header);
            SDK::CBox* pBox = pCreated.get();
            m_OwnedBoxes.push_back(std::move(pCreated));
            m_OtherBoxes.push_back(pBox);
            if (!bFits) {
                return TruncatedBoxError();
            }
            // Only the three typed boxes read their payload; for a header-only box the seek below
            // skips the payload.
            if (pBox->m_nType == kBoxTypeXml || pBox->m_nType == kBoxTypeAssociation || pBox->m_nType == kBoxTypeLabel) {
                error = pBox->Parse(pFile, stream);
            }
        }
        if (!bFits) {
            return TruncatedBoxError();
        }
        if (error.Failed()) {
            return error;
        }
        // The next child starts where this one ends, whatever the child's own Parse consumed; the
        // seek corrects the stream when the two differ.
        nPosition = header.m_nBoxOffset + int64_t(header.m_nBoxLength);
        if (stream.Tell() != nPosition && !stream.Seek(nPosition, 0)) {
            return stream.GetError();
        }
    }
    m_bPresent = true;
    return CError();
}

CError CSuperBox::WriteChild(SDK::CFileBase* pFile, CIOStream& stream, SDK::CBox& box)
{
    // Lengths are refreshed just before writing so that each child's header matches what it
    // writes.
    box.UpdateLength();
    return box.UnParse(pFile, stream);
}

CError CSuperBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    try {
        return WriteChildren(pFile, stream);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
}

CError CSuperBox::WriteChildren(SDK::CFileBase* pFile, CIOStream& stream)
{
    const int64_t nStart = stream.Tell();
    // Writing the header first reserves its bytes with the current length; it is rewritten below
    // once the real length is known.
    if (m_bWriteOwnHeader) {
        CError error = SDK::CBox::UnParse(pFile, stream);
        if (error.Failed()) {
            return error;
        }
    }
    for (SDK::CBox* pKnown : m_KnownBoxes) {
        if (!pKnown->m_bPresent) {
            continue;
        }
        // Other boxes go out just before the 'vavc' member, so when no present member has that
        // type they are not written.
        if (pKnown->m_nType == kBoxTypeVavc) {
            for (SDK::CBox* pOther : m_OtherBoxes) {
                if (pOther->m_bPresent) {
                    CError error = WriteChild(pFile, stream, *pOther);
                    if (error.Failed()) {
                        return error;
                    }
                }
            }
        }
        CError error = WriteChild(pFile, stream, *pKnown);
        if (error.Failed()) {
            return error;
        }
    }
    if (!m_bWriteOwnHeader) {
        return CError();
    }
    // Example: a header written at 200 and children ending at 260 give a box length of 60.
    const int64_t nEnd = stream.Tell();
    if (nEnd < 0 || nStart < 0) {
        return stream.GetError();
    }
    m_nBoxLength = uint64_t(nEnd - nStart);
    if (stream.Seek(nStart, 0)) {
        CError error = SDK::CBox::UnParse(pFile, stream);
        if (error.Failed()) {
            return error;
        }
        // Returns to the end so later writes follow the box; a failure of these seeks is reported
        // through the stream error.
        stream.Seek(nEnd, 0);
    }
    return stream.GetError();
}

SDK::CBox* CSuperBox::FindBox(uint32_t nType, const SDK::CBox* pAfter)
{
    // With pAfter set, the walk starts in skipping mode and reports matches only after pAfter has
    // been passed.
    bool bSkipping = pAfter != nullptr;
    const detail::SBoxWalk walk{&ChildrenOf, &HasType, &nType, pAfter};
    return detail::WalkBoxTree(walk, {&m_KnownBoxes, &m_OtherBoxes}, bSkipping);
}

}  // namespace QRX::VAV
