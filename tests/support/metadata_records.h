#pragma once

// The metadata records of the flat interface in tests: owners that free them, the comparison of a
// metadata record read back with the one that was set, and xmllint's verdict on a document.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "view/metadata_records.h"

namespace QRX::test {

struct SMetadataFree {
    void operator()(QRXFileStatistics* p) const { (void)QRXmetaFreeStatistics(p); }
    void operator()(QRXFileMetaData* p) const { (void)QRXmetaFreeFileMetaData(p); }
    void operator()(QRXRPCData* p) const { (void)QRXmetaFreeRpcData(p); }
    void operator()(char16_t* p) const { QRXMemFree(p); }
};
template <class T>
using OwnedRecord = std::unique_ptr<T, SMetadataFree>;

// Every one of the ten fields, a missing text shown as "(null)".
inline void ExpectSameMetaData(const QRXFileMetaData& seen, const QRXFileMetaData& set)
{
    auto text = [](const char16_t* p) { return p != nullptr ? std::u16string(p) : std::u16string(u"(null)"); };
    for (const QRX::detail::SFileMetaDataElement& element : QRX::detail::kFileMetaDataElements)
        EXPECT_EQ(text(seen.*(element.pField)), text(set.*(element.pField))) << element.pszElement;
}

// The eight values and the histogram of a band.
inline void ExpectSameBand(const QRXBandStats& seen, const QRXBandStats& set)
{
    EXPECT_EQ(std::vector<float>({seen.fMin, seen.fMax, seen.fMean, seen.fMedian, seen.fMode, seen.fStdDev,
                                  seen.fHistMin, seen.fHistMax}),
              std::vector<float>({set.fMin, set.fMax, set.fMean, set.fMedian, set.fMode, set.fStdDev, set.fHistMin,
                                  set.fHistMax}));
    ASSERT_EQ(seen.nHistBucketCount, set.nHistBucketCount);
    if (set.nHistBucketCount > 0) {
        ASSERT_NE(seen.pHistogram, nullptr);
        EXPECT_EQ(std::vector<uint64_t>(seen.pHistogram, seen.pHistogram + seen.nHistBucketCount),
                  std::vector<uint64_t>(set.pHistogram, set.pHistogram + set.nHistBucketCount));
    }
}

// The document written as a UTF-16LE file with a byte-order mark; whether `xmllint --noout`, run as a
// process, accepts it.
inline bool XmllintAccepts(const char16_t* pXml, const std::string& path)
{
    {
        std::ofstream out(path, std::ios::binary);
        out.write("\xFF\xFE", 2);
        for (const char16_t* p = pXml; p != nullptr && *p != 0; ++p) {
            const char bytes[2] = {static_cast<char>(*p & 0xFF), static_cast<char>(*p >> 8)};
            out.write(bytes, 2);
        }
    }
    const int nStatus = std::system(("xmllint --noout '" + path + "' 2>&1").c_str());
    return nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace QRX::test
