#pragma once

// The JP2 super box: a box whose data is a run of child boxes. It hands each child to a member box
// of its owner that waits for it (the known children), creates a box object for any other child, and
// writes its children back in a fixed order. The JP2 file object is the top-level one.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "jp2/boxes/box.h"

namespace QRX::JP2 {

class CSuperBox : public SDK::CBox {
public:
    static constexpr uint32_t kCodestreamType = SDK::MakeBoxType("jp2c");

    explicit CSuperBox(uint32_t nType = 0);
    // Empties the other children, then deletes the boxes created while parsing.
    ~CSuperBox() override;
    CSuperBox(const CSuperBox&) = delete;
    CSuperBox& operator=(const CSuperBox&) = delete;

    // 8, plus the length of every present known child; when a present 'jp2c' known child makes the
    // write include the other children, their lengths too (16 instead of 8 above 0xFFFFFFFF).
    void UpdateLength() override;
    // Parses the data as child boxes, the stream standing at the data offset (details in the .cpp).
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Writes the present known children in order, the present other children just before a present
    // 'jp2c' known child; the own header is written by the parent. Afterwards the box length is the
    // number of bytes written.
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // The same, for a 'jp2c' known child that is written open-ended (LBox 0): everything after its
    // header belongs to the code stream, so the present known children that follow it in the order
    // are written in front of it, ahead of the other children.
    [[nodiscard]] CError UnParseWithCodestreamLast(SDK::CFileBase* pFile, CIOStream& stream);
    // Appends member boxes of the owner, filled while parsing and written in this order. Null entries
    // are skipped.
    virtual void SetBoxes(std::initializer_list<SDK::CBox*> boxes);
    // The known child takes the header: same type, and neither present nor valid yet.
    virtual bool CanHold(const SDK::CBox& knownChild, const SDK::CBox& header) const;

    // Depth-first search for the next box of a type: known children, then the other children, each
    // container searched into right after it is checked. With `pAfter`, matches are skipped until
    // `pAfter` itself is met. Null when none.
    SDK::CBox* FindBox(uint32_t nType, const SDK::CBox* pAfter = nullptr);
    // As above, with the caller's skipping flag, so that a search can go on across calls.
    SDK::CBox* FindBox(uint32_t nType, const SDK::CBox* pAfter, bool& bSkipping);
    // The same walk for the box whose LBox, read back from the stream at its box offset, is 0 (boxes at
    // offset 0 never match). Leaves the stream where the last read ended.
    SDK::CBox* FindOpenEndedBox(CIOStream& stream, const SDK::CBox* pAfter, bool& bSkipping);

    // Known children, then other children.
    size_t GetChildCount() const { return m_KnownChildren.size() + m_OtherChildren.size(); }
    // Null for an index out of range.
    SDK::CBox* GetChild(size_t nIndex) const;

    // Adds a box (not owned) to be written before the 'jp2c' known child.
    void AddOtherChild(SDK::CBox* pBox);
    // Takes every occurrence of a box added that way out of the list again (the box is not deleted).
    void RemoveOtherChild(const SDK::CBox* pBox);
    const std::vector<SDK::CBox*>& GetKnownChildren() const { return m_KnownChildren; }
    const std::vector<SDK::CBox*>& GetOtherChildren() const { return m_OtherChildren; }

private:
    // Hands one child header to a known child, or creates a box for it.
    [[nodiscard]] CError ParseChild(SDK::CFileBase* pFile, CIOStream& stream, const SDK::CBox& header);
    [[nodiscard]] CError WriteChild(SDK::CFileBase* pFile, CIOStream& stream, SDK::CBox& child);
    [[nodiscard]] CError UnParseChildren(SDK::CFileBase* pFile, CIOStream& stream, bool bCodestreamLast);
    bool WritesOtherChildren() const;

    std::vector<SDK::CBox*> m_OtherChildren;               // file order, then appended ones
    std::vector<std::unique_ptr<SDK::CBox>> m_OwnedBoxes;  // created while parsing
    std::vector<SDK::CBox*> m_KnownChildren;               // owner's members, SetBoxes order
};

}  // namespace QRX::JP2
