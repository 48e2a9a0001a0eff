/*
 * A test double for the colour stage. CFormulaNode fills any buffer it is asked to read from a
 * function of absolute (x, y), converts each value to the buffer's cell type, counts every Read
 * call and can be switched to fail. WriteLine keeps a copy of each written line as doubles, in
 * call order, so a test can inspect them later. CFakeJP2Header answers every IJP2Header query from
 * public vectors the test fills in, returning 0, false or null for out-of-range indices. It builds
 * one ICC conversion on first request and caches it.
 */
#pragma once

// Test stand-ins for the colour-stage nodes: a source node whose cells follow a formula and that
// counts its reads and records written lines, and a JP2 header with settable boxes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/pipeline/colour.h"
#include "jpc/pipeline/jp2_header.h"

namespace QRX::test {

class CFormulaNode : public SDK::CNode2D {
public:
    using Formula = std::function<double(int32_t nX, int32_t nY)>;

    explicit CFormulaNode(Formula formula) : m_Formula(std::move(formula)) {}

    void Fail(bool bFail) { m_bFail = bFail; }
    int Reads() const { return m_nReads; }
    const std::vector<std::vector<double>>& WrittenLines() const { return m_WrittenLines; }

    // The key and level are ignored. Every call is counted, failing ones too. Cells are filled
    // over the buffer's own x and y bounds, so the formula sees absolute positions. Example: a
    // buffer from (0, 9) to (32, 10) is one row at y 9.
    bool Read(uint64_t, SDK::CBuffer2D* pDestination, uint16_t) override
    {
        ++m_nReads;
        if (m_bFail) {
            Set(QRX_ERROR_FILE_READ_WRITE, "CFormulaNode::Read", "formula node failure");
            return false;
        }
        for (int32_t y = pDestination->m_nY0; y < pDestination->m_nY1; ++y) {
            for (int32_t x = pDestination->m_nX0; x < pDestination->m_nX1; ++x)
                Store(pDestination, x, y, m_Formula(x, y));
        }
        return true;
    }

    // Only the row at m_nY0 is recorded, as doubles, in the order of the calls.
    bool WriteLine(uint64_t, SDK::CBuffer2D* pLine, uint16_t) override
    {
        std::vector<double> line;
        for (int32_t x = pLine->m_nX0; x < pLine->m_nX1; ++x)
            line.push_back(Load(*pLine, x, pLine->m_nY0));
        m_WrittenLines.push_back(line);
        return true;
    }

    // Converts with static_cast, so fractions are cut toward zero: 2.7 stored as INT32 is 2 and
    // -2.7 is -2. Cell types not listed leave the cell unchanged.
    static void Store(SDK::CBuffer2D* pBuffer, int32_t x, int32_t y, double value)
    {
        void* p = pBuffer->CellAt(x, y);
        switch (pBuffer->GetCellType()) {
        case SDK::CELL_INT16: *static_cast<int16_t*>(p) = static_cast<int16_t>(value); break;
        case SDK::CELL_INT32: *static_cast<int32_t*>(p) = static_cast<int32_t>(value); break;
        case SDK::CELL_INT64: *static_cast<int64_t*>(p) = static_cast<int64_t>(value); break;
        case SDK::CELL_IEEE4: *static_cast<float*>(p) = static_cast<float>(value); break;
        case SDK::CELL_UINT8: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(value); break;
        default: break;
        }
    }

    // Cell types not listed read as 0.
    static double Load(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
    {
        const void* p = buffer.CellAt(x, y);
        switch (buffer.GetCellType()) {
        case SDK::CELL_INT16: return *static_cast<const int16_t*>(p);
        case SDK::CELL_INT32: return *static_cast<const int32_t*>(p);
        case SDK::CELL_INT64: return static_cast<double>(*static_cast<const int64_t*>(p));
        case SDK::CELL_IEEE4: return *static_cast<const float*>(p);
        case SDK::CELL_UINT8: return *static_cast<const uint8_t*>(p);
        default: return 0;
        }
    }

private:
    Formula m_Formula;
    bool m_bFail = false;
    // m_nReads is atomic, so Read calls on several threads can count without a data race.
    std::atomic<int> m_nReads{0};
    std::vector<std::vector<double>> m_WrittenLines;
};

// A formula that returns the same value at every position.
inline CFormulaNode::Formula Constant(double value)
{
    return [value](int32_t, int32_t) { return value; };
}

// A JP2 header whose boxes the test fills in.
class CFakeJP2Header : public JPC::IJP2Header {
public:
    // One palette column. Each entry keeps its raw stored bytes, so a test can give an entry any
    // byte count.
    struct Column {
        uint8_t nDepth = 8;
        bool bSigned = false;
        std::vector<std::vector<uint8_t>> entries;  // the stored bytes of every entry
    };

    std::vector<Column> m_Columns;
    std::vector<SComponentMapping> m_Mappings;
    std::vector<SChannelDefinition> m_Channels;
    uint8_t m_nMethod = 0;
    uint32_t m_nColourSpace = 0;
    std::vector<uint8_t> m_Profile;
    std::vector<uint16_t> m_OutputComponents;
    // mutable so that the const GetICCConversion can cache the conversion it builds.
    mutable std::shared_ptr<const JPC::CICCConversion> m_pConversion;

    uint32_t GetPaletteEntryCount() const override
    {
        // The entry count is taken from column 0 alone.
        return m_Columns.empty() ? 0 : static_cast<uint32_t>(m_Columns[0].entries.size());
    }
    uint32_t GetPaletteColumnCount() const override { return static_cast<uint32_t>(m_Columns.size()); }
    uint8_t GetPaletteColumnDepth(uint32_t n) const override { return n < m_Columns.size() ? m_Columns[n].nDepth : 0; }
    bool IsPaletteColumnSigned(uint32_t n) const override { return n < m_Columns.size() && m_Columns[n].bSigned; }
    const uint8_t* GetPaletteEntryBytes(uint32_t nEntry, uint32_t nColumn, uint32_t& nByteCount) const override
    {
        // The count is set to 0 first, so a caller sees 0 whenever null is returned.
        nByteCount = 0;
        if (nColumn >= m_Columns.size() || nEntry >= m_Columns[nColumn].entries.size())
            return nullptr;
        nByteCount = static_cast<uint32_t>(m_Columns[nColumn].entries[nEntry].size());
        return m_Columns[nColumn].entries[nEntry].data();
    }
    uint32_t GetComponentMappingCount() const override { return static_cast<uint32_t>(m_Mappings.size()); }
    bool GetComponentMapping(uint32_t n, SComponentMapping& mapping) const override
    {
        if (n >= m_Mappings.size())
            return false;
        mapping = m_Mappings[n];
        return true;
    }
    uint8_t GetColourMethod() const override { return m_nMethod; }
    uint32_t GetEnumeratedColourSpace() const override { return m_nColourSpace; }
    const uint8_t* GetICCProfile(uint32_t& nLength) const override
    {
        nLength = static_cast<uint32_t>(m_Profile.size());
        return m_Profile.empty() ? nullptr : m_Profile.data();
    }
    std::shared_ptr<const JPC::CICCConversion> GetICCConversion() const override
    {
        if (m_Profile.empty())
            return nullptr;
        // The conversion is built once, on the first call with a profile. Later calls return that
        // same object even if m_Profile has changed since.
        if (!m_pConversion)
            m_pConversion = std::make_shared<const JPC::CICCConversion>(nullptr, m_Profile.data(),
                                                                         static_cast<uint32_t>(m_Profile.size()));
        return m_pConversion;
    }
    uint32_t GetChannelDefinitionCount() const override { return static_cast<uint32_t>(m_Channels.size()); }
    bool GetChannelDefinition(uint32_t n, SChannelDefinition& definition) const override
    {
        if (n >= m_Channels.size())
            return false;
        definition = m_Channels[n];
        return true;
    }
    uint32_t GetOutputComponentCount() const override { return static_cast<uint32_t>(m_OutputComponents.size()); }
    uint16_t GetOutputCodeStreamComponent(uint32_t n) const override
    {
        // An out-of-range index gives component 0.
        return n < m_OutputComponents.size() ? m_OutputComponents[n] : 0;
    }
};

}  // namespace QRX::test
