#pragma once

// The header of VAV files of format versions 0 to 2 (and of an appended opacity file), the level tree
// that every VAV format yields, and the block table that locates the blocks.
//
// The level tree is a chain of QmfLevel records: level 0 (the smallest, the root) up to level n - 1,
// then the top record for the full image, which has no blocks of its own. The root owns the block table,
// the header copy and the file information; the caller owns the tree and frees it with
// delete_qmf_levels.

#include <cstdint>

#include "runtime/error.h"
#include "runtime/wide_text.h"

struct QRXFileInfo;
struct qmf_band_state;
struct VavCompressionTask;

namespace QRX {
class CIOStream;
namespace SDK {
class CIndexedDataFile;
}
}  // namespace QRX

struct QmfLevel {
    uint16_t nLevel;     // 0 for the smallest level; the top record holds the number of levels
    uint8_t nLevels;     // levels below the top
    uint8_t nVersion;    // format version (3 in a new record)
    uint8_t nSubBands;   // sub-bands per band at level 0 (4 in a new record)
    uint16_t nBands;
    uint32_t nWidth;
    uint32_t nHeight;
    QmfLevel* pLarger;   // null at the top record
    QmfLevel* pSmaller;  // null at level 0
    QmfLevel* pRoot;     // level 0 (level 0 points at itself)
    QmfLevel* pTop;      // the top record; null in the reader's top record
    uint32_t* pSteps;    // one quantisation step per band
    uint16_t nBlockWidth;
    uint16_t nBlockHeight;
    uint32_t nBlocksAcross;  // ceil(nWidth / nBlockWidth); 0 for a zero block width
    uint32_t nBlocksDown;    // ceil(nHeight / nBlockHeight); 0 for a zero block height
    int32_t nFirstBlock;     // number of the level's first block; top: the blocks of all levels
    uint32_t nHeaderByte2;
    int32_t nColourSpace;
    float fTargetRate;
    // Root: where the compressor writes the file; null in trees read from a file.
    QRX::CIOStream* pOutputStream;
    // Root: the block table held in memory (null when it stays in the file). Levels 1 to n - 1: the
    // address of their first entry within it. Top: null. The entries are little-endian and
    // nBlockEntrySize bytes wide (8: a 64-bit offset; 12: a 64-bit absolute offset and a 32-bit length),
    // so they are read byte-wise.
    uint8_t* pBlockTable;
    uint8_t nBlockEntrySize;  // root: 8 or 12; 0 is taken as 8
    uint8_t bAtOffset;        // 1 when the header was read at an offset (appended opacity file)
    uint8_t bPlainBlockTable; // root: 1 when the table is plain and stays in the file
    float fStepDivisor;
    uint64_t nDataOffset;     // root: position of the first block byte
    int64_t nDataEnd;         // root: position just after the last block
    uint8_t* pHeaderCopy;     // root: the header bytes, when asked for (from QRXMemAlloc)
    uint32_t nHeaderLength;   // root: the header length
    QRXFileInfo* pFileInfo;   // root: the file information made from the header

    // ---- compressor state; zero in trees read from a file (vav/writer/qmf_levels.h) ----
    uint8_t low_memory;        // top record: the whole tree packs each line at once
    uint8_t write_main;        // main-file blocks are produced
    uint8_t write_opacity;     // a version 2 appended opacity file is produced from the last band
    uint8_t pack_scheme;       // scheme of the 32-bit packer
    uint32_t lines_done;       // output lines made so far (top record: input lines read)
    uint32_t child_lines_done; // lines of the larger level consumed so far
    int16_t strip_row;         // lines collected in the current row of blocks
    uint8_t* block_buffer;     // one block of samples, shared by every level; owned by the root
    float** band_inputs;       // per band: where the larger level writes its next low-pass line
    qmf_band_state* bands16;   // band states of the 16-bit pipeline
    qmf_band_state* bands32;   // band states of the 32-bit pipeline
    QRX::CIOStream* level_stream;           // temporary "vav_q_cs" stream of packed main blocks
    char16_t* level_stream_name;
    QRX::CIOStream* level_opacity_stream;   // temporary "vav_q_cs_op" stream of packed opacity blocks
    char16_t* level_opacity_stream_name;
    QRX::CIOStream* opacity_stream;         // root: the assembled appended opacity file ("vav_q_op")
    VavCompressionTask* task;
    uint64_t block_table_pos;   // root: first byte of the first block-table entry
    uint64_t opacity_table_pos; // root: the same in the opacity file
    uint64_t blocks_done;       // blocks of this level written so far
    uint64_t* block_counter;    // counts written main blocks when set (a compressor's status)
    uint64_t counted_memory;    // bytes this level added to the compression memory counter
    // Root: releases what the compressor's allocating set-up made; set by that set-up, so that freeing
    // the tree frees it too.
    void (*release_compression)(QmfLevel* pRoot);
    // Tiled path: a level whose low bands would not fit in memory parks them in these 16 piece files
    // (one per contribution index; an array from new[], owned by the compressor); null otherwise.
    QRX::SDK::CIndexedDataFile* ll_out;
    // Region update: the level's blocks that the update recompresses, first and last column and row
    // (inclusive). Set by the region updater; zero otherwise.
    int32_t update_x0;
    int32_t update_y0;
    int32_t update_x1;
    int32_t update_y1;
};

// The signature byte of the header form.
constexpr uint8_t kVavHeaderSignature = 0x65;
// The 'vav ' box type word of the box form.
constexpr uint32_t kVavSignatureBoxType = 0x76617620;

// A new zeroed record linked between pSmaller and pLarger (either may be null). Null when memory runs
// out.
QmfLevel* create_qmf_level(uint16_t nBlockWidth, uint16_t nBlockHeight, uint16_t nLevel, uint32_t nWidth,
                           uint32_t nHeight, uint16_t nBands, QmfLevel* pSmaller, QmfLevel* pLarger);

// Block-table entries of the tree: the blocks of every record that has a larger neighbour, plus 1.
// Computed in 64 bits; 0 for a null root.
uint64_t get_qmf_tree_nr_blocks(const QmfLevel* pRoot);

// Length of the header form written whole for the tree (fixed part, registration from version 2 on,
// and every level record with one step per band), computed in 64 bits; 0 for a null root. A header
// read shorter than this was cut inside its last level record.
uint64_t get_vav_header_length(const QmfLevel* pRoot);

// Numbers each record's first block and, when the root holds the block table in memory, points each
// level at its first entry: what every reader of a tree needs. 0; 41 for a null root; 87 when the block
// count does not fit.
int32_t link_qmf_level_blocks(QmfLevel* pRoot);

// Frees a tree given by its root (null is ignored), with whatever the compressor made for it.
void delete_qmf_levels(QmfLevel* pRoot);

// Reads the header form at position 0 and returns a new tree, or null on any failure.
QmfLevel* read_vav_header(QRX::CIOStream* pStream, bool bReadBlockTable, bool bKeepHeaderCopy);
// The same for an appended opacity file starting at nOffset.
QmfLevel* read_vav_header_at(QRX::CIOStream* pStream, bool bReadBlockTable, bool bKeepHeaderCopy,
                             int64_t nOffset);

// Entry nIndex of a table held in memory: the offset (8-byte form) or the absolute offset (12-byte
// form), with the length of the 12-byte form in *pnLength when asked for.
int64_t GetBlockTableOffset(const uint8_t* pTable, uint8_t nEntrySize, uint64_t nIndex,
                            uint32_t* pnLength = nullptr);

namespace QRX::VAV {

// The format version of a named local file: 0 to 2 for the header form, 3 for the box form. 120 with
// an empty message when the file cannot be opened or is of neither form.
CError GetFileVersion(const CWideText& name, uint32_t& nVersion);

}  // namespace QRX::VAV
