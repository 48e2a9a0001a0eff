/*
 * Keeps one context per reader key in each node, holding that reader's input nodes and their
 * buffer caches, and runs reads, writes and unlinking through those contexts. Most node operations
 * start at GetContext, which finds the context under the Contexts lock or makes one through
 * NewContext and adds it. Read and ReadInputs pull data from input nodes and copy a failing
 * input's error into this node, while UnLink walks the inputs recursively before removing the
 * context. The tiler maps a destination rectangle or a line onto its grid of tiles with
 * FindTileWindow and the floor and ceiling divisions.
 */
#include "buffers/node_2d.h"

#include <algorithm>
#include <new>

#include "runtime/log.h"
#include "runtime/wide_text.h"

namespace QRX::SDK {

namespace {

// The key counter needs no lock of its own: one atomic step gives 1, 2, ... as the mutex did.
std::atomic<uint64_t> g_nLastContextKey{0};

}  // namespace

// ---- Context ----

uint32_t CNode2D::Context::GetInputCount() const
{
    return static_cast<uint32_t>(m_Inputs.size());
}

// Each index-taking Context method checks the index against the input count first, so an index out
// of range gives null or does nothing instead of a vector access.
CNode2D* CNode2D::Context::GetInput(uint32_t nIndex) const
{
    return nIndex < m_Inputs.size() ? m_Inputs[nIndex].m_pNode : nullptr;
}

void CNode2D::Context::SetInput(uint32_t nIndex, CNode2D* pNode)
{
    if (nIndex < m_Inputs.size())
        m_Inputs[nIndex].m_pNode = pNode;
}

void CNode2D::Context::SetInputCacheSize(uint32_t nIndex, uint32_t nCount)
{
    if (nIndex < m_Inputs.size())
        m_Inputs[nIndex].m_Cache.SetSize(nCount);
}

CBuffer2D* CNode2D::Context::GetInputBuffer(uint32_t nIndex, uint32_t nBuffer)
{
    return nIndex < m_Inputs.size() ? m_Inputs[nIndex].m_Cache.GetBuffer(nBuffer) : nullptr;
}

CBuffer2D* CNode2D::Context::FindInputBuffer(uint32_t nIndex, uint32_t& nBuffer, const CRect2D& rect, bool& bFound,
                                             CellType eType, bool bCacheFlag)
{
    // Both out-parameters are set, so a caller never sees values left from an earlier lookup.
    if (nIndex >= m_Inputs.size()) {
        nBuffer = 0;
        bFound = false;
        return nullptr;
    }
    return m_Inputs[nIndex].m_Cache.FindBuffer(nBuffer, rect, bFound, eType, bCacheFlag);
}

bool CNode2D::Context::AddInput(CNode2D* pNode)
{
    try {
        m_Inputs.emplace_back(pNode);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- Contexts ----

CNode2D::Contexts::Entries::iterator CNode2D::Contexts::FindEntry(uint64_t nKey)
{
    // A linear search that returns the first match; it takes no lock, so every caller holds m_Lock
    // around it and around the use of the iterator.
    return std::find_if(m_Entries.begin(), m_Entries.end(), [nKey](const auto& entry) { return entry.first == nKey; });
}

CNode2D::Context* CNode2D::Contexts::Find(uint64_t nKey)
{
    CSpinRWLock::CScopedLock lock(&m_Lock, false);
    const auto it = FindEntry(nKey);
    // Contexts live on the heap, so the pointer survives growth of the entry vector after the lock
    // is released, until Remove or destruction deletes it.
    return it != m_Entries.end() ? it->second.get() : nullptr;
}

bool CNode2D::Contexts::Add(uint64_t nKey, std::unique_ptr<Context> pContext)
{
    CSpinRWLock::CScopedLock lock(&m_Lock, true);
    try {
        m_Entries.emplace_back(nKey, std::move(pContext));
    } catch (const std::bad_alloc&) {
        // On bad_alloc pContext still owns the context, which is deleted when the function
        // returns.
        return false;
    }
    return true;
}

void CNode2D::Contexts::Remove(uint64_t nKey)
{
    // Declared before the lock is taken, so the removed context is destroyed only after Unlock and
    // its teardown with its caches keeps no other user of the list waiting.
    std::unique_ptr<Context> pRemoved;
    m_Lock.LockShared();
    auto it = FindEntry(nKey);
    // Only a found key upgrades the lock; a missing key releases the shared lock directly.
    if (it != m_Entries.end() && m_Lock.Upgrade())
        it = FindEntry(nKey);  // the lock was let go meanwhile: look again
    if (it != m_Entries.end()) {
        pRemoved = std::move(it->second);
        m_Entries.erase(it);
    }
    m_Lock.Unlock();
    // pRemoved is deleted here, outside the lock.
}

// ---- CNode2D ----

CNode2D& CNode2D::operator=(const CBuffer2D& buffer)
{
    CBuffer2D::operator=(buffer);
    return *this;
}

uint64_t CNode2D::NextContextKey()
{
    return g_nLastContextKey.fetch_add(1) + 1;
}

CNode2D::Context* CNode2D::GetContext(uint64_t nKey, bool bCreate)
{
    Context* pContext = m_Contexts.Find(nKey);
    if (pContext || !bCreate)
        return pContext;
    std::unique_ptr<Context> pNew;
    // NewContext of a derived node may throw; an exception becomes a null context, like a failed
    // allocation.
    try {
        pNew = NewContext();
    } catch (...) {
        return nullptr;  // the callers report a context that could not be made
    }
    if (!pNew)
        return nullptr;
    pNew->SetKey(nKey);
    // The raw pointer is taken before ownership moves into the list; if Add fails, the context is
    // already deleted and null is returned instead.
    pContext = pNew.get();
    return m_Contexts.Add(nKey, std::move(pNew)) ? pContext : nullptr;
}

std::unique_ptr<CNode2D::Context> CNode2D::NewContext()
{
    return std::unique_ptr<Context>(new (std::nothrow) Context);
}

bool CNode2D::Link(uint64_t nKey, std::initializer_list<CNode2D*> inputs)
{
    Context* pContext = GetContext(nKey, true);
    // The context is made before the list is checked, so an empty list still leaves a context for
    // the key.
    if (!pContext || inputs.size() == 0)
        return false;
    uint32_t nIndex = 0;
    for (CNode2D* pInput : inputs) {
        // Example: with two inputs and the list {A, B, C}, inputs 0 and 1 take A and B and keep
        // their caches, and C is appended. A failed append leaves the earlier inputs already set.
        if (pContext->GetInputCount() > nIndex)
            pContext->SetInput(nIndex, pInput);
        else if (!pContext->AddInput(pInput))
            return false;
        ++nIndex;
    }
    return true;
}

bool CNode2D::AddInput(uint64_t nKey, CNode2D* pInput)
{
    Context* pContext = GetContext(nKey, true);
    return pContext && pContext->AddInput(pInput);
}

bool CNode2D::UnLink(uint64_t nKey, uint16_t nCount)
{
    bool bResult = true;
    // GetContext with creation makes a context even when none existed, and the Remove below
    // deletes it again.
    if (Context* pContext = GetContext(nKey, true)) {
        // Indexes at or above the input count give null from GetInput and are skipped, so a larger
        // nCount reads nothing extra.
        const uint32_t nInputs = std::max<uint32_t>(nCount, pContext->GetInputCount());
        // The recursive call stands before && bResult, so every input is unlinked even after one
        // has failed.
        for (uint32_t i = 0; i < nInputs; ++i) {
            CNode2D* pInput = pContext->GetInput(i);
            // An input that failed is left linked: its state may be needed to report the failure.
            if (pInput && !pInput->Failed())
                bResult = pInput->UnLink(nKey, 0) && bResult;
        }
    }
    m_Contexts.Remove(nKey);
    return bResult;
}

bool CNode2D::Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent)
{
    Context* pContext = GetContext(nKey, true);
    if (!pContext) {
        QRXLog(QRXLogCategoryCodec, 10000, u"CNode2D::Read pCtx == NULL");
        return true;
    }
    if (pContext->GetInputCount() == 0)
        return false;
    CNode2D* pInput = pContext->GetInput(0);
    if (!pInput) {
        QRXLog(QRXLogCategoryCodec, 30000, u"CNode2D::Read pNode2D == NULL");
        return true;
    }
    if (pInput->Read(nKey, pDestination, nComponent))
        return true;
    QRXLog(QRXLogCategoryCodec, 10000, u"CNode2D::Read bRet == false");
    CWideText message(u"Read node failed.  Input == 0; iComponent == ");
    message += nComponent;
    // The input's error is copied first and this node's location, with the component number in its
    // message, is appended to it.
    CError& error = *this;
    error = static_cast<const CError&>(*pInput);
    error.AddContext(CError::CContext("QRX::SDK::CNode2D::Read", message));
    return false;
}

bool CNode2D::ReadInputs(uint64_t nKey, std::initializer_list<SInputRead> reads)
{
    Context* pContext = GetContext(nKey, true);
    if (!pContext) {
        QRXLog(QRXLogCategoryCodec, 30000, u"CNode2D::ReadInputs pCtx = NULL");
        return false;
    }
    bool bResult = false;
    // Each pair overwrites bResult, so only the last pair decides the result; an earlier failure
    // shows only in this node's error.
    for (const SInputRead& read : reads) {
        CNode2D* pInput = pContext->GetInput(read.nInput);
        if (!pInput) {
            bResult = false;  // no such input: nothing to read from
            continue;
        }
        bResult = pInput->Read(nKey, read.pDestination, static_cast<uint16_t>(read.nInput));
        if (!bResult)
            static_cast<CError&>(*this) = static_cast<const CError&>(*pInput);
    }
    return bResult;
}

bool CNode2D::WriteLine(uint64_t, CBuffer2D*, uint16_t)
{
    return false;
}

CError CNode2D::GetInputError(uint64_t nKey)
{
    // Asking for the error creates the context for the key if it is absent.
    Context* pContext = GetContext(nKey, true);
    if (CNode2D* pInput = pContext ? pContext->GetInput(0) : nullptr)
        return static_cast<const CError&>(*pInput);
    return CError(QRX_ERROR_INVALID_PARAMETER, "", CWideText());
}

// ---- CNodeTiler2D ----

bool CNodeTiler2D::UnLink(uint64_t nKey, uint16_t nCount)
{
    Context* pContext = GetContext(nKey, true);
    m_pCurrentContext.store(pContext, std::memory_order_relaxed);
    // The tile count is multiplied in 64 bits so two large 32-bit counts cannot wrap; indexes stop
    // at UINT32_MAX because GetTile takes 32 bits.
    const uint64_t nTiles = uint64_t(GetNumXTiles(0)) * GetNumYTiles(0);
    // A count of 0 still unlinks the tiles of component 0.
    const uint32_t nComponents = std::max<uint32_t>(nCount, 1);
    for (uint32_t nComponent = 0; nComponent < nComponents; ++nComponent) {
        for (uint64_t nIndex = 0; nIndex < nTiles && nIndex <= UINT32_MAX; ++nIndex) {
            if (CNode2D* pTile = GetTile(static_cast<uint32_t>(nIndex), static_cast<uint16_t>(nComponent)))
                (void)pTile->UnLink(nKey, 0);
        }
    }
    // The base walks this node's own inputs and removes its context; the compare-exchange after it
    // clears m_pCurrentContext only if no other reader has stored its own context meanwhile.
    const bool bResult = CNode2D::UnLink(nKey, 0);
    // The context is gone; leave no pointer to it behind.
    m_pCurrentContext.compare_exchange_strong(pContext, nullptr, std::memory_order_relaxed);
    return bResult;
}

bool CNodeTiler2D::Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent)
{
    Context* pContext = GetContext(nKey, true);
    m_pCurrentContext.store(pContext, std::memory_order_relaxed);
    if (!pContext) {
        QRXLog(QRXLogCategoryCodec, 30000, u"CNodeTiler2D::Read pCtx == NULL");
        return true;
    }
    if (!pDestination)
        return false;
    const CRect2D& destination = *pDestination;
    const uint32_t nTilesX = GetNumXTiles(0);
    const uint32_t nTilesY = GetNumYTiles(0);
    if (nTilesX == 0 || nTilesY == 0)
        return false;
    // A single tile that holds the whole destination is read directly; otherwise, even with one
    // tile, the window walk below runs.
    if (nTilesX == 1 && nTilesY == 1) {
        CNode2D* pTile = GetTile(0, nComponent);
        if (pTile && detail::ContainsRect(*pTile, destination))
            return pTile->Read(nKey, pDestination, nComponent);
    }
    detail::TileWindow window;
    if (!detail::FindTileWindow(*this, destination, GetTileWidth(nComponent), GetTileHeight(nComponent), window))
        return false;
    bool bResult = false;
    for (int64_t r = window.nFirstRow; r < window.nEndRow; ++r) {
        for (int64_t c = window.nFirstColumn; c < window.nEndColumn; ++c) {
            CNode2D* pTile = GetTile(static_cast<uint32_t>(r * nTilesX + c), nComponent);
            // Later rows still run, so their reads can overwrite this false.
            if (!pTile) {
                QRXLog(QRXLogCategoryCodec, 30000, u"CNodeTiler2D::Read pNode == NULL");
                bResult = false;
                break;  // on with the next tile row
            }
            bResult = pTile->Read(nKey, pDestination, nComponent);
        }
    }
    return bResult;
}

bool CNodeTiler2D::WriteLine(uint64_t nKey, CBuffer2D* pLine, uint16_t nComponent)
{
    if (!pLine)
        return false;
    const uint32_t nTilesX = GetNumXTiles(0);
    const uint32_t nTilesY = GetNumYTiles(0);
    if (nTilesX == 1 && nTilesY == 1) {
        CNode2D* pTile = GetTile(0, 0);
        return pTile && pTile->WriteLine(nKey, pLine, nComponent);
    }
    const int32_t nTileHeight = GetTileHeight(0);
    if (nTileHeight <= 0)
        return false;
    // The tile row is the line's distance from the tiler's top, with a negative top counted as 0,
    // divided by the tile height. Example: tiler y0 0, tile height 64 and line y0 130 give row 2,
    // tiles 2 * nTilesX up to 3 * nTilesX - 1.
    const uint32_t nRow =
        static_cast<uint32_t>(int64_t(pLine->m_nY0) - std::max(m_nY0, 0)) / static_cast<uint32_t>(nTileHeight);
    bool bResult = true;
    for (uint32_t c = 0; c < nTilesX; ++c) {
        CNode2D* pTile = GetTile(nRow * nTilesX + c, 0);
        // WriteLine runs before && bResult, so every tile of the row gets the line even after one
        // fails; a missing tile makes the result false.
        bResult = pTile && pTile->WriteLine(nKey, pLine, nComponent) && bResult;
    }
    return bResult;
}

}  // namespace QRX::SDK

namespace QRX::detail {

namespace {

// Floor and ceiling of a / b for b > 0, toward minus and plus infinity also for negative a.
int64_t FloorDiv(int64_t a, int64_t b)
{
    // C++ division truncates toward zero, so a negative quotient with a remainder is one too high.
    // Example: FloorDiv(-1, 64) gives 0 - 1 = -1.
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t CeilDiv(int64_t a, int64_t b)
{
    // Example: CeilDiv(65, 64) gives 1 + 1 = 2, while CeilDiv(-65, 64) stays -1.
    const int64_t q = a / b;
    return (a % b != 0 && a > 0) ? q + 1 : q;
}

}  // namespace

bool FindTileWindow(const SDK::CRect2D& tiler, const SDK::CRect2D& destination, int64_t nTileWidth,
                    int64_t nTileHeight, TileWindow& window)
{
    if (nTileWidth <= 0 || nTileHeight <= 0)
        return false;
    // Grid columns count from the tile holding the tiler's first cell. Example: tiler x0 100,
    // width 64 and destination x0 130 to x1 200 give first grid column 1 and window columns 2 - 1
    // = 1 up to 4 - 1 = 3, that is tiles 1 and 2.
    const int64_t nFirstGridColumn = FloorDiv(tiler.m_nX0, nTileWidth);
    const int64_t nFirstGridRow = FloorDiv(tiler.m_nY0, nTileHeight);
    window.nFirstColumn = FloorDiv(destination.m_nX0, nTileWidth) - nFirstGridColumn;
    window.nEndColumn = CeilDiv(destination.m_nX1, nTileWidth) - nFirstGridColumn;
    window.nFirstRow = FloorDiv(destination.m_nY0, nTileHeight) - nFirstGridRow;
    window.nEndRow = CeilDiv(destination.m_nY1, nTileHeight) - nFirstGridRow;
    if (window.nFirstRow < 0 || window.nFirstRow >= window.nEndRow)
        return false;
    // A negative first column empties the column range but keeps the result true, so the caller
    // reads no tiles.
    if (window.nFirstColumn < 0)
        window.nFirstColumn = window.nEndColumn;
    return true;
}

bool ContainsRect(const SDK::CRect2D& outer, const SDK::CRect2D& inner)
{
    // Ends compare inclusively, so equal rectangles count as contained.
    return outer.m_nX0 <= inner.m_nX0 && inner.m_nX1 <= outer.m_nX1 && outer.m_nY0 <= inner.m_nY0 &&
           inner.m_nY1 <= outer.m_nY1;
}

}  // namespace QRX::detail
