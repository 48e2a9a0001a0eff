#pragma once

// Small nodes for the node tests: a leaf that records its reads and answers as told, a tiler over a
// grid of such leaves, and a log sink that keeps what the nodes log.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/node_2d.h"
#include "runtime/log.h"

namespace QRX::test {

// Appends "<name>:<component>" for every read, and "<name>:unlink" for every unlink.
class CJournal {
public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries.push_back(entry);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Entries, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Entries;
};

class CFakeNode : public SDK::CNode2D {
public:
    CFakeNode(std::string name, CJournal* pJournal) : m_Name(std::move(name)), m_pJournal(pJournal) {}

    // Reads answer bResult; a failing read sets the node's error (code 48, message "fake failure").
    void AnswerReads(bool bResult) { m_bResult = bResult; }

    bool Read(uint64_t, SDK::CBuffer2D* pDestination, uint16_t nComponent) override
    {
        m_pLastDestination.store(pDestination);
        if (m_pJournal)
            m_pJournal->Add(m_Name + ":" + std::to_string(nComponent));
        if (!m_bResult)
            Set(QRX_ERROR_FILE_READ_WRITE, "CFakeNode::Read", CWideText(u"fake failure"));
        return m_bResult;
    }

    bool UnLink(uint64_t nKey, uint16_t nCount) override
    {
        if (m_pJournal)
            m_pJournal->Add(m_Name + ":unlink");
        return SDK::CNode2D::UnLink(nKey, nCount);
    }

    bool WriteLine(uint64_t, SDK::CBuffer2D*, uint16_t nComponent) override
    {
        if (m_pJournal)
            m_pJournal->Add(m_Name + ":write" + std::to_string(nComponent));
        return m_bResult;
    }

    SDK::CBuffer2D* LastDestination() const { return m_pLastDestination.load(); }

private:
    std::string m_Name;
    CJournal* m_pJournal;
    bool m_bResult = true;
    std::atomic<SDK::CBuffer2D*> m_pLastDestination{nullptr};
};

// A tiler over nX x nY leaves named "tile<index>", each covering its place in the grid. Components
// share the tiles; GetTile answers null outside the grid and for the indexes listed as missing.
class CFakeTiler : public SDK::CNodeTiler2D {
public:
    CFakeTiler(int32_t nX0, int32_t nY0, uint32_t nX, uint32_t nY, int32_t nTileWidth, int32_t nTileHeight,
               CJournal* pJournal)
        : m_nX(nX), m_nY(nY), m_nTileWidth(nTileWidth), m_nTileHeight(nTileHeight)
    {
        m_nX0 = nX0;
        m_nY0 = nY0;
        const int32_t nGridX = nTileWidth > 0 ? FloorDiv(nX0, nTileWidth) * nTileWidth : 0;
        const int32_t nGridY = nTileHeight > 0 ? FloorDiv(nY0, nTileHeight) * nTileHeight : 0;
        for (uint32_t i = 0; i < nX * nY; ++i) {
            auto pTile = std::make_unique<CFakeNode>("tile" + std::to_string(i), pJournal);
            pTile->m_nX0 = nGridX + int32_t(i % nX) * nTileWidth;
            pTile->m_nY0 = nGridY + int32_t(i / nX) * nTileHeight;
            pTile->m_nX1 = pTile->m_nX0 + nTileWidth;
            pTile->m_nY1 = pTile->m_nY0 + nTileHeight;
            m_Tiles.push_back(std::move(pTile));
        }
    }

    CFakeNode& Tile(uint32_t nIndex) { return *m_Tiles[nIndex]; }
    void SetMissing(uint32_t nIndex) { m_Missing.push_back(nIndex); }
    // Components asked of GetTile, in order.
    std::vector<uint16_t> TakeTileComponents() { return std::exchange(m_TileComponents, {}); }

    int32_t GetTileWidth(uint16_t) override { return m_nTileWidth; }
    int32_t GetTileHeight(uint16_t) override { return m_nTileHeight; }
    uint32_t GetNumXTiles(int32_t) override { return m_nX; }
    uint32_t GetNumYTiles(int32_t) override { return m_nY; }
    SDK::CNode2D* GetTile(uint32_t nIndex, uint16_t nComponent) override
    {
        m_TileComponents.push_back(nComponent);
        for (uint32_t nMissing : m_Missing)
            if (nMissing == nIndex)
                return nullptr;
        return nIndex < m_Tiles.size() ? m_Tiles[nIndex].get() : nullptr;
    }

private:
    static int32_t FloorDiv(int32_t a, int32_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

    uint32_t m_nX, m_nY;
    int32_t m_nTileWidth, m_nTileHeight;
    std::vector<std::unique_ptr<CFakeNode>> m_Tiles;
    std::vector<uint32_t> m_Missing;
    std::vector<uint16_t> m_TileComponents;
};

// Keeps "<level> <text>" of every wide message while registered.
class CLogCapture : public ILogSink {
public:
    CLogCapture()
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~CLogCapture() override { QRXLogSetSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const std::u16string category(pCategory);
        m_Lines.push_back(std::to_string(nLevel) + (category == QRXLogCategoryCodec ? " " : " ? ") +
                          CWideText(pText).ToUtf8());
    }

    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::exchange(m_Lines, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

}  // namespace QRX::test
