#pragma once

// The boxes of a version 3 VAV file that describe the image rather than code it: band statistics in
// their first ('csta', read only) and second ('cst2') forms, the compression ratio and time ('autf'),
// the file metadata as XML ('meta') and the rational polynomial coefficients ('rpcd'). They never make
// a file unreadable: content that cannot be read leaves the box empty (or not present) and the parse
// succeeds. Sizes the file declares are checked against the box's data before anything is allocated.
//
// Byte order: big-endian, except the histograms and the whole 'rpcd' content, which are little-endian.

#include <cstdint>
#include <string>

#include "vav/boxes/version3_boxes.h"

struct QRXFileStatistics;
struct QRXFileMetaData;
struct QRXRPCData;

namespace QRX::VAV {

inline constexpr uint32_t kBoxTypeStatistics = 0x63737461;    // 'csta'
inline constexpr uint32_t kBoxTypeStatistics2 = 0x63737432;   // 'cst2'
inline constexpr uint32_t kBoxTypeAutoFilled = 0x61757466;    // 'autf'
inline constexpr uint32_t kBoxTypeFileMetaData = 0x6D657461;  // 'meta'
inline constexpr uint32_t kBoxTypeRpcData = 0x72706364;       // 'rpcd'

// A box that holds one owned statistics record (or none).
class CStatisticsHolder {
public:
    CStatisticsHolder() = default;
    ~CStatisticsHolder();
    CStatisticsHolder(const CStatisticsHolder&) = delete;
    CStatisticsHolder& operator=(const CStatisticsHolder&) = delete;

    const QRXFileStatistics* GetStatistics() const { return m_pStatistics; }
    // Holds a copy (the old record freed); null holds none. 46 when the copy cannot be made.
    QRXError SetStatistics(const QRXFileStatistics* pStatistics);

protected:
    void Free();
    QRXFileStatistics* m_pStatistics = nullptr;
};

// 'csta': count n, one bucket count k for all bands, per band six floats and k counts.
class CVersion3Boxes::CClientStatisticsVAVBox : public SDK::CBox, public CStatisticsHolder {
public:
    static constexpr uint32_t kMaxBands = 1024;
    CClientStatisticsVAVBox();
    // Every band's histogram runs from 0 to 2^depth; the depth is known once the box tree is read.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    void SetBitDepth(uint8_t nDepth);
    // The first form is never written: 48 with a thread text.
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    uint64_t GetPayloadSize() const;
};

// 'cst2': count n, per band eight floats, a bucket count and its counts.
class CVersion3Boxes::CClientStatisticsV2VAVBox : public SDK::CBox, public CStatisticsHolder {
public:
    static constexpr uint32_t kMaxBands = 256;
    CClientStatisticsV2VAVBox();
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Frees a 'csta' box read from the file, then writes in place or at the end (PositionBoxForWrite).
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    void SetVersion1Box(CClientStatisticsVAVBox* pBox) { m_pVersion1Box = pBox; }
    uint64_t GetPayloadSize() const;

private:
    CClientStatisticsVAVBox* m_pVersion1Box = nullptr;
};

// 'autf': the actual compression ratio and the UTC time of compression.
class CVersion3Boxes::CAutoFilledBox : public SDK::CBox {
public:
    explicit CAutoFilledBox(CVersion3Boxes& owner);
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Computes the ratio from the file and its 'vavc' box, takes the time now, and writes the box at
    // the stream's position. 44 "Unable to get time" when the time cannot be had.
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // The ratio of the file's cells to a code stream of nCodestreamLength bytes, and the time now
    // (44 as above); the box's length follows.
    CError Stamp(const QRXFileInfo* pInfo, uint64_t nCodestreamLength);
    // Writes the box as last stamped at the stream's position.
    CError WriteStamped(SDK::CFileBase* pFile, CIOStream& stream);

    float m_fActualRatio = 0.0f;
    std::string m_Time;  // "%Y-%m-%dT%H:%M:%SZ"

private:
    CVersion3Boxes& m_Owner;
};

// 'meta': the file metadata record as a UTF-8 XML text, values escaped.
class CVersion3Boxes::CFileMetaDataBox : public CVersion3Boxes::CXMLBox {
public:
    CFileMetaDataBox();
    ~CFileMetaDataBox() override;
    CFileMetaDataBox(const CFileMetaDataBox&) = delete;
    CFileMetaDataBox& operator=(const CFileMetaDataBox&) = delete;
    // Reads the text into a new record that the box holds until the file takes it (the file's
    // information is filled only once the whole box tree is read); fields not found stay null.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // The record read, handed to the caller (who frees it), or null.
    QRXFileMetaData* TakeParsed();
    // Nothing without a metadata record in the file information.
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // The text the box holds for a record.
    static std::string FormatText(const QRXFileMetaData& metaData);
    // Reads a text into a record's fields (their old texts freed).
    static void ParseText(const std::string& text, QRXFileMetaData& metaData);

private:
    QRXFileMetaData* m_pParsed = nullptr;
};

// 'rpcd': the 92 coefficient doubles, raw little-endian.
class CVersion3Boxes::CRPCDataBox : public SDK::CBox {
public:
    static constexpr uint64_t kPayload = 736;
    CRPCDataBox();
    ~CRPCDataBox() override;
    CRPCDataBox(const CRPCDataBox&) = delete;
    CRPCDataBox& operator=(const CRPCDataBox&) = delete;

    // A box shorter than the record is not present; the record keeps what was read.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    const QRXRPCData* GetRPCData() const { return m_pRpc; }
    // Holds a copy (the old freed); null holds none. 46 when the copy cannot be made.
    QRXError SetRPCData(const QRXRPCData* pRpc);
    uint64_t GetPayloadSize() const { return m_pRpc != nullptr ? kPayload : 0; }

private:
    QRXRPCData* m_pRpc = nullptr;
};

}  // namespace QRX::VAV
