#pragma once

// Maps the samples of a palette-indexed component through one column of the JP2 palette.

#include <cstdint>
#include <memory>

#include "buffers/node_2d.h"

namespace QRX::JPC {

class IJP2Header;

class CPaletteNode : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 216;

    // Entry types by code: unsigned 8, 16, 32, 64 bits, then signed 8, 16, 32, 64 bits.
    enum TableType : int32_t { kUInt8, kUInt16, kUInt32, kUInt64, kInt8, kInt16, kInt32, kInt64 };

    class Context : public SDK::CNode2D::Context {
    public:
        Context() = default;
        ~Context() override;
        int32_t m_nTableType = 0;
        void* m_pTable = nullptr;  // the column's entries in the table type (QRXMemAlloc), null until loaded
        uint32_t m_nEntryCount = 0;
    };

    CPaletteNode();
    ~CPaletteNode() override;
    CPaletteNode(const CPaletteNode&) = delete;
    CPaletteNode& operator=(const CPaletteNode&) = delete;

    // Links the inputs and, when that succeeded, loads the palette column that the channel's component
    // mapping entry names. The link's result; a column that cannot be loaded leaves no table.
    bool LinkPalette(uint64_t nKey, std::initializer_list<SDK::CNode2D*> inputs, const IJP2Header* pHeader,
                     uint32_t nChannel);
    // Reads input 0 into the destination and replaces every cell by the entry it indexes, the index
    // clamped to the table. False when the input fails, with 87 when the context has no table.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;
};

namespace detail {

// A palette value from its stored big-endian bytes: the low bits of the number, sign-extended from
// the column depth in a signed column.
int64_t PaletteValue(const uint8_t* pBytes, uint32_t nByteCount, uint8_t nDepth, bool bSigned) noexcept;

}  // namespace detail

}  // namespace QRX::JPC
