#pragma once

// Huffman coding of the symbols of one packed VAV sub-band. Every call builds its own code from the
// symbols it is given and writes the code tree's description in front of the code bits; a reader
// rebuilds the tree from that description. There are five stream forms:
//
//   writer              reader               symbols                  stream unit, node count field
//   pack_huffman        unpack_huffman       16-bit zero-run words    byte, 16 bits
//   pack_huffman16to8   unpack_huffman8to16  plain 16-bit symbols     byte, 16 bits
//   pack_huffman8to8    unpack_huffman8to8   bytes                    byte, 16 bits
//   pack_huffman16      unpack_huffman16     32-bit zero-run words    16-bit word, 32 bits
//   pack_huffman32to8   unpack_huffman8to32  32-bit zero-run words    byte, 32 bits
//
// Zero-run words: a 16-bit word with bit 15 set is a run of (w & 0x7FFF) zero samples, else bit 14
// set means -(w & 0x3FFF), else the value w. A 32-bit word likewise with bits 31 and 30 and the
// masks 0x7FFFFFFF and 0x3FFFFFFF. The readers expand a run of length 1 to one zero and a run of
// length 0 to nothing.
//
// Writers write at the start of the caller's buffer, which must hold 4 x the input's size in bytes
// + 16 bytes for pack_huffman and + 32 bytes for the others; they never write more. A writer that
// cannot produce a stream its reader takes (more nodes than the count field holds, codes longer
// than the reader takes, a stream that would not fit that buffer, no memory) writes nothing useful
// and returns its failure length, which is larger than its input, so a caller keeping the shortest
// encoding never takes it. An empty input gives a description of an empty tree, which decodes to
// an empty output.
//
// Readers are bounded by the stream length they are given: bytes past it read as 0, and a reader
// that needs more bits than the stream holds fails. They return 0 or a QRXError value: 87 for a
// corrupt stream (the output keeps what was decoded before the failure), 46 when their tables
// cannot be allocated. Nothing is kept between calls; calls on different data may run on any thread.

#include <cstdint>
#include <map>

#include "runtime/error.h"

// Writers. Each returns the stream's length (pack_huffman16: in 16-bit units, the others in bytes).

// Input: nInputBytes / 2 zero-run words. Failure length: 2 x nInputBytes.
uint32_t pack_huffman(uint8_t* pOutput, const uint16_t* pWords, uint32_t nInputBytes);
// Input: nInputBytes / 2 plain symbols, at most 65,535. Failure length: 2 x nInputBytes.
uint32_t pack_huffman16to8(uint8_t* pOutput, const uint16_t* pSymbols, uint32_t nInputBytes);
// Input: nInputBytes bytes. Failure length: 2 x nInputBytes.
uint32_t pack_huffman8to8(uint8_t* pOutput, const uint8_t* pSymbols, uint32_t nInputBytes);
// Input: nInputUnits / 2 zero-run words (the length counts 16-bit units). Output: 16-bit words,
// least significant byte first. Failure length: 2 x nInputUnits.
uint32_t pack_huffman16(uint16_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits);
// Input: nInputUnits / 2 zero-run words (the length counts 16-bit units). Failure length:
// 4 x nInputUnits.
uint32_t pack_huffman32to8(uint8_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits);

// Readers. Each fills the whole output (whole samples only) or fails. The stream is taken as bytes
// so that it may start anywhere inside a payload.

// nOutputBytes / 2 samples.
[[nodiscard]] int32_t unpack_huffman(const uint8_t* pStream, uint32_t nStreamBytes, int16_t* pOutput,
                                     uint32_t nOutputBytes);
// nOutputBytes / 2 symbols.
[[nodiscard]] int32_t unpack_huffman8to16(const uint8_t* pStream, uint32_t nStreamBytes, uint16_t* pOutput,
                                          uint32_t nOutputBytes);
// nOutputBytes symbols.
[[nodiscard]] int32_t unpack_huffman8to8(const uint8_t* pStream, uint32_t nStreamBytes, uint8_t* pOutput,
                                         uint32_t nOutputBytes);
// The stream is nStreamUnits 16-bit words; nOutputUnits / 2 samples (both lengths in 16-bit units).
[[nodiscard]] int32_t unpack_huffman16(const uint8_t* pStream, uint32_t nStreamUnits, int32_t* pOutput,
                                       uint32_t nOutputUnits);
// nOutputBytes / 4 samples.
[[nodiscard]] int32_t unpack_huffman8to32(const uint8_t* pStream, uint32_t nStreamBytes, int32_t* pOutput,
                                          uint32_t nOutputBytes);

namespace QRX::VAV {

namespace detail {
class CHuffmanStreamWriter;
}

// The writing side of the coder: builds a code for the symbols of one call and writes its stream.
class CHuffmanCoder {
public:
    // One node of a code tree, also an element of the frequency list while the tree is built. Every
    // node belongs to the node store of its CTree.
    class CCodeNode {
    public:
        CCodeNode* m_pLeft = nullptr;   // null in a leaf
        CCodeNode* m_pRight = nullptr;
        uint32_t m_nSymbol = 0;
        uint32_t m_nCount = 0;          // occurrences, or the sum of the children's counts
        CCodeNode* m_pPrevious = nullptr;  // frequency list
        CCodeNode* m_pNext = nullptr;
        uint32_t m_nCode = 0;           // branch bits from the root, root-level branch most significant
        uint32_t m_nStreamBits = 0;     // the same bits in stream order: root-level branch in bit 0
        uint8_t m_nCodeLength8 = 0;     // set for byte, plain 16-bit and 16-bit zero-run symbols
        uint16_t m_nCodeLength16 = 0;   // set for 32-bit zero-run words
        bool m_bLeaf = false;
    };

    // The working object of one packing call: the frequency list, the symbol lookups and the nodes.
    // Made by Create from the memory manager's heap class 2 and freed by Destroy.
    class CTree {
    public:
        static constexpr uint32_t kTableSize = 65536;

        // Null when the memory cannot be had. nMaxCodeBits as for the coder.
        [[nodiscard]] static CTree* Create(uint32_t nMaxCodeBits = 0);
        static void Destroy(CTree* pTree);

        CTree(const CTree&) = delete;
        CTree& operator=(const CTree&) = delete;

        // Builds the code of nSymbols plain 16-bit symbols and writes the pack_huffman16to8 description
        // at pOutput, which holds 8 x nSymbols + 32 bytes; nDescriptionBytes receives its length.
        // Code 50 for 65,536 symbols or more, or when the code does not suit the stream.
        [[nodiscard]] CError Pack16to8(uint8_t* pOutput, uint32_t& nDescriptionBytes, const uint16_t* pSymbols,
                                       uint32_t nSymbols);

        // After a code has been built: its root (null for an empty input).
        const CCodeNode* GetRoot() const { return m_pHead; }

    private:
        friend class detail::CHuffmanStreamWriter;

        CTree(int32_t nHeapId, uint32_t nMaxCodeBits);
        ~CTree();

        CCodeNode* m_pHead = nullptr;          // frequency list; after merging the root
        CCodeNode* m_NodeTable[kTableSize];    // by symbol value, or by node number (numbered path)
        uint32_t m_NodeNumbers[kTableSize];    // node number per input value (numbered path)
        std::map<uint32_t, CCodeNode*> m_LargeSymbols;
        bool m_bNodeNumbers = false;           // the numbered path is in use
        bool m_bLargeAlphabet = false;         // the ordered map or the numbered path is in use
        int32_t m_nHeapId;
        CCodeNode* m_pTail = nullptr;
        uint32_t m_nListNodes = 0;             // nodes in the frequency list
        uint32_t m_nMaxCodeBits;
        void* m_pNodeChunks = nullptr;         // the node store: chunks of nodes, freed with the tree
        uint32_t m_nFreeInChunk = 0;
    };

    // nMaxCodeBits 0 keeps each stream's own limit; a smaller value refuses shorter codes already
    // (tests use it to reach the failure path).
    explicit CHuffmanCoder(uint32_t nMaxCodeBits = 0);
    ~CHuffmanCoder();
    CHuffmanCoder(const CHuffmanCoder&) = delete;
    CHuffmanCoder& operator=(const CHuffmanCoder&) = delete;

    // Writes the pack_huffman32to8 stream of nInputUnits / 2 zero-run words; nOutputBytes receives
    // its length. The tree stays with the coder until the next Pack.
    [[nodiscard]] CError Pack(uint8_t* pOutput, uint32_t& nOutputBytes, const uint32_t* pWords, uint32_t nInputUnits);
    // The same for the pack_huffman16 stream; nOutputUnits counts 16-bit units.
    [[nodiscard]] CError Pack(uint16_t* pOutput, uint32_t& nOutputUnits, const uint32_t* pWords,
                              uint32_t nInputUnits);
    // Writes the pack_huffman16to8 stream of nInputBytes / 2 plain symbols.
    [[nodiscard]] CError Pack16to8(uint8_t* pOutput, uint32_t& nOutputBytes, const uint16_t* pSymbols,
                                   uint32_t nInputBytes);

    // The tree of the last Pack, or null.
    const CTree* GetTree() const { return m_pTree; }

private:
    uint32_t m_nMaxCodeBits;
    CTree* m_pTree = nullptr;
};

}  // namespace QRX::VAV

namespace QRX::VAV::detail {

// The longest code each reader takes: one 32-bit fetch at the unit holding the bit position.
inline constexpr uint32_t kHuffmanMaxCodeBits = 25;
inline constexpr uint32_t kHuffman16MaxCodeBits = 17;

// The writers with their code-length limit as a parameter; the public writers pass the limits
// above. A smaller limit lets tests reach the failure path.
uint32_t PackHuffman(uint8_t* pOutput, const uint16_t* pWords, uint32_t nInputBytes, uint32_t nMaxCodeBits);
uint32_t PackHuffman16to8(uint8_t* pOutput, const uint16_t* pSymbols, uint32_t nInputBytes, uint32_t nMaxCodeBits);
uint32_t PackHuffman8to8(uint8_t* pOutput, const uint8_t* pSymbols, uint32_t nInputBytes, uint32_t nMaxCodeBits);
uint32_t PackHuffman16(uint16_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits, uint32_t nMaxCodeBits);
uint32_t PackHuffman32to8(uint8_t* pOutput, const uint32_t* pWords, uint32_t nInputUnits, uint32_t nMaxCodeBits);

}  // namespace QRX::VAV::detail
