#pragma once

// The base of the node graphs through which decoded data flows to the views. A node is a rectangle of
// cells of one type (its buffer part), the node's last error, and one context per reader: readers
// (views) are told apart by a context key taken from NextContextKey, and each context holds that
// reader's input nodes with a cache of buffers per input.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/buffer_cache.h"
#include "runtime/error.h"
#include "runtime/spin_lock.h"

namespace QRX::SDK {

class CNode2D : public CBuffer2D, public CError {
public:
    // The per-reader state of a node. Nodes with state of their own derive from it and make theirs
    // in NewContext. Used only by its reader's thread, so it has no lock.
    class Context {
    public:
        // One input: the node (not owned; whoever builds the graph owns its nodes) and its cache.
        class CNode2DInput {
        public:
            explicit CNode2DInput(CNode2D* pNode = nullptr) : m_pNode(pNode) {}
            virtual ~CNode2DInput() = default;
            // A copy takes the node pointer and the cache, whose buffers move to the copy.
            CNode2DInput(const CNode2DInput&) = default;
            CNode2DInput(CNode2DInput&&) noexcept = default;
            CNode2DInput& operator=(const CNode2DInput&) = default;
            CNode2DInput& operator=(CNode2DInput&&) noexcept = default;

            CNode2D* m_pNode;
            CBuffer2DCache m_Cache;
        };

        Context() = default;
        virtual ~Context() = default;
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        virtual uint32_t GetInputCount() const;
        // Null when the index is not below the count.
        virtual CNode2D* GetInput(uint32_t nIndex) const;
        // Replaces the node of an existing input; nothing for an index not below the count.
        virtual void SetInput(uint32_t nIndex, CNode2D* pNode);
        // The cache operations of one input; an index not below the count does nothing and finds no
        // buffer.
        virtual void SetInputCacheSize(uint32_t nIndex, uint32_t nCount);
        virtual CBuffer2D* GetInputBuffer(uint32_t nIndex, uint32_t nBuffer);
        virtual CBuffer2D* FindInputBuffer(uint32_t nIndex, uint32_t& nBuffer, const CRect2D& rect, bool& bFound,
                                           CellType eType, bool bCacheFlag);
        // Appends an input with an empty cache; false when memory runs out.
        virtual bool AddInput(CNode2D* pNode);

        uint64_t GetKey() const { return m_nKey; }
        void SetKey(uint64_t nKey) { m_nKey = nKey; }

    private:
        std::vector<CNode2DInput> m_Inputs;
        uint64_t m_nKey = 0;
    };

    // The contexts of one node by key, in the order they were added. Find holds the lock shared, Add
    // exclusively, Remove shared and then upgraded. Destruction deletes every context without a lock.
    class Contexts {
    public:
        Contexts() = default;
        virtual ~Contexts() = default;
        Contexts(const Contexts&) = delete;
        Contexts& operator=(const Contexts&) = delete;

        // The context of the first entry with the key, or null.
        Context* Find(uint64_t nKey);
        // Appends the entry and owns the context; false, deleting it, when memory runs out.
        bool Add(uint64_t nKey, std::unique_ptr<Context> pContext);
        // Removes the first entry with the key and deletes its context; a missing key changes nothing.
        void Remove(uint64_t nKey);

    private:
        using Entries = std::vector<std::pair<uint64_t, std::unique_ptr<Context>>>;
        Entries::iterator FindEntry(uint64_t nKey);

        CSpinRWLock m_Lock;
        Entries m_Entries;
    };

    // One (input index, destination) pair of ReadInputs.
    struct SInputRead {
        uint32_t nInput;
        CBuffer2D* pDestination;
    };

    // The empty buffer (unset rectangle, CELL_INT16, no cells), error code 0, no contexts.
    CNode2D() = default;
    ~CNode2D() override = default;
    CNode2D(const CNode2D&) = delete;
    // Assignment takes over the other's cells by the buffer hand-over; contexts and error stay.
    virtual CNode2D& operator=(const CBuffer2D& buffer);
    CNode2D& operator=(const CNode2D& other) { return operator=(static_cast<const CBuffer2D&>(other)); }

    // The next key, 1 for the first call in a process; keys are never reused and 0 is never one.
    static uint64_t NextContextKey();

    // Sets the context's inputs 0, 1, ... to `inputs`, replacing the nodes of inputs that exist (their
    // caches stay) and appending the others. False for an empty list or when memory runs out.
    virtual bool Link(uint64_t nKey, std::initializer_list<CNode2D*> inputs);
    // Appends an input; false when the context or the input cannot be made.
    virtual bool AddInput(uint64_t nKey, CNode2D* pInput);
    // Unlinks every healthy input (error code 0) for the key, then removes this node's context with its
    // caches. The AND of the inputs' results.
    virtual bool UnLink(uint64_t nKey, uint16_t nCount);
    // Reads the destination's rectangle and cell type from input 0. False when the context has no
    // inputs or the input fails, which leaves the input's error, with a context line of this node, in
    // this node's error. A context that cannot be made and a null input 0 are logged and answer true.
    virtual bool Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent);
    // Reads each pair from its input with the input index as the component; a failed read copies that
    // input's error into this node's. The result of the last pair (false for none).
    virtual bool ReadInputs(uint64_t nKey, std::initializer_list<SInputRead> reads);
    // The base takes no lines: false.
    virtual bool WriteLine(uint64_t nKey, CBuffer2D* pLine, uint16_t nComponent);
    // The context for the key; with bCreate a missing one is made (NewContext) and added. Null when
    // absent and not created, or when it cannot be made.
    virtual Context* GetContext(uint64_t nKey, bool bCreate);
    virtual std::unique_ptr<Context> NewContext();

    // Why input 0 failed: a copy of its error, or code 47 with an empty message and location when the
    // context has no input 0.
    CError GetInputError(uint64_t nKey);

protected:
    Contexts m_Contexts;
};

// A node laid out as a regular grid of tile nodes, numbered row by row: tile column c covers the cells
// from (floor(x0 / tile width) + c) * tile width on, and likewise for rows, with this node's x0 and y0.
class CNodeTiler2D : public CNode2D {
public:
    CNodeTiler2D() = default;

    // Unlinks every tile of components 0 to max(count, 1) - 1, then this node itself.
    bool UnLink(uint64_t nKey, uint16_t nCount) override;
    // Reads the destination through every tile it touches, each tile reading the whole destination.
    // The result of the last tile read, or false from the last missing tile of a row, or false when
    // there are no tiles, the tile size is not positive, or the destination begins above the first row.
    bool Read(uint64_t nKey, CBuffer2D* pDestination, uint16_t nComponent) override;
    // Writes a line to every tile of the tile row it falls in (component 0 tiles); the AND of their
    // results. False for a tile height that is not positive.
    bool WriteLine(uint64_t nKey, CBuffer2D* pLine, uint16_t nComponent) override;

    // The grid; widths and heights should be greater than 0 (anything else reads and writes nothing).
    virtual int32_t GetTileWidth(uint16_t nComponent) = 0;
    virtual int32_t GetTileHeight(uint16_t nComponent) = 0;
    // The argument is always 0.
    virtual uint32_t GetNumXTiles(int32_t nUnused) = 0;
    virtual uint32_t GetNumYTiles(int32_t nUnused) = 0;
    // The tile's node, or null; implementations must answer null for an index outside the grid.
    virtual CNode2D* GetTile(uint32_t nIndex, uint16_t nComponent) = 0;

    // The context of the key of the last Read or UnLink; null once UnLink has removed it.
    Context* GetCurrentContext() const { return m_pCurrentContext.load(std::memory_order_relaxed); }

private:
    // Readers on several threads store it; whoever reads it takes it for its own key.
    std::atomic<Context*> m_pCurrentContext{nullptr};
};

}  // namespace QRX::SDK

namespace QRX::detail {

// The tiles of a grid that a destination rectangle touches, counted from the tiler's first tile:
// columns nFirstColumn to nEndColumn - 1, rows nFirstRow to nEndRow - 1.
struct TileWindow {
    int64_t nFirstColumn = 0;
    int64_t nEndColumn = 0;
    int64_t nFirstRow = 0;
    int64_t nEndRow = 0;
};

// The window of tiles of nTileWidth x nTileHeight cells, in the grid whose first tile holds the tiler's
// cell (x0, y0), that the destination touches: tile column floor(destination x0 / width) -
// floor(x0 / width) up to ceil(destination x1 / width) - floor(x0 / width), rows alike. False, for
// the tilers to read nothing, when a tile size is not positive, or the destination begins above the
// first tile row or its tile rows end where they begin. A destination that begins left of the first
// tile column gets no columns (first = end).
[[nodiscard]] bool FindTileWindow(const SDK::CRect2D& tiler, const SDK::CRect2D& destination, int64_t nTileWidth,
                                  int64_t nTileHeight, TileWindow& window);

// Whether the outer rectangle holds the whole inner one.
bool ContainsRect(const SDK::CRect2D& outer, const SDK::CRect2D& inner);

}  // namespace QRX::detail
