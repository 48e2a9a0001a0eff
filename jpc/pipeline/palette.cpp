/*
 * Maps palette indices to palette values for one channel. LinkPalette decodes the column named by
 * the channel's component mapping entry into a table in the key's context. The table's entry type
 * is the smallest of 8, 16, 32 or 64 bits that holds the column depth, signed or unsigned as the
 * column is. Read then reads input 0 and replaces each destination cell, row by row, with its
 * table entry. A table that could not be built is reported by Read, not by LinkPalette.
 */
#include "jpc/pipeline/palette.h"

#include <algorithm>
#include <limits>

#include "jpc/codestream/jp2_memory.h"
#include "jpc/pipeline/jp2_header.h"
#include "jpc/pipeline/node_buffers.h"
#include "runtime/memory.h"
#include "runtime/x86_convert.h"

namespace QRX::JPC {

namespace detail {

// Example: byte 1C, depth 5, signed. 0x1C & 31 is 28, and bit 4 is set, so the value becomes 28 -
// 32 = -4. A depth of 0 or 64 keeps the raw bytes, and bytes beyond eight push the earliest ones
// out.
int64_t PaletteValue(const uint8_t* pBytes, uint32_t nByteCount, uint8_t nDepth, bool bSigned) noexcept
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < nByteCount; ++i)
        value = (value << 8) | pBytes[i];
    if (nDepth >= 1 && nDepth < 64) {
        const uint64_t mask = (uint64_t{1} << nDepth) - 1;
        value &= mask;
        if (bSigned && ((value >> (nDepth - 1)) & 1))
            value |= ~mask;
    }
    return static_cast<int64_t>(value);
}

}  // namespace detail

namespace {

// The code matches the TableType enum: depth 12 signed gives 1 + 4 = 5, which is kInt16.
int32_t TableTypeOfDepth(uint8_t nDepth, bool bSigned)
{
    const int32_t nWidthCode = nDepth <= 8 ? 0 : nDepth <= 16 ? 1 : nDepth <= 32 ? 2 : 3;
    return nWidthCode + (bSigned ? 4 : 0);
}

uint32_t EntrySize(int32_t nTableType)
{
    // Example: type 5 gives 1 << 1 = 2 bytes.
    return 1u << (nTableType % 4);
}

template <class E>
void StoreEntries(void* pTable, const std::vector<int64_t>& values)
{
    E* pEntries = static_cast<E*>(pTable);
    // The values are already masked or sign-extended to the column depth, which the chosen type
    // holds, so the narrowing keeps them.
    for (size_t i = 0; i < values.size(); ++i)
        pEntries[i] = static_cast<E>(values[i]);
}

// The entry a floating-point cell picks. An irreversible decode leaves an index near, not at, the
// integer the coder saw (127.6 for 128), so the cell is rounded to the nearest index, ties to even
// as the cell conversion rounds a grey cell: a stream drawn through its palette shows the entries of
// the indices that it shows as grey. NaN picks the first entry.
int64_t FloatIndex(float value, int64_t last, double dLast)
{
    const double index = value;
    // Zero, negative values and NaN all fail this test.
    if (!(index > 0.0))
        return 0;
    // Indices at or past the end are clamped before any conversion to integer. Below that, ties
    // round to even: 2.5 becomes 2 and 3.5 becomes 4.
    if (index >= dLast)
        return last;
    return QRX::detail::TruncateToInt64(QRX::detail::NearestEven(index));
}

// Looks every cell up, the index clamped to the table (which is never empty).
template <class E, class T>
void MapRow(T* pCells, size_t nCells, const E* pTable, uint32_t nEntryCount)
{
    const int64_t last = int64_t{nEntryCount} - 1;
    const double dLast = QRX::detail::Int64ToDouble(last);
    for (size_t i = 0; i < nCells; ++i) {
        int64_t index;
        if constexpr (std::is_floating_point_v<T>)
            index = FloatIndex(pCells[i], last, dLast);
        else
            index = pCells[i];
        const E entry = pTable[std::clamp<int64_t>(index, 0, last)];
        if constexpr (std::is_floating_point_v<T>)
            pCells[i] = std::is_signed_v<E> ? QRX::detail::Int64ToSingle(static_cast<int64_t>(entry))
                                            : QRX::detail::UInt64ToSingle(static_cast<uint64_t>(entry));
        else
            pCells[i] = static_cast<T>(entry);
    }
}

template <class E>
void MapBuffer(SDK::CBuffer2D& buffer, const CPaletteNode::Context& context)
{
    const E* pTable = static_cast<const E*>(context.m_pTable);
    const size_t width = detail::RowWidth(buffer);
    for (int64_t y = buffer.m_nY0; y < buffer.m_nY1; ++y) {
        switch (buffer.GetCellType()) {
        case SDK::CELL_INT16: MapRow(detail::RowCells<int16_t>(buffer, y), width, pTable, context.m_nEntryCount); break;
        case SDK::CELL_INT32: MapRow(detail::RowCells<int32_t>(buffer, y), width, pTable, context.m_nEntryCount); break;
        case SDK::CELL_INT64: MapRow(detail::RowCells<int64_t>(buffer, y), width, pTable, context.m_nEntryCount); break;
        case SDK::CELL_IEEE4: MapRow(detail::RowCells<float>(buffer, y), width, pTable, context.m_nEntryCount); break;
        // Other cell types are left as read.
        default: return;
        }
    }
}

}  // namespace

CPaletteNode::Context::~Context()
{
    // The table belongs to the context and is released with it.
    if (m_pTable)
        QRXMemFree(m_pTable);
}

CPaletteNode::CPaletteNode()
{
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CPaletteNode::~CPaletteNode()
{
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

std::unique_ptr<SDK::CNode2D::Context> CPaletteNode::NewContext()
{
    return std::make_unique<Context>();
}

bool CPaletteNode::LinkPalette(uint64_t nKey, std::initializer_list<SDK::CNode2D*> inputs, const IJP2Header* pHeader,
                               uint32_t nChannel)
{
    // A failed link is the only false result. Every later problem returns true with no table, and
    // Read reports it.
    if (!Link(nKey, inputs))
        return false;
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    IJP2Header::SComponentMapping mapping;
    // Without a header, or without a mapping entry for the channel, no table is built.
    if (!pContext || !pHeader || !pHeader->GetComponentMapping(nChannel, mapping))
        return true;
    const uint32_t column = mapping.m_nPaletteColumn;
    const uint8_t depth = pHeader->GetPaletteColumnDepth(column);
    const bool bSigned = pHeader->IsPaletteColumnSigned(column);
    const uint32_t entryCount = pHeader->GetPaletteEntryCount();
    if (depth == 0 || depth > 64 || entryCount == 0)
        return true;
    std::vector<int64_t> values;
    // reserve may throw; the error is stored in the node so that Read keeps it.
    try {
        values.reserve(entryCount);
    } catch (const std::bad_alloc&) {
        Set(QRX_ERROR_OUT_OF_MEMORY, "CPaletteNode::LinkPalette");
        return true;
    }
    for (uint32_t entry = 0; entry < entryCount; ++entry) {
        uint32_t byteCount = 0;
        const uint8_t* pBytes = pHeader->GetPaletteEntryBytes(entry, column, byteCount);
        // An entry without bytes reads as 0.
        values.push_back(pBytes ? detail::PaletteValue(pBytes, byteCount, depth, bSigned) : 0);
    }
    const int32_t tableType = TableTypeOfDepth(depth, bSigned);
    // The size is formed in 64 bits. For example, 2^32 - 1 entries of 8 bytes exceed UINT32_MAX
    // and leave no table rather than a short one.
    const uint64_t tableBytes = uint64_t{entryCount} * EntrySize(tableType);
    void* pTable = tableBytes <= UINT32_MAX ? QRXMemAlloc(static_cast<uint32_t>(tableBytes), false) : nullptr;
    if (!pTable) {
        Set(QRX_ERROR_OUT_OF_MEMORY, "CPaletteNode::LinkPalette");
        return true;
    }
    switch (tableType % 4) {
    case 0: StoreEntries<uint8_t>(pTable, values); break;
    case 1: StoreEntries<uint16_t>(pTable, values); break;
    case 2: StoreEntries<uint32_t>(pTable, values); break;
    default: StoreEntries<uint64_t>(pTable, values); break;
    }
    // Linking the same key again frees the earlier table and replaces it.
    if (pContext->m_pTable)
        QRXMemFree(pContext->m_pTable);
    pContext->m_pTable = pTable;
    pContext->m_nTableType = tableType;
    pContext->m_nEntryCount = entryCount;
    return true;
}

bool CPaletteNode::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination)
        return false;
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (!pContext)
        return false;
    if (!pContext->m_pTable) {
        // A failed table allocation already left 46 in the node; anything else is a column without a
        // usable depth.
        if (GetCode() != QRX_ERROR_OUT_OF_MEMORY)
            Set(QRX_ERROR_FILE_INVALID, "CPaletteNode::Read", "The palette column has no usable bit depth");
        return false;
    }
    // The input read fills the destination with indices before the mapping.
    if (!SDK::CNode2D::Read(nKey, pDestination, nComponent))
        return false;
    // m_nTableType came from TableTypeOfDepth, so its values follow the enum; kInt64 falls to the
    // default.
    switch (pContext->m_nTableType) {
    case kUInt8: MapBuffer<uint8_t>(*pDestination, *pContext); break;
    case kUInt16: MapBuffer<uint16_t>(*pDestination, *pContext); break;
    case kUInt32: MapBuffer<uint32_t>(*pDestination, *pContext); break;
    case kUInt64: MapBuffer<uint64_t>(*pDestination, *pContext); break;
    case kInt8: MapBuffer<int8_t>(*pDestination, *pContext); break;
    case kInt16: MapBuffer<int16_t>(*pDestination, *pContext); break;
    case kInt32: MapBuffer<int32_t>(*pDestination, *pContext); break;
    default: MapBuffer<int64_t>(*pDestination, *pContext); break;
    }
    return true;
}

}  // namespace QRX::JPC
