#pragma once

// The top-level boxes of a file's bytes, parsed as the file object parses them, for the georeferencing
// tests; the stream stays open for the readers that fetch box data later.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "jp2/geo/gml_boxes.h"
#include "jp2/geo/pcs_box.h"
#include "tests/jp2/box_bytes.h"

namespace QRX::test {

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CParsedBoxes {
public:
    explicit CParsedBoxes(Bytes bytes) : m_Bytes(std::move(bytes)), m_In(m_Bytes)
    {
        m_Top.m_nDataLength = static_cast<int64_t>(m_Bytes.size());
        EXPECT_FALSE(m_Top.Parse(nullptr, m_In.stream).Failed());
    }
    CParsedBoxes(const CParsedBoxes&) = delete;
    CParsedBoxes& operator=(const CParsedBoxes&) = delete;

    // The first GeoJP2 box that holds georeferencing, or null.
    JP2::CJP2Boxes::CPCSBox* GeoJP2()
    {
        for (SDK::CBox* pBox = m_Top.FindBox(JP2::kBoxTypeUUID); pBox != nullptr;
             pBox = m_Top.FindBox(JP2::kBoxTypeUUID, pBox)) {
            auto* pPCS = dynamic_cast<JP2::CJP2Boxes::CPCSBox*>(pBox);
            if (pPCS != nullptr && pPCS->m_bPresent)
                return pPCS;
        }
        return nullptr;
    }
    CError ReadGML(JP2::CJP2Boxes::CGMLJP2Georef& georef, uint32_t nWidth, uint32_t nHeight)
    {
        return georef.Read(m_Top, nullptr, m_In.stream, nWidth, nHeight);
    }

private:
    Bytes m_Bytes;
    CReadStream m_In;
    JP2::CSuperBox m_Top{0};
};

}  // namespace QRX::test
