#pragma once

// What the Huffman writers and readers of VAV blocks share: the rules of the five stream forms, a
// scratch buffer from the toolkit allocator, and the log of a failure.

#include <cstdint>

#include "runtime/error.h"
#include "runtime/memory.h"

namespace QRX::VAV::detail {

// Level of the flat functions' failure texts ("pack_huffman16 %ls", "unpack_huffman %ls", ...).
inline constexpr uint32_t kLogLevelFlat = 30000;

enum class EForm : uint8_t {
    kRunWords16,       // pack_huffman / unpack_huffman
    kPlain16,          // pack_huffman16to8 / unpack_huffman8to16
    kBytes,            // pack_huffman8to8 / unpack_huffman8to8
    kRunWords32Words,  // pack_huffman16 / unpack_huffman16
    kRunWords32Bytes,  // pack_huffman32to8 / unpack_huffman8to32
};

// The one stream written in 16-bit units (least significant byte first).
constexpr bool HasWordUnits(EForm eForm)
{
    return eForm == EForm::kRunWords32Words;
}

// Bytes of the node count field.
constexpr uint32_t CountFieldBytes(EForm eForm)
{
    return eForm == EForm::kRunWords32Words || eForm == EForm::kRunWords32Bytes ? 4 : 2;
}

// Bytes of the unit of the description and of the code bits' padding.
constexpr uint32_t UnitBytes(EForm eForm)
{
    return HasWordUnits(eForm) ? 2 : 1;
}

// An array from the toolkit allocator, freed at the end of its scope.
template <typename T>
class CScratch {
public:
    CScratch() = default;
    ~CScratch() { QRXMemFree(m_pItems); }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;

    // False when the size does not fit the allocator or the memory cannot be had.
    bool Allocate(uint64_t nCount, bool bZeroed)
    {
        QRXMemFree(m_pItems);
        m_pItems = nullptr;
        const uint64_t nBytes = nCount * sizeof(T);
        if (nCount == 0 || nBytes / sizeof(T) != nCount || nBytes > 0xFFFFFFFFu) {
            return false;
        }
        m_pItems = static_cast<T*>(QRXMemAlloc(static_cast<uint32_t>(nBytes), bZeroed));
        return m_pItems != nullptr;
    }
    T* Get() const { return m_pItems; }
    T& operator[](uint64_t i) const { return m_pItems[i]; }

private:
    T* m_pItems = nullptr;
};

// Logs pFormat ("<name> %ls") with the full text of the error in the codec category. A log that
// cannot be built is dropped.
void LogError(uint32_t nLevel, const char16_t* pFormat, const CError& error) noexcept;

}  // namespace QRX::VAV::detail
