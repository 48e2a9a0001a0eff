#pragma once

// The level output of the line-path compressor: the row store that gathers each level's quantised
// lines into rows of blocks, the block-row packer that writes blocks into the level's temporary
// stream and their lengths into the block table, the conversion of that table to offsets, the copies
// of the level streams into the output, the version 2 headers and the version 3 trailing boxes.
//
// Version 2 output: header, level table, block table of (blocks + 1) u64 little-endian offsets from
// the first byte after the table (the last the total), the blocks from the root down; an appended
// opacity file of the same form when the last band is the "AllOpacity" band. Version 3: the boxes
// written by the file object, a table of 12-byte entries (u64 absolute offset, u32 length), the
// blocks, and the boxes after them. Every function returns 0 or a QRXError code.

#include <cstdint>

struct QmfLevel;

namespace QRX {
class CIOStream;
namespace VAV {
class CFile;
}
}  // namespace QRX

// After line y of the level was filtered: gathers it (packs it at once in low-memory mode) and packs
// the row of blocks when it is complete or the level's last line.
int32_t store_qmf_level_line16(QmfLevel* pLevel, uint32_t nLine, float** ppLines);
int32_t store_qmf_level_line32(QmfLevel* pLevel, uint32_t nLine, float** ppLines);
// Packs and writes the current row of blocks.
int32_t pack_qmf_level_block_row16(QmfLevel* pLevel);
int32_t pack_qmf_level_block_row32(QmfLevel* pLevel);

// Turns the block lengths at nTablePos into offsets (version 2: relative, plus the total; version 3:
// absolute offset and length per entry). Leaves the stream just after the table.
int32_t convert_block_table(QmfLevel* pRoot, uint64_t nTablePos, QRX::CIOStream* pStream);
// Copies the level's main temporary stream to pOutput, then closes and deletes it (in every case).
int32_t write_compressed_level(QmfLevel* pLevel, QRX::CIOStream* pOutput);
// The same for the level's opacity stream, into the root's assembled opacity stream.
int32_t write_compressed_level_opacity(QmfLevel* pLevel);
// Copies the assembled opacity stream to the end of pOutput, then closes and deletes it.
int32_t append_opacity_file(QmfLevel* pRoot, QRX::CIOStream* pOutput);
// The main header: version 2 writes it here; other versions let the file object write its boxes over
// the attached tree. Sets the root's block_table_pos.
int32_t write_compressed_preamble(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::VAV::CFile* pFile);
// The appended opacity file's header into pStream; sets the root's opacity_table_pos.
int32_t write_compressed_preamble_opacity(QmfLevel* pRoot, QRX::CIOStream* pStream);
// Version 3: the boxes after the block data, through the file object.
int32_t write_trailing_boxes(QRX::CIOStream* pOutput, uint64_t nTablePos, QRX::VAV::CFile* pFile);
