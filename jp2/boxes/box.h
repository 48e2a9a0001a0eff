#pragma once

// The box header shared by every box of the JP2 format and of the VAV version 3 format, and the pieces
// that both super-box classes (QRX::JP2::CSuperBox, QRX::VAV::CSuperBox) share: the header read and
// write, the nesting guard of their parses and the depth-first FindBox walk.
//
// Stored header (most significant byte first): LBox u32, TBox u32, and XLBox u64 when LBox is 1.
// LBox 0 means that the box runs to the end of the stream. The data follows the header.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::SDK {

class CFileBase;

// The four characters of a box type as the 32-bit word stored in TBox (first character highest).
constexpr uint32_t MakeBoxType(const char (&text)[5])
{
    return (uint32_t{static_cast<uint8_t>(text[0])} << 24) | (uint32_t{static_cast<uint8_t>(text[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(text[2])} << 8) | uint32_t{static_cast<uint8_t>(text[3])};
}

// A box: its header, its two flags and its ordering lists. Derived boxes read and write their content
// in Parse/UnParse overrides and size it in UpdateLength.
//
// The header fields are public: the super boxes copy headers into member boxes, owners flag the boxes
// they want written, and metadata readers locate box data through them. A box tree is used by one
// thread at a time.
class CBox {
public:
    // Header length of a box with LBox (8) and with XLBox (16).
    static constexpr uint32_t kShortHeaderLength = 8;
    static constexpr uint32_t kLongHeaderLength = 16;

    CBox() = default;
    explicit CBox(uint32_t nType) : m_nType(nType) {}
    // Copies box offset, box length, type, data offset and the valid and present flags; the copy's data
    // length is 0, its super-box flag clear and its ordering lists empty.
    CBox(const CBox& other);
    // Assignment would have to choose which of its own lists and flags to keep; CopyHeader says which.
    CBox& operator=(const CBox&) = delete;
    // The ordering lists refer to boxes owned elsewhere and are never freed here.
    virtual ~CBox();

    // Appends each box to the boxes that must already be valid (preceding) or must not yet be valid
    // (following) when this box's header is read. Null entries are skipped.
    virtual void AddPrecedingBoxes(std::initializer_list<CBox*> boxes);
    virtual void AddFollowingBoxes(std::initializer_list<CBox*> boxes);
    // Sets the box length from the current content; the base is a bare header (8).
    virtual void UpdateLength();
    // The base reads a box header at the stream's position. It fails with 87, reading nothing, when a
    // preceding box is not valid or a following box is; with the stream's error when the header cannot
    // be read. A box that runs past the end of the stream (unless it stands at offset 0), is shorter
    // than its own header or longer than 2^63 - 1 bytes is read successfully but left not valid, its
    // data offset still set.
    // A derived box reads its content instead, with the header already filled in by its super box and
    // the stream standing at the data offset.
    [[nodiscard]] virtual CError Parse(CFileBase* pFile, CIOStream& stream);
    // The base writes the header at the stream's position: LBox = 1 and XLBox when the box length
    // exceeds 0xFFFFFFFF, else LBox = box length. A derived box writes its header through the base,
    // then its content.
    [[nodiscard]] virtual CError UnParse(CFileBase* pFile, CIOStream& stream);

    // Copies the header fields a super box hands to a member box: box offset, box length, type, data
    // offset, data length, header length and the valid and present flags. Lists and the super-box and
    // append flags stay this box's own.
    void CopyHeader(const CBox& from);

    // 8 or 16 once a header was read (16 when XLBox was present), 0 before.
    uint32_t GetHeaderLength() const { return m_nHeaderLength; }
    // A header was read whose box length is below its own header length (LBox 2 to 7, XLBox below 16).
    // Such a box is never valid: a walk that stepped over it would not move forward.
    bool HasShortLength() const { return m_nHeaderLength != 0 && m_nBoxLength < m_nHeaderLength; }
    // The box length for a box holding nDataBytes of content: 8 + data, or 16 + data when that exceeds
    // 0xFFFFFFFF (the header then needs XLBox). Saturates instead of wrapping.
    static uint64_t BoxLengthFor(uint64_t nDataBytes);

    const std::vector<CBox*>& GetPrecedingBoxes() const { return m_PrecedingBoxes; }
    const std::vector<CBox*>& GetFollowingBoxes() const { return m_FollowingBoxes; }

    int64_t m_nBoxOffset = 0;    // stream position of the first header byte
    uint64_t m_nBoxLength = 0;   // the whole box, header included
    uint32_t m_nType = 0;        // TBox
    int64_t m_nDataOffset = 0;   // stream position of the first data byte
    int64_t m_nDataLength = 0;   // box length minus the header
    bool m_bValid = false;       // the header was read and the box lies within the stream
    bool m_bPresent = false;     // content parsed, or to be written: writers skip boxes without it
    bool m_bSuperBox = false;    // the box holds child boxes that FindBox walks (the container flag)
    bool m_bAppend = false;      // the box is to be appended at the end of the file when written

private:
    std::vector<CBox*> m_PrecedingBoxes;
    std::vector<CBox*> m_FollowingBoxes;
    uint32_t m_nHeaderLength = 0;
};

}  // namespace QRX::SDK

namespace QRX::detail {

// The error of a failed stream operation; 48 when the stream failed without recording why.
CError StreamFailure(CIOStream& stream);

// Box trees nest as deep as a file says; every super-box parse holds one of these so that a file of
// nested boxes cannot exhaust the stack. Per thread.
class CBoxNestingGuard {
public:
    static constexpr int32_t kMaxDepth = 64;

    CBoxNestingGuard();
    ~CBoxNestingGuard();
    CBoxNestingGuard(const CBoxNestingGuard&) = delete;
    CBoxNestingGuard& operator=(const CBoxNestingGuard&) = delete;

    // This parse lies deeper than kMaxDepth super boxes: it must fail without reading.
    bool IsTooDeep() const { return m_bTooDeep; }

private:
    bool m_bTooDeep;
};

// The children of one container box of a tree, known children first.
struct SBoxChildLists {
    const std::vector<SDK::CBox*>* pKnown = nullptr;
    const std::vector<SDK::CBox*>* pOthers = nullptr;
};

// The depth-first walk with which both super boxes search their trees. Each box of `lists` is checked
// in order (known children, then the others): a match is returned unless `bSkipping` is still set;
// meeting `pAfter` clears `bSkipping`; a box whose super-box flag is set is then searched into, with
// the children that `pfnChildren` gives for it (each super-box class answers for its own tree; empty
// lists for a box it does not know). Null when the walk ends without a match.
struct SBoxWalk {
    SBoxChildLists (*pfnChildren)(SDK::CBox& box) = nullptr;
    bool (*pfnMatches)(SDK::CBox& box, void* pContext) = nullptr;
    void* pContext = nullptr;
    const SDK::CBox* pAfter = nullptr;
};
SDK::CBox* WalkBoxTree(const SBoxWalk& walk, SBoxChildLists lists, bool& bSkipping);

}  // namespace QRX::detail
