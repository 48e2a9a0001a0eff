#pragma once

// Process-wide values that the view serves and that later subsystems (JPEG 2000 decoding and
// georeferencing) read or add to.

#include <atomic>
#include <cstdint>

namespace QRX::detail {

// The statistics channels of the views. Channels 0 to 3 are plain counters (0 and 2 signed, 1 and 3
// unsigned); 60 to 66 atomic counters (60, 61, 63, 65 signed; 64, 66 unsigned); 62 is the cell-buffer
// memory counter and lives with the buffers.
struct CViewStatistics {
    std::atomic<int64_t> m_nChannel0{0};   // microseconds spent decoding JPEG 2000 code blocks
    std::atomic<uint64_t> m_nChannel1{0};  // code-block samples decoded
    std::atomic<int64_t> m_nChannel2{0};
    std::atomic<uint64_t> m_nChannel3{0};  // accumulated by the JPEG 2000 code-block reads
    std::atomic<int64_t> m_nChannel60{0};
    std::atomic<int64_t> m_nChannel61{0};
    std::atomic<int64_t> m_nChannel63{0};
    std::atomic<uint64_t> m_nChannel64{0};
    std::atomic<int64_t> m_nChannel65{0};
    std::atomic<uint64_t> m_nChannel66{0};
};
CViewStatistics& ViewStatistics();

}  // namespace QRX::detail

// The JPEG 2000 geodata usage word (initially 10): 0, or up to three different source codes 1, 2 and
// 4 packed three bits each, the first lowest. The setter stores without checking.
uint32_t QRXGetGeodataUsage();
void QRXSetGeodataUsage(uint32_t nUsage);
// True for 0 and every ordered sequence of one to three different codes from {1, 2, 4}.
bool QRXIsValidGeodataUsage(uint32_t nUsage);

namespace QRX::JP2 {

// The georeferencing precision epsilon (single precision, initially the float nearest 1e-9). It lives
// here because the view parameters set it; the JPEG 2000 georeferencing reads it.
float GetGeodataPrecisionEpsilon();
void SetGeodataPrecisionEpsilon(float fEpsilon);

}  // namespace QRX::JP2
