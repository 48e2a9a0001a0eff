#pragma once

// The super box of the version 3 VAV format: a box whose payload is a run of boxes. The file object
// is the outermost one (without a header of its own); 'vavh' and 'asoc' are nested ones.
//
// Parsing hands each child to the first registered member box that can hold it; other boxes are
// created here ('xml ', 'asoc', 'lbl ') or kept as header-only boxes so that they are written back.
// Writing puts the registered members in registration order and every other box just before 'vavc'.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "jp2/boxes/box.h"
#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::VAV {

// Four-character box types as big-endian words.
inline constexpr uint32_t kBoxTypeVavc = 0x76617663;  // 'vavc', the code-stream box

class CSuperBox : public SDK::CBox {
public:
    CSuperBox();
    // Deletes the boxes created while parsing, front to back; the registered members stay.
    ~CSuperBox() override;
    CSuperBox(const CSuperBox&) = delete;
    CSuperBox& operator=(const CSuperBox&) = delete;

    // 8 plus the lengths of the present members, then of the present other boxes (each updated first).
    void UpdateLength() override;
    // Walks the payload from the stream position up to the data length. Every child must end inside
    // this box and after its own header, else 48 "File is corrupted due to truncated box data"; the
    // first error of a child ends the walk. Without error the present flag is set.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Writes the present members in registration order, the present other boxes just before 'vavc',
    // and, when the box writes its own header, that header with the final length.
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    // Registers member boxes (not owned), appended in the given order.
    virtual void SetBoxes(std::initializer_list<SDK::CBox*> boxes);
    // The member takes a header of its type while it is neither present nor valid.
    virtual bool CanHold(const SDK::CBox& member, const SDK::CBox& header) const;

    // Depth-first search: members, then other boxes, descending into super boxes right after checking
    // them. With pAfter, matches are skipped until pAfter itself has been passed. Null when none.
    SDK::CBox* FindBox(uint32_t nType, const SDK::CBox* pAfter = nullptr);

    const std::vector<SDK::CBox*>& GetOtherBoxes() const { return m_OtherBoxes; }
    // Adds a box made outside (the label boxes a compressor hands over) after the other boxes already
    // held. It is not owned: whoever made it keeps it alive while this box may write it.
    CError AddOtherBox(SDK::CBox* pBox);
    const std::vector<SDK::CBox*>& GetKnownBoxes() const { return m_KnownBoxes; }
    bool WritesOwnHeader() const { return m_bWriteOwnHeader; }
    // The file object clears it: the file itself is not a box.
    void SetWriteOwnHeader(bool bWrite) { m_bWriteOwnHeader = bWrite; }

private:
    CError ParseChildren(SDK::CFileBase* pFile, CIOStream& stream);
    CError WriteChildren(SDK::CFileBase* pFile, CIOStream& stream);
    // The box for a header that no member took: 'xml ', 'asoc' and 'lbl ' get their classes, any other
    // type a header-only box that is written back as such.
    static std::unique_ptr<SDK::CBox> CreateBox(const SDK::CBox& header);
    static CError WriteChild(SDK::CFileBase* pFile, CIOStream& stream, SDK::CBox& box);

    std::vector<SDK::CBox*> m_OtherBoxes;                 // file order
    std::vector<std::unique_ptr<SDK::CBox>> m_OwnedBoxes;  // created while parsing
    std::vector<SDK::CBox*> m_KnownBoxes;                 // registration order
    bool m_bWriteOwnHeader = true;
};

}  // namespace QRX::VAV
