// The Huffman writers of VAV blocks: counting, merging and code assignment as the stream format
// fixes them, a guard that refuses a code no reader takes, and the description and code bits.

#include "vav/coding/huffman_coder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/memory_manager.h"
#include "vav/coding/huffman_forms.h"

namespace QRX::VAV {

using CCodeNode = CHuffmanCoder::CCodeNode;
using CTree = CHuffmanCoder::CTree;

namespace {

using detail::CountFieldBytes;
using detail::CScratch;
using detail::EForm;
using detail::HasWordUnits;
using detail::kLogLevelFlat;
using detail::LogError;
using detail::UnitBytes;

constexpr uint32_t kLogLevelCoder = 40000;
// Heap class for trees; Create stores the heap id in the tree so Destroy frees with the same one.
constexpr int32_t kTreeHeapClass = 2;

// A two-byte count field allows 65,535 nodes, any other width the 32-bit maximum; FinishCode
// refuses a tree with more.
constexpr uint64_t MaxNodes(EForm eForm)
{
    return CountFieldBytes(eForm) == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

constexpr uint32_t ReaderCodeBits(EForm eForm)
{
    // Forms with 16-bit units have their own reader limit on code length.
    return HasWordUnits(eForm) ? detail::kHuffman16MaxCodeBits : detail::kHuffmanMaxCodeBits;
}

constexpr bool Has32BitSymbols(EForm eForm)
{
    return eForm == EForm::kRunWords32Words || eForm == EForm::kRunWords32Bytes;
}

void PutLittleEndian(uint8_t* pOutput, uint64_t nValue, uint32_t nBytes)
{
    // The low nBytes bytes of nValue, least significant first.
    for (uint32_t i = 0; i < nBytes; ++i) {
        pOutput[i] = static_cast<uint8_t>(nValue >> (8 * i));
    }
}

// Bytes of a leaf in the description.
uint32_t LeafBytes(EForm eForm, uint32_t nSymbol)
{
    switch (eForm) {
    case EForm::kRunWords16:
        // The two top flag bits do not affect the size: 0xC005 takes one byte, 0x0010 takes three.
        return (nSymbol & 0x3FFF) <= 15 ? 1 : 3;
    case EForm::kPlain16:
        // 200 takes two bytes, 300 takes three.
        return nSymbol <= 15 ? 1 : (nSymbol <= 255 ? 2 : 3);
    case EForm::kBytes:
        return nSymbol <= 15 ? 1 : 2;
    case EForm::kRunWords32Words:
        // Whole 16-bit units: one for a small leaf, else a prefix unit and the full 32-bit symbol.
        return (nSymbol & 0x3FFFFFFF) <= 15 ? 2 : 6;
    case EForm::kRunWords32Bytes: {
        const uint32_t nMagnitude = nSymbol & 0x3FFFFFFF;
        if (nMagnitude <= 15) {
            return 1;
        }
        // With the top bit set and a magnitude above 15, all four value bytes are written.
        if (nSymbol & 0x80000000u) {
            return 5;
        }
        // Otherwise the value bytes grow with the magnitude: 0x1234 takes one prefix byte and two
        // value bytes.
        return nMagnitude <= 0xFF ? 2 : (nMagnitude <= 0xFFFF ? 3 : (nMagnitude <= 0xFFFFFF ? 4 : 5));
    }
    }
    // Not reached for the forms listed above.
    return 0;
}

// The one-unit form of a small leaf: 0x40, the two flag bits as 0x20 and 0x10, the low four bits.
uint8_t SmallLeaf(bool bHighFlag, bool bLowFlag, uint32_t nSymbol)
{
    // Example: both flags and symbol 5 give 0x40 | 0x20 | 0x10 | 5 = 0x75.
    return static_cast<uint8_t>(0x40 | (bHighFlag ? 0x20 : 0) | (bLowFlag ? 0x10 : 0) | (nSymbol & 0x0F));
}

uint32_t WriteLeaf(EForm eForm, uint32_t nSymbol, uint8_t* pOutput)
{
    const uint32_t nBytes = LeafBytes(eForm, nSymbol);
    switch (eForm) {
    case EForm::kRunWords16:
        if (nBytes == 1) {
            // The flags are the symbol's bits 15 and 14.
            pOutput[0] = SmallLeaf(nSymbol & 0x8000, nSymbol & 0x4000, nSymbol);
        } else {
            // 0x80, then the whole 16-bit word with its flags.
            pOutput[0] = 0x80;
            PutLittleEndian(pOutput + 1, nSymbol, 2);
        }
        break;
    case EForm::kPlain16:
        if (nBytes == 1) {
            // 0x40 + symbol: 0 to 15 give 0x40 to 0x4F.
            pOutput[0] = static_cast<uint8_t>(0x40 + nSymbol);
        } else {
            // 0x81 is followed by one value byte and 0x80 by two: 200 is 0x81 0xC8, 300 is 0x80
            // 0x2C 0x01.
            pOutput[0] = nBytes == 2 ? 0x81 : 0x80;
            PutLittleEndian(pOutput + 1, nSymbol, nBytes - 1);
        }
        break;
    case EForm::kBytes:
        if (nBytes == 1) {
            pOutput[0] = static_cast<uint8_t>(0x40 + nSymbol);
        } else {
            pOutput[0] = 0x80;
            pOutput[1] = static_cast<uint8_t>(nSymbol);
        }
        break;
    case EForm::kRunWords32Words:
        if (nBytes == 2) {
            // The small leaf widened to one 2-byte unit: 0x75 becomes 0x75 0x00.
            PutLittleEndian(pOutput, SmallLeaf(nSymbol & 0x80000000u, nSymbol & 0x40000000u, nSymbol), 2);
        } else {
            // The prefix unit 0x8000, then all 32 bits of the symbol, flags included.
            PutLittleEndian(pOutput, 0x8000, 2);
            PutLittleEndian(pOutput + 2, nSymbol, 4);
        }
        break;
    case EForm::kRunWords32Bytes:
        if (nBytes == 1) {
            pOutput[0] = SmallLeaf(nSymbol & 0x80000000u, nSymbol & 0x40000000u, nSymbol);
        } else {
            // 0x80, 0x82, 0x84, 0x86 by the number of value bytes, plus 1 for a negative value; a run
            // longer than 15 is always 0x86.
            const bool bNegative = (nSymbol & 0x40000000u) && !(nSymbol & 0x80000000u);
            const uint32_t nValueBytes = nBytes - 1;
            pOutput[0] = static_cast<uint8_t>(0x80 + 2 * (nValueBytes - 1) + (bNegative ? 1 : 0));
            PutLittleEndian(pOutput + 1, nSymbol, nValueBytes);
        }
        break;
    }
    return nBytes;
}

// ---------------------------------------------------------------------------------------------
// Counting: the frequency list stays in non-increasing count order, and of two nodes with equal
// counts the one that reached the count first is nearer the head. The first node of each count's
// run is kept, so that a node raised by one moves to the front of its old run at once instead of
// walking there.

class CFrequencyList {
public:
    // The head, tail and node count are the tree's own, taken by reference, so the list built here
    // is the one Merge reads.
    CFrequencyList(CCodeNode*& rHead, CCodeNode*& rTail, uint32_t& rNodes) : m_rHead(rHead), m_rTail(rTail), m_rNodes(rNodes) {}

    // No count can exceed the number of input symbols, so nMaxCount + 2 slots cover every count
    // CountAgain indexes.
    bool Prepare(uint64_t nMaxCount) { return m_FirstOfCount.Allocate(nMaxCount + 2, true); }

    // A new leaf with count 1 at the tail.
    void AppendNew(CCodeNode* pNode)
    {
        pNode->m_nCount = 1;
        Link(pNode);
        // An existing run of count 1 keeps its first node, so earlier count-1 nodes stay ahead.
        if (m_FirstOfCount[1] == nullptr) {
            m_FirstOfCount[1] = pNode;
        }
    }

    void CountAgain(CCodeNode* pNode)
    {
        const uint32_t nCount = pNode->m_nCount;
        CCodeNode* pFirst = m_FirstOfCount[nCount];
        // Example: counts A 3, B 2, C 2, D 2 and D counted again: D moves before B, B becomes
        // first of count 2, and D with 3 sits after A, which reached 3 first.
        if (pFirst != pNode) {
            Unlink(pNode);
            InsertBefore(pNode, pFirst);
        }
        CCodeNode* pNext = pNode->m_pNext;
        // Leaving its run, the node hands first place to its successor if that is still at nCount;
        // otherwise the run is now empty.
        m_FirstOfCount[nCount] = pNext != nullptr && pNext->m_nCount == nCount ? pNext : nullptr;
        pNode->m_nCount = nCount + 1;
        // The node now ends the run of nCount + 1, and starts it only when that run was empty.
        if (m_FirstOfCount[nCount + 1] == nullptr) {
            m_FirstOfCount[nCount + 1] = pNode;
        }
    }

    // Appends without any count bookkeeping (the large values of the numbered path).
    void Link(CCodeNode* pNode)
    {
        // Linked nodes are not tracked in m_FirstOfCount; the numbered path links its large values
        // only after all counting.
        pNode->m_pNext = nullptr;
        pNode->m_pPrevious = m_rTail;
        if (m_rTail != nullptr) {
            m_rTail->m_pNext = pNode;
        } else {
            m_rHead = pNode;
        }
        m_rTail = pNode;
        ++m_rNodes;
    }

private:
    // Repairs the neighbours or the head and tail; pNode's own links are left for the caller to
    // overwrite.
    void Unlink(CCodeNode* pNode)
    {
        (pNode->m_pPrevious != nullptr ? pNode->m_pPrevious->m_pNext : m_rHead) = pNode->m_pNext;
        (pNode->m_pNext != nullptr ? pNode->m_pNext->m_pPrevious : m_rTail) = pNode->m_pPrevious;
    }

    // pBefore must be in the list, so the inserted node is never the new tail.
    void InsertBefore(CCodeNode* pNode, CCodeNode* pBefore)
    {
        pNode->m_pNext = pBefore;
        pNode->m_pPrevious = pBefore->m_pPrevious;
        (pBefore->m_pPrevious != nullptr ? pBefore->m_pPrevious->m_pNext : m_rHead) = pNode;
        pBefore->m_pPrevious = pNode;
    }

    CCodeNode*& m_rHead;
    CCodeNode*& m_rTail;
    uint32_t& m_rNodes;
    CScratch<CCodeNode*> m_FirstOfCount;
};

// ---------------------------------------------------------------------------------------------
// Merging keeps the list in a treap ordered by list position whose subtrees know their largest
// count, so that "before the first node whose count is at least c" is found in logarithmic time
// whatever order the list has (the large values of the numbered path join it in symbol order).

class COrderedList {
public:
    // Items are never reused after PopFront, so the capacity must cover every item ever made:
    // Merge asks for 2n − 1.
    bool Prepare(uint32_t nCapacity) { return m_Items.Allocate(nCapacity, false); }

    uint32_t Size() const { return m_nSize; }
    const CCodeNode* Front() const
    {
        // The leftmost item; the list must not be empty.
        int32_t t = m_nRoot;
        while (m_Items[t].nLeft >= 0) {
            t = m_Items[t].nLeft;
        }
        return m_Items[t].pNode;
    }

    void PushBack(CCodeNode* pNode) { m_nRoot = Join(m_nRoot, NewItem(pNode)); }
    void PushFront(CCodeNode* pNode) { m_nRoot = Join(NewItem(pNode), m_nRoot); }
    void InsertBeforeFirstAtLeast(CCodeNode* pNode)
    {
        // Example: counts 2, 5, 3, 7 and a node of 4: Split keeps 2 ahead and 5, 3, 7 in the rest,
        // so the node goes between 2 and 5 although 3 is smaller.
        int32_t nLess = -1;
        int32_t nRest = -1;
        Split(m_nRoot, pNode->m_nCount, nLess, nRest);
        m_nRoot = Join(Join(nLess, NewItem(pNode)), nRest);
    }
    CCodeNode* PopFront()
    {
        int32_t nFirst = -1;
        // The popped item's slot is not freed.
        m_nRoot = RemoveFirst(m_nRoot, nFirst);
        --m_nSize;
        return m_Items[nFirst].pNode;
    }

private:
    struct SItem {
        CCodeNode* pNode;
        // Taken from the node when the item is made; nMaxCount is the largest nCount in the item's
        // subtree.
        uint32_t nCount;
        uint32_t nMaxCount;
        // A parent's priority is at least its children's, the heap rule that Join keeps.
        uint32_t nPriority;
        int32_t nLeft;
        int32_t nRight;
    };

    int32_t NewItem(CCodeNode* pNode)
    {
        const int32_t n = static_cast<int32_t>(m_nUsed++);
        // A fixed hash of the index: the tree shape only affects speed, never the order.
        uint32_t nPriority = static_cast<uint32_t>(n) * 0x9E3779B1u;
        nPriority ^= nPriority >> 15;
        nPriority *= 0x85EBCA77u;
        nPriority ^= nPriority >> 13;
        m_Items[n] = SItem{pNode, pNode->m_nCount, pNode->m_nCount, nPriority, -1, -1};
        ++m_nSize;
        return n;
    }

    // Must follow every change to an item's children, lowest item first, or Split would skip over
    // large counts.
    void Update(int32_t t)
    {
        SItem& item = m_Items[t];
        item.nMaxCount = item.nCount;
        if (item.nLeft >= 0) {
            item.nMaxCount = std::max(item.nMaxCount, m_Items[item.nLeft].nMaxCount);
        }
        if (item.nRight >= 0) {
            item.nMaxCount = std::max(item.nMaxCount, m_Items[item.nRight].nMaxCount);
        }
    }

    int32_t Join(int32_t a, int32_t b)
    {
        // Every item of a comes before every item of b; the higher priority becomes the root, a
        // winning ties.
        if (a < 0) {
            return b;
        }
        if (b < 0) {
            return a;
        }
        if (m_Items[a].nPriority >= m_Items[b].nPriority) {
            m_Items[a].nRight = Join(m_Items[a].nRight, b);
            Update(a);
            return a;
        }
        m_Items[b].nLeft = Join(a, m_Items[b].nLeft);
        Update(b);
        return b;
    }

    // nLess receives the longest prefix whose counts are all below nCount, nRest the others.
    void Split(int32_t t, uint32_t nCount, int32_t& nLess, int32_t& nRest)
    {
        if (t < 0) {
            nLess = nRest = -1;
            return;
        }
        SItem& item = m_Items[t];
        // The first count at or above nCount lies in the left subtree: this item and its right
        // subtree go to the rest.
        if (item.nLeft >= 0 && m_Items[item.nLeft].nMaxCount >= nCount) {
            int32_t nLeftRest = -1;
            Split(item.nLeft, nCount, nLess, nLeftRest);
            item.nLeft = nLeftRest;
            Update(t);
            nRest = t;
        } else if (item.nCount >= nCount) {
            nLess = item.nLeft;
            item.nLeft = -1;
            Update(t);
            nRest = t;
        } else {
            int32_t nRightLess = -1;
            Split(item.nRight, nCount, nRightLess, nRest);
            item.nRight = nRightLess;
            Update(t);
            nLess = t;
        }
    }

    int32_t RemoveFirst(int32_t t, int32_t& nFirst)
    {
        // t must not be −1; the leftmost item is removed and its right subtree takes its place.
        if (m_Items[t].nLeft < 0) {
            nFirst = t;
            return m_Items[t].nRight;
        }
        m_Items[t].nLeft = RemoveFirst(m_Items[t].nLeft, nFirst);
        Update(t);
        return t;
    }

    CScratch<SItem> m_Items;
    uint32_t m_nUsed = 0;
    uint32_t m_nSize = 0;
    int32_t m_nRoot = -1;
};

// An entry of the code assignment stack: a node and its depth from the root.
struct SVisit {
    CCodeNode* pNode;
    uint32_t nDepth;
};

// What the writer needs to know of a code before it writes anything.
struct SCodeSummary {
    // Leaves and internal nodes together.
    uint64_t nNodes = 0;
    uint32_t nMaxDepth = 0;
    uint64_t nDescriptionBytes = 0;  // count field included
    uint64_t nCodeBytes = 0;         // padded to the stream's unit
};

// Bits fill each byte from the least significant bit upwards.
class CBitWriter {
public:
    explicit CBitWriter(uint8_t* pOutput) : m_pStart(pOutput), m_pOutput(pOutput) {}

    void Put(uint32_t nBits, uint32_t nLength)
    {
        // nBits must have no bits at or above nLength, as it is OR-ed in unmasked, and nLength at
        // most 32, so the pending bits never pass 63. Example: Put(1, 1) then Put(2, 2) leaves
        // 0b101 pending.
        m_nPending |= static_cast<uint64_t>(nBits) << m_nPendingBits;
        m_nPendingBits += nLength;
        if (m_nPendingBits >= 32) {
            // Each full 32 bits go out little-endian, keeping the least-significant-first bit
            // order.
            PutLittleEndian(m_pOutput, m_nPending, 4);
            m_pOutput += 4;
            m_nPending >>= 32;
            m_nPendingBits -= 32;
        }
    }

    // Writes the partly filled unit; returns the bytes written.
    uint64_t Finish(uint32_t nUnitBytes)
    {
        // Then zero bytes up to a whole unit: 13 pending bits with 2-byte units flush two bytes
        // and add none; 5 bits with 4-byte units flush one and add three.
        while (m_nPendingBits > 0) {
            *m_pOutput++ = static_cast<uint8_t>(m_nPending);
            m_nPending >>= 8;
            m_nPendingBits = m_nPendingBits > 8 ? m_nPendingBits - 8 : 0;
        }
        while (static_cast<uint64_t>(m_pOutput - m_pStart) % nUnitBytes != 0) {
            *m_pOutput++ = 0;
        }
        return static_cast<uint64_t>(m_pOutput - m_pStart);
    }

private:
    uint8_t* m_pStart;
    uint8_t* m_pOutput;
    uint64_t m_nPending = 0;
    uint32_t m_nPendingBits = 0;
};

uint32_t FailureLength(uint64_t nLength)
{
    // Clamped to 32 bits so that twice or four times a large input cannot wrap.
    return static_cast<uint32_t>(std::min<uint64_t>(nLength, 0xFFFFFFFFu));
}

// The location names the failing writer in the error.
CError OutOfMemory(const char* pLocation)
{
    return CError(QRX_ERROR_OUT_OF_MEMORY, pLocation, CWideText(u"Not enough memory for the Huffman code"));
}

}  // namespace

void detail::LogError(uint32_t nLevel, const char16_t* pFormat, const CError& error) noexcept
{
    // Any exception from formatting or logging is swallowed, as the function is noexcept.
    try {
        if (QRXLogIsEnabled(QRXLogCategoryCodec, nLevel)) {
            QRXLog(QRXLogCategoryCodec, nLevel, pFormat, error.GetFullMessage().c_str());
        }
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Writing a stream: counting, merging, codes, the guard, the description and the code bits.

namespace detail {

class CHuffmanStreamWriter {
public:
    // nCapacity: the bytes the caller's buffer holds; the stream never exceeds it.
    CHuffmanStreamWriter(CTree& tree, EForm eForm, uint64_t nCapacity, const char* pLocation)
        : m_Tree(tree), m_eForm(eForm), m_nCapacity(nCapacity), m_pLocation(pLocation)
    {
        const uint32_t nReaderLimit = ReaderCodeBits(eForm);
        // A tree limit of 0 leaves the reader's limit alone; any other value can only lower it.
        m_nMaxCodeBits = tree.m_nMaxCodeBits == 0 ? nReaderLimit : std::min(tree.m_nMaxCodeBits, nReaderLimit);
    }

    // Counts, merges and assigns codes, then refuses a code that its reader could not take or that
    // would not fit the caller's buffer. Nothing is written.
    CError BuildCode(const uint8_t* pSymbols, uint32_t nSymbols)
    {
        // Bytes index a 256-entry table directly.
        if (!CountByValue(pSymbols, nSymbols, 256)) {
            return OutOfMemory(m_pLocation);
        }
        return FinishCode();
    }
    CError BuildCode(const uint16_t* pSymbols, uint32_t nSymbols)
    {
        if (!CountByValue(pSymbols, nSymbols, CTree::kTableSize)) {
            return OutOfMemory(m_pLocation);
        }
        return FinishCode();
    }
    CError BuildCode(const uint32_t* pWords, uint32_t nWords)
    {
        bool bCounted = false;
        // All words up to 0xFFFE index the table directly; otherwise the byte form with at most
        // 65,535 words uses node numbers, and anything else a map.
        if (std::all_of(pWords, pWords + nWords, [](uint32_t n) { return n <= 0xFFFE; })) {
            bCounted = CountByValue(pWords, nWords, CTree::kTableSize);
        } else if (m_eForm == EForm::kRunWords32Bytes && nWords <= 0xFFFF) {
            bCounted = CountNumbered(pWords, nWords);
        } else {
            bCounted = CountByMap(pWords, nWords);
        }
        if (!bCounted) {
            return OutOfMemory(m_pLocation);
        }
        return FinishCode();
    }

    // Meaningful only after a successful BuildCode.
    uint64_t StreamBytes() const { return m_Summary.nDescriptionBytes + m_Summary.nCodeBytes; }

    // The node count, then the nodes in pre-order. Returns the bytes written.
    uint32_t WriteDescription(uint8_t* pOutput) const
    {
        // The count field is CountFieldBytes wide, least significant byte first.
        PutLittleEndian(pOutput, m_Summary.nNodes, CountFieldBytes(m_eForm));
        uint8_t* p = pOutput + CountFieldBytes(m_eForm);
        uint64_t nPending = 0;
        // An empty tree writes just the count, 0.
        if (m_Tree.m_pHead != nullptr) {
            m_Stack[nPending++] = m_Tree.m_pHead;
        }
        // Right is pushed before left, so the left subtree is written first: leaves A and B under
        // one root give the count 3, a zero unit, leaf A, leaf B.
        while (nPending > 0) {
            const CCodeNode* pNode = m_Stack[--nPending];
            if (pNode->m_bLeaf) {
                p += WriteLeaf(m_eForm, pNode->m_nSymbol, p);
            } else {
                std::memset(p, 0, UnitBytes(m_eForm));
                p += UnitBytes(m_eForm);
                m_Stack[nPending++] = pNode->m_pRight;
                m_Stack[nPending++] = pNode->m_pLeft;
            }
        }
        return static_cast<uint32_t>(p - pOutput);
    }

    // The code of every input symbol in order; nBytes receives the bytes written.
    template <typename TSymbol>
    CError WriteCodeBits(uint8_t* pOutput, const TSymbol* pSymbols, uint32_t nSymbols, uint64_t& nBytes) const
    {
        CBitWriter bits(pOutput);
        const CTree& tree = m_Tree;
        // A tree of one leaf or none has zero-length codes: no code bits are written and Finish
        // returns 0.
        if (tree.m_pHead != nullptr && !tree.m_pHead->m_bLeaf) {
            for (uint32_t i = 0; i < nSymbols; ++i) {
                const CCodeNode* pLeaf = nullptr;
                // The lookup matches how the symbols were counted; node numbers are kept per input
                // position, so pSymbols must be the array counted, in the same order.
                if (tree.m_bNodeNumbers) {
                    pLeaf = tree.m_NodeTable[tree.m_NodeNumbers[i]];
                } else if (tree.m_bLargeAlphabet) {
                    // A value not counted at BuildCode fails the write with QRX_ERROR_VAV.
                    const auto found = tree.m_LargeSymbols.find(pSymbols[i]);
                    if (found == tree.m_LargeSymbols.end()) {
                        return CError(QRX_ERROR_VAV, "QRX::VAV::CHuffmanCoder::Pack",
                                      CWideText(u"Failed to find symbol in histogram"));
                    }
                    pLeaf = found->second;
                } else {
                    pLeaf = tree.m_NodeTable[pSymbols[i]];
                }
                // m_nStreamBits holds the first branch in bit 0, so the least-significant-first
                // writer emits each code from the root down.
                bits.Put(pLeaf->m_nStreamBits, CodeLength(pLeaf));
            }
        }
        nBytes = bits.Finish(UnitBytes(m_eForm));
        return CError();
    }

private:
    uint32_t CodeLength(const CCodeNode* pLeaf) const
    {
        // The 32-bit word forms read the 16-bit length, all others the 8-bit one; AssignCodes
        // fills both.
        return Has32BitSymbols(m_eForm) ? pLeaf->m_nCodeLength16 : pLeaf->m_nCodeLength8;
    }

    CCodeNode* NewNode()
    {
        // Nodes come from chunks of 1024 chained through pNext, the first field, which ~CTree
        // walks to free them; no node is destroyed on its own.
        struct SChunk {
            SChunk* pNext;
            CCodeNode aNodes[1024];
        };
        constexpr uint32_t kChunkNodes = sizeof(SChunk::aNodes) / sizeof(CCodeNode);
        // A new chunk is linked at the front, so m_pNodeChunks always points at the one being
        // filled.
        if (m_Tree.m_nFreeInChunk == 0) {
            auto* pChunk = static_cast<SChunk*>(QRXMemAlloc(sizeof(SChunk), false));
            if (pChunk == nullptr) {
                return nullptr;
            }
            pChunk->pNext = static_cast<SChunk*>(m_Tree.m_pNodeChunks);
            m_Tree.m_pNodeChunks = pChunk;
            m_Tree.m_nFreeInChunk = kChunkNodes;
        }
        auto* pChunk = static_cast<SChunk*>(m_Tree.m_pNodeChunks);
        // Slots go out from index 0 up: with 1024 free the node is slot 0, with 1 free slot 1023.
        return new (&pChunk->aNodes[kChunkNodes - m_Tree.m_nFreeInChunk--]) CCodeNode();
    }

    CCodeNode* NewLeaf(uint32_t nSymbol)
    {
        CCodeNode* pLeaf = NewNode();
        if (pLeaf != nullptr) {
            pLeaf->m_nSymbol = nSymbol;
            pLeaf->m_bLeaf = true;
        }
        return pLeaf;
    }

    template <typename TSymbol>
    bool CountByValue(const TSymbol* pSymbols, uint32_t nSymbols, uint32_t nTableEntries)
    {
        CFrequencyList list(m_Tree.m_pHead, m_Tree.m_pTail, m_Tree.m_nListNodes);
        if (!list.Prepare(nSymbols)) {
            return false;
        }
        CCodeNode** pTable = m_Tree.m_NodeTable;
        // Only the entries this symbol type can reach are cleared.
        std::fill(pTable, pTable + nTableEntries, nullptr);
        for (uint32_t i = 0; i < nSymbols; ++i) {
            const uint32_t nSymbol = pSymbols[i];
            // First sight makes a leaf at the list's tail; every later sight moves it forward
            // through CountAgain.
            CCodeNode* pNode = pTable[nSymbol];
            if (pNode != nullptr) {
                list.CountAgain(pNode);
                continue;
            }
            pNode = NewLeaf(nSymbol);
            if (pNode == nullptr) {
                return false;
            }
            pTable[nSymbol] = pNode;
            list.AppendNew(pNode);
        }
        return true;
    }

    // At most 65,535 values, some above 0xFFFE: leaves are numbered in creation order, and each
    // input value's node number is kept so that writing needs no map. Three passes over value
    // ranges that a 65,536-entry table covers, then the rest through the map.
    bool CountNumbered(const uint32_t* pWords, uint32_t nWords)
    {
        // m_bNodeNumbers makes WriteCodeBits look leaves up by input position rather than by
        // value.
        m_Tree.m_bNodeNumbers = true;
        m_Tree.m_bLargeAlphabet = true;
        CFrequencyList list(m_Tree.m_pHead, m_Tree.m_pTail, m_Tree.m_nListNodes);
        CScratch<uint32_t> numberOfIndex;  // node number + 1 by table index; 0 for none yet
        if (!list.Prepare(nWords) || !numberOfIndex.Allocate(CTree::kTableSize, false)) {
            return false;
        }
        uint32_t nNextNumber = 0;
        struct SPass {
            uint32_t nFirst;
            uint32_t nLast;
            uint32_t nIndexBase;
        };
        // Each pass maps at most 65,536 values onto table indices by subtracting its base: 0x10000
        // becomes index 1 in the second pass and 0x40000001 index 1 in the third.
        constexpr SPass kPasses[] = {
            {0, 0xFFFF, 0}, {0x10000, 0x1FFFE, 0xFFFF}, {0x40000001, 0x4000FFFF, 0x40000000}};
        auto inPass = [&](uint32_t nValue) {
            return std::any_of(std::begin(kPasses), std::end(kPasses),
                               [nValue](const SPass& pass) { return nValue >= pass.nFirst && nValue <= pass.nLast; });
        };
        for (const SPass& pass : kPasses) {
            // Cleared per pass, as each pass reuses the table for its own range.
            std::memset(numberOfIndex.Get(), 0, CTree::kTableSize * sizeof(uint32_t));
            for (uint32_t i = 0; i < nWords; ++i) {
                const uint32_t nValue = pWords[i];
                if (nValue < pass.nFirst || nValue > pass.nLast) {
                    continue;
                }
                uint32_t& nEntry = numberOfIndex[nValue - pass.nIndexBase];
                if (nEntry != 0) {
                    list.CountAgain(m_Tree.m_NodeTable[nEntry - 1]);
                } else {
                    CCodeNode* pLeaf = NewLeaf(nValue);
                    if (pLeaf == nullptr) {
                        return false;
                    }
                    // Node numbers follow creation order and index m_NodeTable, across all passes
                    // and the map.
                    m_Tree.m_NodeTable[nNextNumber] = pLeaf;
                    nEntry = ++nNextNumber;
                    list.AppendNew(pLeaf);
                }
                // Every input position in a pass range records its leaf's number.
                m_Tree.m_NodeNumbers[i] = nEntry - 1;
            }
        }
        // The rest neither enter the list nor move while counted; they join its tail in ascending
        // symbol order afterwards. Until codes are assigned, m_nCode holds their node number.
        auto& largeSymbols = m_Tree.m_LargeSymbols;
        // Values outside all three ranges, in input order.
        for (uint32_t i = 0; i < nWords; ++i) {
            const uint32_t nValue = pWords[i];
            if (inPass(nValue)) {
                continue;
            }
            auto found = largeSymbols.find(nValue);
            if (found != largeSymbols.end()) {
                // Counted directly, not through CountAgain: these leaves are not in the list yet.
                ++found->second->m_nCount;
                // m_nCode still holds the node number here; AssignCodes overwrites it later.
                m_Tree.m_NodeNumbers[i] = found->second->m_nCode;
                continue;
            }
            CCodeNode* pLeaf = NewLeaf(nValue);
            if (pLeaf == nullptr) {
                return false;
            }
            pLeaf->m_nCount = 1;
            pLeaf->m_nCode = nNextNumber;
            m_Tree.m_NodeTable[nNextNumber] = pLeaf;
            m_Tree.m_NodeNumbers[i] = nNextNumber++;
            largeSymbols.emplace(nValue, pLeaf);
        }
        // Large values join after every count is final, so the list need not be in count order;
        // COrderedList in Merge accepts that.
        for (const auto& entry : largeSymbols) {
            list.Link(entry.second);
        }
        return true;
    }

    bool CountByMap(const uint32_t* pWords, uint32_t nWords)
    {
        // A large alphabet without node numbers: WriteCodeBits looks each value up in the map.
        m_Tree.m_bLargeAlphabet = true;
        CFrequencyList list(m_Tree.m_pHead, m_Tree.m_pTail, m_Tree.m_nListNodes);
        if (!list.Prepare(nWords)) {
            return false;
        }
        auto& largeSymbols = m_Tree.m_LargeSymbols;
        for (uint32_t i = 0; i < nWords; ++i) {
            auto found = largeSymbols.find(pWords[i]);
            if (found != largeSymbols.end()) {
                list.CountAgain(found->second);
                continue;
            }
            CCodeNode* pLeaf = NewLeaf(pWords[i]);
            if (pLeaf == nullptr) {
                return false;
            }
            largeSymbols.emplace(pWords[i], pLeaf);
            list.AppendNew(pLeaf);
        }
        return true;
    }

    // Repeatedly merges the two nodes at the head (the most frequent ones) into a new node that
    // goes to the head when its count is not above the new head's, else before the first node
    // whose count is at least its own.
    bool Merge()
    {
        const uint32_t nLeaves = m_Tree.m_nListNodes;
        // No leaf, or a single leaf that is already the root.
        if (nLeaves <= 1) {
            return true;
        }
        COrderedList list;
        // n leaves make n − 1 merged nodes, 2n − 1 items in all.
        if (!list.Prepare(2 * nLeaves - 1)) {
            return false;
        }
        // Items are pushed in list order, head first.
        for (CCodeNode* pNode = m_Tree.m_pHead; pNode != nullptr; pNode = pNode->m_pNext) {
            list.PushBack(pNode);
        }
        while (list.Size() > 1) {
            CCodeNode* pFirst = list.PopFront();
            CCodeNode* pSecond = list.PopFront();
            CCodeNode* pMerged = NewNode();
            if (pMerged == nullptr) {
                return false;
            }
            // The first popped is the left child, branch 0.
            pMerged->m_pLeft = pFirst;
            pMerged->m_pRight = pSecond;
            pMerged->m_nCount = pFirst->m_nCount + pSecond->m_nCount;
            // Example: counts 5, 3, 2: 5 and 3 make 8, which exceeds 2 and goes after it; then 2
            // and 8 make the root 10 with the leaf of 2 on the left.
            if (list.Size() == 0 || pMerged->m_nCount <= list.Front()->m_nCount) {
                list.PushFront(pMerged);
            } else {
                list.InsertBeforeFirstAtLeast(pMerged);
            }
        }
        // The last item left is the root and the list's only node.
        m_Tree.m_pHead = m_Tree.m_pTail = list.PopFront();
        m_Tree.m_pHead->m_pPrevious = m_Tree.m_pHead->m_pNext = nullptr;
        m_Tree.m_nListNodes = 1;
        return true;
    }

    // Depth first from the root: the left child's code is the parent's × 2, the right child's
    // × 2 + 1. Sums up what the guard and the writer need.
    void AssignCodes()
    {
        m_Summary = SCodeSummary{};
        m_Summary.nDescriptionBytes = CountFieldBytes(m_eForm);
        // No input: no nodes, a description of only the count field and no code bytes.
        if (m_Tree.m_pHead == nullptr) {
            return;
        }
        uint64_t nCodeBits = 0;
        SVisit* pVisits = m_VisitStack.Get();
        uint64_t nPending = 0;
        // A root that is a leaf has depth 0, a zero-length code.
        m_Tree.m_pHead->m_nCode = 0;
        m_Tree.m_pHead->m_nStreamBits = 0;
        // The order of visits changes neither the codes nor the totals.
        pVisits[nPending++] = SVisit{m_Tree.m_pHead, 0};
        while (nPending > 0) {
            const SVisit visit = pVisits[--nPending];
            CCodeNode* pNode = visit.pNode;
            ++m_Summary.nNodes;
            m_Summary.nMaxDepth = std::max(m_Summary.nMaxDepth, visit.nDepth);
            if (pNode->m_bLeaf) {
                // Each length is clamped to its field; nMaxDepth keeps the true depth for the
                // guard in FinishCode.
                pNode->m_nCodeLength8 = static_cast<uint8_t>(std::min<uint32_t>(visit.nDepth, 0xFF));
                pNode->m_nCodeLength16 = static_cast<uint16_t>(std::min<uint32_t>(visit.nDepth, 0xFFFF));
                m_Summary.nDescriptionBytes += LeafBytes(m_eForm, pNode->m_nSymbol);
                // Code bits are the sum over leaves of count times depth.
                nCodeBits += static_cast<uint64_t>(pNode->m_nCount) * visit.nDepth;
                continue;
            }
            m_Summary.nDescriptionBytes += UnitBytes(m_eForm);
            CCodeNode* aChildren[2] = {pNode->m_pLeft, pNode->m_pRight};
            for (uint32_t nBranch = 0; nBranch < 2; ++nBranch) {
                CCodeNode* pChild = aChildren[nBranch];
                // m_nCode puts the first branch highest, m_nStreamBits puts it in bit 0 and drops
                // branches from depth 32 on: right, right, left give m_nCode 6 and stream bits 3.
                pChild->m_nCode = pNode->m_nCode * 2 + nBranch;
                pChild->m_nStreamBits = pNode->m_nStreamBits | (visit.nDepth < 32 ? nBranch << visit.nDepth : 0);
                pVisits[nPending++] = SVisit{pChild, visit.nDepth + 1};
            }
        }
        const uint64_t nUnitBits = 8ull * UnitBytes(m_eForm);
        // Rounded up to whole units: 13 bits in 2-byte units take 2 bytes, 17 take 4.
        m_Summary.nCodeBytes = (nCodeBits + nUnitBits - 1) / nUnitBits * UnitBytes(m_eForm);
    }

    CError FinishCode()
    {
        // The stacks of code assignment and of the description never hold more than one entry per node.
        const uint64_t nNodes = m_Tree.m_nListNodes == 0 ? 1 : 2ull * m_Tree.m_nListNodes;
        // nNodes was read before Merge, which leaves the list count at 1; Merge's own allocation
        // happens first.
        if (!Merge() || !m_VisitStack.Allocate(nNodes, false) || !m_Stack.Allocate(nNodes, false)) {
            return OutOfMemory(m_pLocation);
        }
        AssignCodes();
        // Refusals in order: too many nodes for the count field, a code longer than the limit, a
        // stream larger than the capacity.
        if (m_Summary.nNodes > MaxNodes(m_eForm)) {
            return CError(QRX_ERROR_COMPRESSION, m_pLocation,
                          CWideText(u"The code tree has more nodes than the stream's count field holds"));
        }
        if (m_Summary.nMaxDepth > m_nMaxCodeBits) {
            return CError(QRX_ERROR_COMPRESSION, m_pLocation,
                          CWideText(u"A code is longer than the stream's reader takes"));
        }
        if (StreamBytes() > m_nCapacity) {
            return CError(QRX_ERROR_COMPRESSION, m_pLocation,
                          CWideText(u"The stream would not fit the output buffer"));
        }
        return CError();
    }

    CTree& m_Tree;
    EForm m_eForm;
    uint64_t m_nCapacity;
    const char* m_pLocation;
    uint32_t m_nMaxCodeBits;
    SCodeSummary m_Summary;
    CScratch<SVisit> m_VisitStack;
    CScratch<const CCodeNode*> m_Stack;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// CTree and CHuffmanCoder

CTree* CTree::Create(uint32_t nMaxCodeBits)
{
    int32_t nHeapId = kTreeHeapClass;
    void* pMemory = QRXMalloc(sizeof(CTree), nHeapId);
    if (pMemory == nullptr) {
        return nullptr;
    }
    // Constructed in place; Destroy runs the destructor and frees with the same heap id.
    return new (pMemory) CTree(nHeapId, nMaxCodeBits);
}

void CTree::Destroy(CTree* pTree)
{
    if (pTree == nullptr) {
        return;
    }
    // Read before the destructor runs, since the object is gone afterwards.
    const int32_t nHeapId = pTree->m_nHeapId;
    pTree->~CTree();
    QRXFree(pTree, nHeapId);
}

CTree::CTree(int32_t nHeapId, uint32_t nMaxCodeBits) : m_nHeapId(nHeapId), m_nMaxCodeBits(nMaxCodeBits) {}

CTree::~CTree()
{
    // Every node lives in the chunks; none owns another.
    void* pChunk = m_pNodeChunks;
    while (pChunk != nullptr) {
        // The first word of a chunk is its pNext link from NewNode.
        void* pNext = *static_cast<void**>(pChunk);
        QRXMemFree(pChunk);
        pChunk = pNext;
    }
}

namespace {
constexpr uint64_t kPackHuffmanSlack = 16;
constexpr uint64_t kOtherWritersSlack = 32;
}  // namespace

CError CTree::Pack16to8(uint8_t* pOutput, uint32_t& nDescriptionBytes, const uint16_t* pSymbols, uint32_t nSymbols)
{
    nDescriptionBytes = 0;
    // More than 65,535 symbols are refused before any node is made.
    if (nSymbols >= 65536) {
        QRXLog(QRXLogCategoryCodec, kLogLevelCoder, u"CHuffmanCoder::CTree::Pack16to8 nSymbols %d >= 65536",
               static_cast<int32_t>(std::min<uint32_t>(nSymbols, 0x7FFFFFFF)));
        return CError(QRX_ERROR_COMPRESSION, "", CWideText());
    }
    try {
        // Capacity: 8 bytes per symbol plus slack.
        detail::CHuffmanStreamWriter writer(*this, EForm::kPlain16, 8ull * nSymbols + kOtherWritersSlack,
                                            "QRX::VAV::CHuffmanCoder::CTree::Pack16to8");
        CError error = writer.BuildCode(pSymbols, nSymbols);
        if (error.Failed()) {
            return error;
        }
        // Only the description is written; the leaves keep their codes, so
        // CHuffmanCoder::Pack16to8 writes the code bits with a second writer on this tree.
        nDescriptionBytes = writer.WriteDescription(pOutput);
        return CError();
    } catch (...) {
        return OutOfMemory("QRX::VAV::CHuffmanCoder::CTree::Pack16to8");
    }
}

CHuffmanCoder::CHuffmanCoder(uint32_t nMaxCodeBits) : m_nMaxCodeBits(nMaxCodeBits) {}

CHuffmanCoder::~CHuffmanCoder()
{
    CTree::Destroy(m_pTree);
}

namespace {

// Builds the code of 32-bit zero-run words into a new tree and writes the whole stream.
CError PackWords32(CTree*& pTree, uint32_t nMaxCodeBits, EForm eForm, uint8_t* pOutput, uint64_t& nBytes,
                   const uint32_t* pWords, uint32_t nInputUnits)
{
    constexpr const char* kLocation = "QRX::VAV::CHuffmanCoder::Pack";
    nBytes = 0;
    // Each call replaces the coder's tree with a new one, which lives until the next call or the
    // coder's destruction.
    CTree::Destroy(pTree);
    pTree = CTree::Create(nMaxCodeBits);
    if (pTree == nullptr) {
        return OutOfMemory(kLocation);
    }
    // Input is counted in 16-bit units, two per word: 10 units are 5 words.
    const uint32_t nWords = nInputUnits / 2;
    try {
        // Capacity 8 bytes per unit plus slack: 10 units allow 112 bytes.
        detail::CHuffmanStreamWriter writer(*pTree, eForm, 4ull * (2ull * nInputUnits) + kOtherWritersSlack, kLocation);
        CError error = writer.BuildCode(pWords, nWords);
        if (error.Failed()) {
            return error;
        }
        const uint32_t nDescription = writer.WriteDescription(pOutput);
        uint64_t nCodeBytes = 0;
        error = writer.WriteCodeBits(pOutput + nDescription, pWords, nWords, nCodeBytes);
        if (error.Failed()) {
            return error;
        }
        nBytes = nDescription + nCodeBytes;
        return CError();
    } catch (...) {
        return OutOfMemory(kLocation);
    }
}

}  // namespace

CError CHuffmanCoder::Pack(uint8_t* pOutput, uint32_t& nOutputBytes, const uint32_t* pWords, uint32_t nInputUnits)
{
    uint64_t nBytes = 0;
    CError error = PackWords32(m_pTree, m_nMaxCodeBits, EForm::kRunWords32Bytes, pOutput, nBytes, pWords, nInputUnits);
    // nBytes stays 0 on failure, so the reported length is 0 then.
    nOutputBytes = static_cast<uint32_t>(nBytes);
    if (error.Failed()) {
        LogError(kLogLevelCoder, u"CHuffmanCoder::Pack %ls", error);
    }
    return error;
}

CError CHuffmanCoder::Pack(uint16_t* pOutput, uint32_t& nOutputUnits, const uint32_t* pWords, uint32_t nInputUnits)
{
    uint64_t nBytes = 0;
    CError error = PackWords32(m_pTree, m_nMaxCodeBits, EForm::kRunWords32Words, reinterpret_cast<uint8_t*>(pOutput),
                               nBytes, pWords, nInputUnits);
    // Reported in 16-bit units.
    nOutputUnits = static_cast<uint32_t>(nBytes / 2);
    return error;
}

CError CHuffmanCoder::Pack16to8(uint8_t* pOutput, uint32_t& nOutputBytes, const uint16_t* pSymbols,
                                uint32_t nInputBytes)
{
    nOutputBytes = 0;
    CTree::Destroy(m_pTree);
    m_pTree = CTree::Create(m_nMaxCodeBits);
    CError error;
    if (m_pTree == nullptr) {
        error = OutOfMemory("QRX::VAV::CHuffmanCoder::Pack16to8");
    } else {
        // Symbols are 2 bytes each; an odd last byte is dropped.
        const uint32_t nSymbols = nInputBytes / 2;
        uint32_t nDescription = 0;
        error = m_pTree->Pack16to8(pOutput, nDescription, pSymbols, nSymbols);
        if (!error.Failed()) {
            // This writer never builds: it reads the codes the first one assigned to m_pTree, so
            // its capacity of 0 is never checked.
            detail::CHuffmanStreamWriter writer(*m_pTree, EForm::kPlain16, 0, "QRX::VAV::CHuffmanCoder::Pack16to8");
            uint64_t nCodeBytes = 0;
            error = writer.WriteCodeBits(pOutput + nDescription, pSymbols, nSymbols, nCodeBytes);
            nOutputBytes = static_cast<uint32_t>(nDescription + nCodeBytes);
        }
    }
    if (error.Failed()) {
        // No partial length is reported on failure.
        nOutputBytes = 0;
        LogError(kLogLevelCoder, u"CHuffmanCoder::Pack16to8 %ls", error);
    }
    return error;
}

// ---------------------------------------------------------------------------------------------
// The flat writers

namespace detail {

namespace {

// The writers that work on a tree of their own and have no failure text.
template <typename TSymbol>
uint32_t PackOwnTree(EForm eForm, uint8_t* pOutput, const TSymbol* pSymbols, uint32_t nSymbols, uint64_t nCapacity,
                     uint32_t nMaxCodeBits, uint32_t nFailureLength)
{
    // Any failure returns nFailureLength; once created, the tree is destroyed on every path.
    CTree* pTree = CTree::Create(nMaxCodeBits);
    if (pTree == nullptr) {
        return nFailureLength;
    }
    uint32_t nResult = nFailureLength;
    try {
        CHuffmanStreamWriter writer(*pTree, eForm, nCapacity, "QRX::VAV::CHuffmanCoder::CTree");
        if (!writer.BuildCode(pSymbols, nSymbols).Failed()) {
            const uint32_t nDescription = writer.WriteDescription(pOutput);
            uint64_t nCodeBytes = 0;
            if (!writer.WriteCodeBits(pOutput + nDescription, pSymbols, nSymbols, nCodeBytes).Failed()) {
                nResult = static_cast<uint32_t>(nDescription + nCodeBytes);
            }
        }
    } catch (...) {
        nResult = nFailureLength;
    }
    CTree::Destroy(pTree);
    return nResult;
}

}  // namespace

uint32_t PackHuffman(uint8_t* pOutput, const uint16_t* pWords, uint32_t nInputBytes, uint32_t nMaxCodeBits)
{
    // Words are 2 bytes; capacity is 4 bytes per input byte plus slack, failure twice the input
    // bytes.
    return PackOwnTree(EForm::kRunWords16, pOutput, pWords, nInputBytes / 2, 4ull * nInputBytes + kPackHuffmanSlack,
                       nMaxCodeBits, FailureLength(2ull * nInputBytes));
}

uint32_t PackHuffman8to8(uint8_t* pOutput, const uint8_t* pSymbols, uint32_t nInputBytes, uint32_t nMaxCodeBits)
{
    // Bytes: capacity 4 bytes per input byte plus the larger slack.
    return PackOwnTree(EForm::kBytes, pOutput, pSymbols, nInputBytes, 4ull * nInputBytes + kOtherWritersSlack,
                       nMaxCodeBits, FailureLength(2ull * nInputBytes));
}

uint32_t PackHuffman16to8(uint8_t* pOutput, const uint16_t* pSymbols, uint32_t nInputBytes, uint32_t nMaxCodeBits)
{
    try {
        // The coder and its tree go when the function returns.
        CHuffmanCoder coder(nMaxCodeBits);
        uint32_t nBytes = 0;
        const CError error = coder.Pack16to8(pOutput, nBytes, pSymbols, nInputBytes);
        if (error.Failed()) {
            LogError(kLogLevelFlat, u"pack_huffman16to8 %ls", error);
            return FailureLength(2ull * nInputBytes);
        }
        return nBytes;
    } catch (...) {
        return FailureLength(2ull * nInputBytes);
    }
}

uint32_t PackHuffman16(uint16_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits, uint32_t nMaxCodeBits)
{
    try {
        // Input counted in 16-bit units; failure returns twice that count.
        CHuffmanCoder coder(nMaxCodeBits);
        uint32_t nUnits = 0;
        const CError error = coder.Pack(pOutput, nUnits, pWords, nInputUnits);
        if (error.Failed()) {
            LogError(kLogLevelFlat, u"pack_huffman16 %ls", error);
            return FailureLength(2ull * nInputUnits);
        }
        return nUnits;
    } catch (...) {
        return FailureLength(2ull * nInputUnits);
    }
}

uint32_t PackHuffman32to8(uint8_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits, uint32_t nMaxCodeBits)
{
    try {
        CHuffmanCoder coder(nMaxCodeBits);
        uint32_t nBytes = 0;
        const CError error = coder.Pack(pOutput, nBytes, pWords, nInputUnits);
        if (error.Failed()) {
            LogError(kLogLevelFlat, u"pack_huffman32to8 %ls", error);
            return FailureLength(4ull * nInputUnits);
        }
        return nBytes;
    } catch (...) {
        return FailureLength(4ull * nInputUnits);
    }
}

}  // namespace detail

}  // namespace QRX::VAV

uint32_t pack_huffman(uint8_t* pOutput, const uint16_t* pWords, uint32_t nInputBytes)
{
    // A limit of 0 leaves only the reader's code-length limit.
    return QRX::VAV::detail::PackHuffman(pOutput, pWords, nInputBytes, 0);
}

uint32_t pack_huffman16to8(uint8_t* pOutput, const uint16_t* pSymbols, uint32_t nInputBytes)
{
    return QRX::VAV::detail::PackHuffman16to8(pOutput, pSymbols, nInputBytes, 0);
}

uint32_t pack_huffman8to8(uint8_t* pOutput, const uint8_t* pSymbols, uint32_t nInputBytes)
{
    return QRX::VAV::detail::PackHuffman8to8(pOutput, pSymbols, nInputBytes, 0);
}

uint32_t pack_huffman16(uint16_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits)
{
    return QRX::VAV::detail::PackHuffman16(pOutput, pWords, nInputUnits, 0);
}

uint32_t pack_huffman32to8(uint8_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits)
{
    return QRX::VAV::detail::PackHuffman32to8(pOutput, pWords, nInputUnits, 0);
}
