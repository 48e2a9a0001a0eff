/*
 * Tests the Huffman writers and readers across five stream forms, all reached through Write, Read
 * and Expand, which map one list of 32-bit symbols onto each form's own buffer types and length
 * units. Streams are checked three ways: against hand-worked bytes, by round trips on generated
 * inputs, and against CReferenceCoder, which builds the same code by walking lists. Further tests
 * cover the writer's limits on node count, code length and symbol count, and show readers giving 0
 * or 87 on damaged input. Log output is caught by CLogCapture, which replaces the global sink for
 * its lifetime.
 */
#include "vav/coding/huffman_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::VAV::CHuffmanCoder;

// ------------------------------------------------------------------------------------------------
// The five stream forms behind one interface, so that tables of cases can run over all of them.

enum class EForm { kRunWords16, kPlain16, kBytes, kRunWords32Words, kRunWords32Bytes };

// The name of the public writer behind each form, used in traces.
const char* FormName(EForm eForm)
{
    switch (eForm) {
    case EForm::kRunWords16: return "pack_huffman";
    case EForm::kPlain16: return "pack_huffman16to8";
    case EForm::kBytes: return "pack_huffman8to8";
    case EForm::kRunWords32Words: return "pack_huffman16";
    case EForm::kRunWords32Bytes: return "pack_huffman32to8";
    }
    return "";
}

constexpr EForm kAllForms[] = {EForm::kRunWords16, EForm::kPlain16, EForm::kBytes, EForm::kRunWords32Words,
                               EForm::kRunWords32Bytes};

// Forms whose symbols are zero-run words, with bit 15 or 31 as the run flag and bit 14 or 30 as
// the negative flag, and which Expand unrolls.
bool IsRunForm(EForm eForm)
{
    return eForm == EForm::kRunWords16 || eForm == EForm::kRunWords32Words || eForm == EForm::kRunWords32Bytes;
}

bool Is32BitForm(EForm eForm)
{
    return eForm == EForm::kRunWords32Words || eForm == EForm::kRunWords32Bytes;
}

// Bytes per symbol in the writer's input buffer.
uint32_t SymbolBytes(EForm eForm)
{
    return eForm == EForm::kBytes ? 1 : (Is32BitForm(eForm) ? 4 : 2);
}

// The bytes of the symbols and the writer's length argument (bytes, or 16-bit units).
uint32_t InputLength(EForm eForm, size_t nSymbols)
{
    // The 32-bit forms count their length in 16-bit units, e.g. 3 symbols are 12 bytes, passed as
    // 6.
    const uint32_t nBytes = static_cast<uint32_t>(nSymbols * SymbolBytes(eForm));
    return Is32BitForm(eForm) ? nBytes / 2 : nBytes;
}

uint32_t FailureLength(EForm eForm, size_t nSymbols)
{
    // The writer's return on failure: twice the input length, in the unit that writer returns. For
    // example, 5 symbols of kRunWords16 are 10 bytes, giving 20. For kRunWords32Bytes, 6 units (12
    // bytes) give 24 bytes.
    return (eForm == EForm::kRunWords32Bytes ? 4 : 2) * InputLength(eForm, nSymbols);
}

// Writes the stream of the symbols with the given code-length limit (0: the stream's own); the
// result is the writer's return value and the bytes it claims. (A real stream of a tiny input may be
// longer than the failure length, so only decoding tells a stream from a failure.)
struct SWritten {
    // Bytes, or 16-bit units for kRunWords32Words, as the writer returned them.
    uint32_t nResult = 0;
    Bytes stream;
};

SWritten Write(EForm eForm, const std::vector<uint32_t>& symbols, uint32_t nMaxCodeBits = 0)
{
    namespace detail = QRX::VAV::detail;
    const size_t n = symbols.size();
    SWritten written;
    // Four times the input bytes plus 40, filled with 0xCD, leaves room for both a stream and a
    // failure length.
    Bytes buffer(4 * n * SymbolBytes(eForm) + 32 + 8, 0xCD);
    switch (eForm) {
    case EForm::kRunWords16: {
        std::vector<uint16_t> words(symbols.begin(), symbols.end());
        const uint32_t nBytes = InputLength(eForm, n);
        written.nResult = nMaxCodeBits ? detail::PackHuffman(buffer.data(), words.data(), nBytes, nMaxCodeBits)
                                       : pack_huffman(buffer.data(), words.data(), nBytes);
        break;
    }
    case EForm::kPlain16: {
        std::vector<uint16_t> words(symbols.begin(), symbols.end());
        const uint32_t nBytes = InputLength(eForm, n);
        written.nResult = nMaxCodeBits ? detail::PackHuffman16to8(buffer.data(), words.data(), nBytes, nMaxCodeBits)
                                       : pack_huffman16to8(buffer.data(), words.data(), nBytes);
        break;
    }
    case EForm::kBytes: {
        Bytes bytes(symbols.begin(), symbols.end());
        written.nResult = nMaxCodeBits ? detail::PackHuffman8to8(buffer.data(), bytes.data(), n, nMaxCodeBits)
                                       : pack_huffman8to8(buffer.data(), bytes.data(), n);
        break;
    }
    case EForm::kRunWords32Words: {
        // pack_huffman16 writes 16-bit units and returns a count of units, so the stream is 2 *
        // nResult bytes of the copied units.
        std::vector<uint16_t> units(buffer.size() / 2);
        const uint32_t nUnits = InputLength(eForm, n);
        written.nResult = nMaxCodeBits ? detail::PackHuffman16(units.data(), symbols.data(), nUnits, nMaxCodeBits)
                                       : pack_huffman16(units.data(), symbols.data(), nUnits);
        std::memcpy(buffer.data(), units.data(), buffer.size() & ~size_t{1});
        written.stream.assign(buffer.begin(), buffer.begin() + std::min<size_t>(2 * written.nResult, buffer.size()));
        return written;
    }
    case EForm::kRunWords32Bytes: {
        const uint32_t nUnits = InputLength(eForm, n);
        written.nResult = nMaxCodeBits ? detail::PackHuffman32to8(buffer.data(), symbols.data(), nUnits, nMaxCodeBits)
                                       : pack_huffman32to8(buffer.data(), symbols.data(), nUnits);
        break;
    }
    }
    // Clamped to the buffer in case the returned length runs past it.
    written.stream.assign(buffer.begin(), buffer.begin() + std::min<size_t>(written.nResult, buffer.size()));
    return written;
}

// Reads nSamples samples (each widened to 32 bits); the reader's code comes back in nCode.
std::vector<uint32_t> Read(EForm eForm, const Bytes& stream, size_t nSamples, int32_t& nCode,
                           uint32_t nSentinel = 0xA5A5A5A5u)
{
    const auto nStream = static_cast<uint32_t>(stream.size());
    std::vector<uint32_t> samples;
    auto widen = [&](const auto& out) { samples.assign(out.begin(), out.end()); };
    switch (eForm) {
    case EForm::kRunWords16: {
        // The sentinel fills the output so that samples the reader never wrote remain visible. The
        // int16_t samples are widened through uint16_t, so they compare as 16-bit patterns.
        std::vector<int16_t> out(nSamples, static_cast<int16_t>(nSentinel));
        nCode = unpack_huffman(stream.data(), nStream, out.data(), static_cast<uint32_t>(2 * nSamples));
        for (int16_t v : out) samples.push_back(static_cast<uint16_t>(v));
        break;
    }
    case EForm::kPlain16: {
        std::vector<uint16_t> out(nSamples, static_cast<uint16_t>(nSentinel));
        nCode = unpack_huffman8to16(stream.data(), nStream, out.data(), static_cast<uint32_t>(2 * nSamples));
        widen(out);
        break;
    }
    case EForm::kBytes: {
        Bytes out(nSamples, static_cast<uint8_t>(nSentinel));
        nCode = unpack_huffman8to8(stream.data(), nStream, out.data(), static_cast<uint32_t>(nSamples));
        widen(out);
        break;
    }
    case EForm::kRunWords32Words: {
        std::vector<int32_t> out(nSamples, static_cast<int32_t>(nSentinel));
        // This reader takes the stream length in 16-bit units and the output length as two units
        // per 32-bit sample.
        nCode = unpack_huffman16(stream.data(), nStream / 2, out.data(), static_cast<uint32_t>(2 * nSamples));
        widen(out);
        break;
    }
    case EForm::kRunWords32Bytes: {
        std::vector<int32_t> out(nSamples, static_cast<int32_t>(nSentinel));
        // The output length here is in bytes, four per sample.
        nCode = unpack_huffman8to32(stream.data(), nStream, out.data(), static_cast<uint32_t>(4 * nSamples));
        widen(out);
        break;
    }
    }
    return samples;
}

// The samples that the symbols stand for: zero-run words expanded, others as they are (16-bit
// samples as their 16-bit patterns).
std::vector<uint32_t> Expand(EForm eForm, const std::vector<uint32_t>& symbols)
{
    // Plain and byte symbols are already samples.
    if (!IsRunForm(eForm)) {
        return symbols;
    }
    const bool b32 = Is32BitForm(eForm);
    const uint32_t nRun = b32 ? 0x80000000u : 0x8000u;
    const uint32_t nNegative = b32 ? 0x40000000u : 0x4000u;
    const uint32_t nSampleMask = b32 ? 0xFFFFFFFFu : 0xFFFFu;
    std::vector<uint32_t> samples;
    for (uint32_t w : symbols) {
        if (w & nRun) {
            // The run length is the low 15 or 31 bits; 0x8000 adds nothing.
            samples.insert(samples.end(), w & (nRun - 1), 0u);
        } else if (w & nNegative) {
            // A negative magnitude becomes its two's complement in the sample width, e.g. 0x4003
            // in 16 bits is 0xFFFD.
            samples.push_back((0u - (w & (nNegative - 1))) & nSampleMask);
        } else {
            samples.push_back(w);
        }
    }
    return samples;
}

// ------------------------------------------------------------------------------------------------
// A straightforward model of the code construction, walking the lists as the rules describe them.
// The coder keeps extra indexes to avoid the walks; its streams must equal the model's byte for byte.

class CReferenceCoder {
public:
    CReferenceCoder(EForm eForm, const std::vector<uint32_t>& symbols) : m_eForm(eForm)
    {
        // The numbered counting applies only to kRunWords32Bytes when some symbol exceeds 0xFFFE
        // and the input has at most 65,535 symbols, counted with repeats.
        const bool bLarge = std::any_of(symbols.begin(), symbols.end(), [](uint32_t s) { return s > 0xFFFE; });
        if (eForm == EForm::kRunWords32Bytes && bLarge && symbols.size() <= 0xFFFF) {
            CountNumbered(symbols);
        } else {
            for (uint32_t s : symbols) Count(s);
        }
        Merge();
    }

    // Layout: the node count (2 bytes, or 4 for 32-bit forms), then the tree in pre-order, then
    // each symbol's code.
    Bytes Stream(const std::vector<uint32_t>& symbols)
    {
        Bytes out;
        const uint32_t nCountBytes = Is32BitForm(m_eForm) ? 4 : 2;
        // m_Nodes holds leaves and inner nodes alike, so its size is the node count, 2k - 1 for k
        // distinct symbols.
        for (uint32_t i = 0; i < nCountBytes; ++i) out.push_back(static_cast<uint8_t>(m_Nodes.size() >> (8 * i)));
        std::map<uint32_t, std::string> codes;
        if (m_nRoot >= 0) Describe(m_nRoot, "", out, codes);
        uint64_t nBits = 0;
        const size_t nCodeStart = out.size();
        for (uint32_t s : symbols) {
            for (char c : codes[s]) {
                // Code bits fill each byte from the least significant bit, and the first character
                // of a code goes first, e.g. code "10" gives bit 0 set and bit 1 clear.
                if (nBits % 8 == 0) out.push_back(0);
                if (c == '1') out.back() |= static_cast<uint8_t>(1u << (nBits % 8));
                ++nBits;
            }
        }
        // The 16-bit-unit form pads its code bytes to an even count.
        if (m_eForm == EForm::kRunWords32Words && (out.size() - nCodeStart) % 2) out.push_back(0);
        return out;
    }

    // Code strings ('0' left, '1' right) by symbol.
    std::map<uint32_t, std::string> Codes()
    {
        Bytes ignored;
        std::map<uint32_t, std::string> codes;
        if (m_nRoot >= 0) Describe(m_nRoot, "", ignored, codes);
        return codes;
    }

private:
    // A node with nLeft < 0 is a leaf. Inner nodes carry 0 as nSymbol and point to their children
    // by index into m_Nodes.
    struct SNode {
        uint32_t nSymbol;
        uint64_t nCount;
        int nLeft = -1;
        int nRight = -1;
    };
    using Position = std::list<int>::iterator;

    // A new leaf starts with count 1, so the first sighting also counts.
    int NewLeaf(uint32_t nSymbol)
    {
        m_Nodes.push_back(SNode{nSymbol, 1});
        return static_cast<int>(m_Nodes.size() - 1);
    }

    // Keeps m_List in non-increasing count order, with earlier symbols first among equal counts. A
    // new symbol joins the tail; an incremented one moves forward only past nodes with a strictly
    // smaller count, and lands behind equal ones.
    void Count(uint32_t nSymbol)
    {
        auto found = m_Where.find(nSymbol);
        if (found == m_Where.end()) {
            m_List.push_back(NewLeaf(nSymbol));
            m_Where[nSymbol] = std::prev(m_List.end());
            return;
        }
        Position it = found->second;
        const int n = *it;
        ++m_Nodes[n].nCount;
        // Nothing moves while the node in front still has at least the new count.
        if (it == m_List.begin() || m_Nodes[*std::prev(it)].nCount >= m_Nodes[n].nCount) return;
        Position walk = std::prev(it);
        m_List.erase(it);
        while (m_Nodes[*walk].nCount < m_Nodes[n].nCount && walk != m_List.begin()) --walk;
        // The walk stops either on a node with a count at least as large, and the symbol goes
        // after it, or at the head when every node in front had less.
        Position at = m_Nodes[*walk].nCount >= m_Nodes[n].nCount ? std::next(walk) : m_List.begin();
        found->second = m_List.insert(at, n);
    }

    // The three ranges are counted in pass order, so ties are ordered by pass before arrival. All
    // other values become leaves in ascending value order at the tail, with their full counts but
    // never reordered by count.
    void CountNumbered(const std::vector<uint32_t>& symbols)
    {
        const std::pair<uint32_t, uint32_t> passes[] = {{0, 0xFFFF}, {0x10000, 0x1FFFE}, {0x40000001, 0x4000FFFF}};
        auto inPass = [&](uint32_t s) {
            return std::any_of(std::begin(passes), std::end(passes),
                               [s](const auto& p) { return s >= p.first && s <= p.second; });
        };
        for (const auto& pass : passes) {
            for (uint32_t s : symbols) {
                if (s >= pass.first && s <= pass.second) Count(s);
            }
        }
        std::map<uint32_t, int> rest;
        for (uint32_t s : symbols) {
            if (inPass(s)) continue;
            auto found = rest.find(s);
            if (found == rest.end()) {
                rest[s] = NewLeaf(s);
            } else {
                ++m_Nodes[found->second].nCount;
            }
        }
        for (const auto& entry : rest) m_List.push_back(entry.second);
    }

    // Repeatedly joins the two front nodes, the first as left child and the second as right. E.g.
    // for counts A4 B2 C1 D1, AB is formed first and goes to the back; then CD goes to the front,
    // giving C 00, D 01, A 10, B 11.
    void Merge()
    {
        while (m_List.size() > 1) {
            const int a = m_List.front();
            m_List.pop_front();
            const int b = m_List.front();
            m_List.pop_front();
            m_Nodes.push_back(SNode{0, m_Nodes[a].nCount + m_Nodes[b].nCount, a, b});
            const int n = static_cast<int>(m_Nodes.size() - 1);
            // The new node goes to the front when its count is at most the front's. Otherwise it
            // goes after the run of following nodes whose counts are smaller than its own.
            if (m_List.empty() || m_Nodes[n].nCount <= m_Nodes[m_List.front()].nCount) {
                m_List.push_front(n);
                continue;
            }
            Position it = m_List.begin();
            while (std::next(it) != m_List.end() && m_Nodes[*std::next(it)].nCount < m_Nodes[n].nCount) ++it;
            m_List.insert(std::next(it), n);
        }
        // No symbols leave no root, and Stream then writes only the count 0.
        m_nRoot = m_List.empty() ? -1 : m_List.front();
    }

    // Pre-order: an inner node is one zero byte, or one zero unit of two bytes for the 16-bit-unit
    // form, followed by its left subtree ('0') and its right subtree ('1').
    void Describe(int n, const std::string& code, Bytes& out, std::map<uint32_t, std::string>& codes)
    {
        const SNode& node = m_Nodes[n];
        if (node.nLeft < 0) {
            codes[node.nSymbol] = code;
            AppendLeaf(node.nSymbol, out);
            return;
        }
        out.push_back(0);
        if (m_eForm == EForm::kRunWords32Words) out.push_back(0);
        Describe(node.nLeft, code + "0", out, codes);
        Describe(node.nRight, code + "1", out, codes);
    }

    // The short form is 0x40 with flag bits (0x20 run, 0x10 negative) and a 4-bit magnitude. Long
    // forms are a tag followed by little-endian value bytes, e.g. 0x4003 in kRunWords16 is 0x53,
    // and 200 in kPlain16 is 0x81, 0xC8.
    void AppendLeaf(uint32_t s, Bytes& out) const
    {
        auto le = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        const uint32_t m = s & 0x3FFFFFFF;
        switch (m_eForm) {
        case EForm::kRunWords16:
            if ((s & 0x3FFF) <= 15) {
                out.push_back(static_cast<uint8_t>(0x40 | (s & 0x8000 ? 0x20 : 0) | (s & 0x4000 ? 0x10 : 0) | (s & 15)));
            } else {
                out.push_back(0x80);
                le(s, 2);
            }
            break;
        case EForm::kPlain16:
            if (s <= 15) {
                out.push_back(static_cast<uint8_t>(0x40 + s));
            } else if (s <= 255) {
                out.push_back(0x81);
                le(s, 1);
            } else {
                out.push_back(0x80);
                le(s, 2);
            }
            break;
        case EForm::kBytes:
            if (s <= 15) {
                out.push_back(static_cast<uint8_t>(0x40 + s));
            } else {
                out.push_back(0x80);
                le(s, 1);
            }
            break;
        case EForm::kRunWords32Words:
            if (m <= 15) {
                // The 16-bit-unit form writes its short leaf as a two-byte unit and its long leaf
                // as the unit 0x8000 followed by 4 value bytes.
                le(0x40 | (s & 0x80000000u ? 0x20 : 0) | (s & 0x40000000u ? 0x10 : 0) | (s & 15), 2);
            } else {
                le(0x8000, 2);
                le(s, 4);
            }
            break;
        case EForm::kRunWords32Bytes: {
            const bool bNegative = (s & 0x40000000u) != 0;
            if (m <= 15) {
                out.push_back(static_cast<uint8_t>(0x40 | (s & 0x80000000u ? 0x20 : 0) | (bNegative ? 0x10 : 0) | (s & 15)));
            } else if (s & 0x80000000u) {
                out.push_back(0x86);
                le(s, 4);
            } else if (m <= 0xFF) {
                // Tags 0x80, 0x82, 0x84 and 0x86 carry 1 to 4 value bytes, and the odd tag marks a
                // negative. E.g. 0x40000100 has magnitude 0x100, so it becomes 0x83, 0x00, 0x01.
                out.push_back(bNegative ? 0x81 : 0x80);
                le(s, 1);
            } else if (m <= 0xFFFF) {
                out.push_back(bNegative ? 0x83 : 0x82);
                le(s, 2);
            } else if (m <= 0xFFFFFF) {
                out.push_back(bNegative ? 0x85 : 0x84);
                le(s, 3);
            } else {
                out.push_back(bNegative ? 0x87 : 0x86);
                le(s, 4);
            }
            break;
        }
        }
    }

    EForm m_eForm;
    std::vector<SNode> m_Nodes;
    std::list<int> m_List;
    // List iterators stay valid across other inserts and erases, so each symbol's stored position
    // remains usable while counting.
    std::map<uint32_t, Position> m_Where;
    int m_nRoot = -1;
};

// ------------------------------------------------------------------------------------------------
// Inputs

// Laplacian-like small values (two-sided geometric), some runs for the run forms.
std::vector<uint32_t> Coefficients(EForm eForm, size_t n, double dSpread, uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    // Geometric with p = 1 / (1 + spread) has mean spread, e.g. spread 4 gives p = 0.2 and a mean
    // of 4.
    std::geometric_distribution<int> magnitude(1.0 / (1.0 + dSpread));
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> runLength(0, 40);
    std::vector<uint32_t> symbols;
    const bool b32 = Is32BitForm(eForm);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t m = static_cast<uint32_t>(magnitude(random));
        if (!IsRunForm(eForm)) {
            symbols.push_back(eForm == EForm::kBytes ? (m & 0xFF) : (m & 0xFFFF));
        } else if (m == 0 && coin(random)) {
            symbols.push_back((b32 ? 0x80000000u : 0x8000u) | static_cast<uint32_t>(runLength(random)));
        } else {
            const uint32_t nMax = b32 ? 0x3FFFFFFFu : 0x3FFFu;
            symbols.push_back(std::min(m, nMax) | (coin(random) ? (b32 ? 0x40000000u : 0x4000u) : 0));
        }
    }
    return symbols;
}

// Values in each of the four passes of the numbered path: 0..0xFFFF, 0x10000..0x1FFFE,
// 0x40000001..0x4000FFFF and everything else (large values, large negatives, long runs).
std::vector<uint32_t> FourPassWords(size_t n, uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<uint32_t> low(0, 40);
    std::vector<uint32_t> words;
    for (size_t i = 0; i < n; ++i) {
        // Kinds 0 to 7 each give one value range. Kinds 8 and 9 give small values, so about a
        // fifth of the words fall in the first pass.
        switch (kind(random)) {
        case 0: words.push_back(0x10000 + low(random)); break;
        case 1: words.push_back(0x1FFFE - low(random)); break;
        case 2: words.push_back(0x40000001 + low(random)); break;
        case 3: words.push_back(0x4000FFFF); break;
        case 4: words.push_back(0x3FFFFF00u + low(random)); break;
        case 5: words.push_back(0x7FFF0000u + low(random)); break;
        case 6: words.push_back(0x80000010u + low(random)); break;
        case 7: words.push_back(0xFFFF); break;
        default: words.push_back(low(random)); break;
        }
    }
    return words;
}

void ExpectRoundTrip(EForm eForm, const std::vector<uint32_t>& symbols, const std::string& what)
{
    SCOPED_TRACE(std::string(FormName(eForm)) + ": " + what + ", " + std::to_string(symbols.size()) + " symbols");
    const SWritten written = Write(eForm, symbols);
    const std::vector<uint32_t> expected = Expand(eForm, symbols);
    int32_t nCode = -1;
    EXPECT_EQ(Read(eForm, written.stream, expected.size(), nCode), expected);
    EXPECT_EQ(nCode, 0);
}

// Captures the codec messages of the wide sink.
class CLogCapture : public QRX::ILogSink {
public:
    // Only one capture should be alive at a time, since construction installs it as the global
    // sink and destruction removes any sink.
    CLogCapture()
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~CLogCapture() override { QRXLogSetSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        // Only wide-text messages of the codec category are kept, with their level.
        if (std::u16string(pCategory) == QRXLogCategoryCodec) m_Messages.push_back({nLevel, pText});
    }

    std::vector<std::pair<uint32_t, std::u16string>> m_Messages;
};

// ------------------------------------------------------------------------------------------------
// Worked values

TEST(HuffmanCoderWorkedValues, FourSymbolsOfCountsFourTwoOneOne)
{
    // AAAA BB C D: A and B merge first, then C and D; all codes have two bits: C 00, D 01, A 10, B 11.
    const std::vector<uint16_t> symbols = {1, 1, 1, 1, 2, 2, 3, 4};
    CHuffmanCoder coder;
    uint8_t buffer[64] = {};
    uint32_t nBytes = 0;
    // Length 16 is in bytes, for 8 16-bit symbols. All values are at most 15, so the leaves take
    // the same short form as in the byte stream compared below.
    ASSERT_FALSE(coder.Pack16to8(buffer, nBytes, symbols.data(), 16).Failed());
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> codes;  // symbol -> code, length
    // Walks the coder's own tree and records each leaf's code value and code length.
    std::function<void(const CHuffmanCoder::CCodeNode*)> collect = [&](const CHuffmanCoder::CCodeNode* pNode) {
        if (pNode->m_bLeaf) {
            codes[pNode->m_nSymbol] = {pNode->m_nCode, pNode->m_nCodeLength8};
            return;
        }
        collect(pNode->m_pLeft);
        collect(pNode->m_pRight);
    };
    collect(coder.GetTree()->GetRoot());
    const std::map<uint32_t, std::pair<uint32_t, uint32_t>> expected = {
        {3, {0b00, 2}}, {4, {0b01, 2}}, {1, {0b10, 2}}, {2, {0b11, 2}}};
    EXPECT_EQ(codes, expected);

    // The byte stream: count 7, pre-order (root, CD node, C, D, AB node, A, B), then the code bits
    // from the least significant bit: A A A A = 01 01 01 01, B B C D = 11 11 00 10.
    const Bytes stream = {0x07, 0x00, 0x00, 0x00, 0x43, 0x44, 0x00, 0x41, 0x42, 0x55, 0x8F};
    EXPECT_EQ(Write(EForm::kBytes, {1, 1, 1, 1, 2, 2, 3, 4}).stream, stream);
    // The byte-form writer and the coder's 16-to-8 pack must produce the same bytes.
    EXPECT_EQ(Bytes(buffer, buffer + nBytes), stream);
}

TEST(HuffmanCoderWorkedValues, SmallStreams)
{
    struct SCase {
        const char* pWhat;
        EForm eForm;
        std::vector<uint32_t> symbols;
        Bytes stream;
    };
    const SCase cases[] = {
        // Two symbols once each: the first to appear is the head and gets code 0.
        {"two symbols", EForm::kBytes, {5, 9}, {0x03, 0x00, 0x00, 0x45, 0x49, 0x02}},
        {"two symbols, other order", EForm::kBytes, {9, 5}, {0x03, 0x00, 0x00, 0x49, 0x45, 0x02}},
        // One distinct symbol: the description alone.
        {"one symbol", EForm::kRunWords16, {7, 7, 7}, {0x01, 0x00, 0x47}},
        {"one negative", EForm::kRunWords16, {0x4003}, {0x01, 0x00, 0x53}},
        {"one run", EForm::kRunWords32Bytes, {0x80000005u}, {0x01, 0x00, 0x00, 0x00, 0x65}},
        {"one word", EForm::kRunWords32Words, {0x12345}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x45, 0x23, 0x01, 0x00}},
        {"no symbols", EForm::kPlain16, {}, {0x00, 0x00}},
        // Leaf forms.
        {"16-bit leaves", EForm::kPlain16, {200, 200, 0x1234}, {0x03, 0x00, 0x00, 0x81, 0xC8, 0x80, 0x34, 0x12, 0x04}},
        {"zero-run leaves", EForm::kRunWords16, {0x4010, 0x4010, 0x8010},
         {0x03, 0x00, 0x00, 0x80, 0x10, 0x40, 0x80, 0x10, 0x80, 0x04}},
        {"32-bit leaves", EForm::kRunWords32Bytes, {0x40000100u, 0x40000100u, 0x01000000u},
         {0x03, 0x00, 0x00, 0x00, 0x00, 0x83, 0x00, 0x01, 0x86, 0x00, 0x00, 0x00, 0x01, 0x04}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pWhat);
        const SWritten written = Write(c.eForm, c.symbols);
        EXPECT_EQ(written.stream, c.stream);
        const std::vector<uint32_t> expected = Expand(c.eForm, c.symbols);
        int32_t nCode = -1;
        // The expected stream must also decode back to the samples.
        EXPECT_EQ(Read(c.eForm, c.stream, expected.size(), nCode), expected);
        EXPECT_EQ(nCode, 0);
    }
}

TEST(HuffmanCoderWorkedValues, SingleLeafDecodesWithoutConsumingBits)
{
    // The description alone fills any output length; nothing is read beyond it.
    const Bytes stream = {0x01, 0x00, 0x47};
    int32_t nCode = -1;
    // Three bytes fill 1000 samples.
    EXPECT_EQ(Read(EForm::kRunWords16, stream, 1000, nCode), std::vector<uint32_t>(1000, 7));
    EXPECT_EQ(nCode, 0);
}

TEST(HuffmanCoderWorkedValues, ZeroRuns)
{
    struct SCase {
        const char* pWhat;
        EForm eForm;
        std::vector<uint32_t> symbols;
        size_t nSamples;
        int32_t nCode;
        std::vector<uint32_t> output;  // sentinel 0xA5.. marks what was not written
    };
    const uint32_t s16 = 0xA5A5;
    const uint32_t s32 = 0xA5A5A5A5u;
    // A run longer than the space left gives 87, and the run writes none of its zeros; only
    // samples decoded before it, like the 3, are kept. Unlike encoding 6 of the block unpacker, a
    // run of length 0 here adds nothing.
    const SCase cases[] = {
        {"run filling the output", EForm::kRunWords16, {3, 0x8004}, 5, 0, {3, 0, 0, 0, 0}},
        {"run one longer than the output", EForm::kRunWords16, {3, 0x8004}, 4, 87, {3, s16, s16, s16}},
        {"single-leaf run filling the output", EForm::kRunWords16, {0x8005}, 5, 0, {0, 0, 0, 0, 0}},
        {"single-leaf run one longer", EForm::kRunWords16, {0x8005}, 4, 87, {s16, s16, s16, s16}},
        {"32-bit run one longer", EForm::kRunWords32Bytes, {3, 0x80000004u}, 4, 87, {3, s32, s32, s32}},
        {"16-bit units run one longer", EForm::kRunWords32Words, {3, 0x80000004u}, 4, 87, {3, s32, s32, s32}},
        // A run of length 1 is one zero; of length 0 nothing.
        {"runs of length 1 and 0", EForm::kRunWords16, {0x8001, 0x8000, 5}, 2, 0, {0, 5}},
        {"32-bit runs of length 1 and 0", EForm::kRunWords32Bytes, {0x80000001u, 0x80000000u, 5}, 2, 0, {0, 5}},
        {"16-bit units runs of length 1 and 0", EForm::kRunWords32Words, {0x80000001u, 0x80000000u, 5}, 2, 0, {0, 5}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pWhat);
        const SWritten written = Write(c.eForm, c.symbols);
        int32_t nCode = -1;
        EXPECT_EQ(Read(c.eForm, written.stream, c.nSamples, nCode), c.output);
        EXPECT_EQ(nCode, c.nCode);
    }
}

TEST(HuffmanCoderWorkedValues, Unpack8to32WithOutputShorterThanOneSample)
{
    const SWritten written = Write(EForm::kRunWords32Bytes, {1, 2, 3});
    for (uint32_t nOutputBytes = 1; nOutputBytes <= 3; ++nOutputBytes) {
        // Outputs of 1 to 3 bytes hold no whole 32-bit sample: the reader returns 0 and leaves the
        // value untouched.
        int32_t output = 0x5A5A5A5A;
        EXPECT_EQ(unpack_huffman8to32(written.stream.data(), static_cast<uint32_t>(written.stream.size()), &output,
                                      nOutputBytes),
                  0);
        EXPECT_EQ(output, 0x5A5A5A5A);
    }
}

TEST(HuffmanCoderWorkedValues, Pack16to8SymbolLimit)
{
    std::vector<uint16_t> symbols(65536);
    for (size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<uint16_t>(i % 300);
    Bytes buffer(4 * 2 * symbols.size() + 32);

    CLogCapture log;
    // 65,535 symbols of 300 distinct values are accepted and compress below the input size.
    const uint32_t nGood = pack_huffman16to8(buffer.data(), symbols.data(), 2 * 65535);
    ASSERT_LT(nGood, 2u * 65535);
    EXPECT_TRUE(log.m_Messages.empty());
    std::vector<uint16_t> decoded(65535);
    EXPECT_EQ(unpack_huffman8to16(buffer.data(), nGood, decoded.data(), 2 * 65535), 0);
    // Compares the decoded 65,535 words with the first 65,535 input words.
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), symbols.begin()));

    // At 65,536 symbols the writer fails: it returns 4 * 65,536, twice the input bytes, and logs
    // three messages from the inner level outward.
    EXPECT_EQ(pack_huffman16to8(buffer.data(), symbols.data(), 2 * 65536), 4u * 65536);
    const std::u16string full = u"An error has occurred: Error 50\"Could not perform compression\" ";
    const std::vector<std::pair<uint32_t, std::u16string>> expected = {
        {40000, u"CHuffmanCoder::CTree::Pack16to8 nSymbols 65536 >= 65536"},
        {40000, u"CHuffmanCoder::Pack16to8 " + full},
        {30000, u"pack_huffman16to8 " + full},
    };
    EXPECT_EQ(log.m_Messages, expected);
}

// ------------------------------------------------------------------------------------------------
// Round trips and the reference model

TEST(HuffmanCoderRoundTrip, EveryFormOnGeneratedInputs)
{
    const size_t sizes[] = {1, 2, 3, 17, 64 * 64, 256 * 256};
    const double spreads[] = {0.3, 4.0, 300.0};
    uint32_t nSeed = 1;
    for (EForm eForm : kAllForms) {
        for (size_t n : sizes) {
            // 65,536 symbols exceed the 16-to-8 limit shown in Pack16to8SymbolLimit.
            if (eForm == EForm::kPlain16 && n > 0xFFFF) continue;
            for (double dSpread : spreads) {
                ExpectRoundTrip(eForm, Coefficients(eForm, n, dSpread, nSeed++), "coefficients");
            }
            std::mt19937 random(nSeed++);
            std::vector<uint32_t> uniform(n);
            // The 16-bit forms stay below 0x8000, so run forms never get the run flag. The 32-bit
            // forms stay below both flags, and bytes take all 256 values.
            const uint32_t nMax = eForm == EForm::kBytes ? 0xFF : (Is32BitForm(eForm) ? 0x3FFFFFFF : 0x7FFF);
            for (uint32_t& s : uniform) s = random() % (nMax + 1);
            ExpectRoundTrip(eForm, uniform, "uniform");
        }
    }
}

TEST(HuffmanCoderRoundTrip, LargeThirtyTwoBitAlphabets)
{
    // The numbered path (at most 65,535 values, values in every pass), the ordered map (more values,
    // and always for the 16-bit-unit stream), and the direct table (every value at most 0xFFFE).
    for (EForm eForm : {EForm::kRunWords32Bytes, EForm::kRunWords32Words}) {
        ExpectRoundTrip(eForm, FourPassWords(1000, 7), "four passes");
        ExpectRoundTrip(eForm, FourPassWords(65535, 8), "four passes, 65,535 values");
        ExpectRoundTrip(eForm, FourPassWords(65536, 9), "four passes, 65,536 values");
        ExpectRoundTrip(eForm, FourPassWords(200000, 10), "four passes, 200,000 values");
        std::vector<uint32_t> distinct(70000);
        // 7919 shares no factor with 70,000 (2^4 * 5^4 * 7), so i * 7919 % 70000 visits each of
        // 0..69,999 once. Adding 0x20000 puts every value outside all three passes.
        for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = 0x20000 + static_cast<uint32_t>(i * 7919 % 70000);
        ExpectRoundTrip(eForm, distinct, "70,000 distinct large values");
        ExpectRoundTrip(eForm, {0xFFFE, 0, 0xFFFE, 5}, "direct table");
    }
}

TEST(HuffmanCoderReference, StreamsEqualTheStraightforwardModel)
{
    uint32_t nSeed = 100;
    for (EForm eForm : kAllForms) {
        for (size_t n : {size_t{1}, size_t{2}, size_t{9}, size_t{300}, size_t{5000}}) {
            for (double dSpread : {0.5, 3.0, 60.0}) {
                const std::vector<uint32_t> symbols = Coefficients(eForm, n, dSpread, nSeed++);
                SCOPED_TRACE(std::string(FormName(eForm)) + " n=" + std::to_string(n) + " spread=" + std::to_string(dSpread));
                // The writer's stream must equal the reference model byte for byte.
                EXPECT_EQ(Write(eForm, symbols).stream, CReferenceCoder(eForm, symbols).Stream(symbols));
            }
        }
    }
    for (EForm eForm : {EForm::kRunWords32Bytes, EForm::kRunWords32Words}) {
        for (size_t n : {size_t{40}, size_t{3000}, size_t{70000}}) {
            const std::vector<uint32_t> symbols = FourPassWords(n, nSeed++);
            SCOPED_TRACE(std::string(FormName(eForm)) + " four passes n=" + std::to_string(n));
            EXPECT_EQ(Write(eForm, symbols).stream, CReferenceCoder(eForm, symbols).Stream(symbols));
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Writer guard

TEST(HuffmanCoderGuard, TooManyDistinctWordsForTheCountField)
{
    // 32,769 distinct words need 65,537 nodes, more than a 16-bit count holds.
    std::vector<uint32_t> words;
    // For i up to 0x7FFF the word is i; i = 0x8000 gives 0xC000. That makes 32,769 distinct words.
    for (uint32_t i = 0; i <= 32768; ++i) words.push_back(i % 0x4000 | (i >= 0x4000 ? 0x4000 : 0) | (i >= 0x8000 ? 0x8000 : 0));
    std::sort(words.begin(), words.end());
    ASSERT_EQ(std::unique(words.begin(), words.end()), words.end());
    // Both 16-bit writers must return their failure length.
    EXPECT_EQ(Write(EForm::kRunWords16, words).nResult, FailureLength(EForm::kRunWords16, words.size()));
    EXPECT_EQ(Write(EForm::kPlain16, words).nResult, FailureLength(EForm::kPlain16, words.size()));
    // After sorting, the last word is 0xC000; without it, 32,768 words need 65,535 nodes, which
    // still fit.
    words.pop_back();
    ExpectRoundTrip(EForm::kRunWords16, words, "32,768 distinct words");
}

TEST(HuffmanCoderGuard, CodeLengthLimitFailsEveryWriter)
{
    // Five distinct symbols need codes of at least three bits somewhere.
    const std::vector<uint32_t> symbols = {1, 2, 3, 4, 5, 1, 1, 2};
    const std::vector<uint32_t> twoSymbols = {1, 2, 1};
    for (EForm eForm : kAllForms) {
        SCOPED_TRACE(FormName(eForm));
        EXPECT_EQ(Write(eForm, symbols, 2).nResult, FailureLength(eForm, symbols.size()));
        int32_t nCode = -1;
        // A limit of 1 bit is enough for two symbols. No run words are present, so the input is
        // also the expected output.
        EXPECT_EQ(Read(eForm, Write(eForm, twoSymbols, 1).stream, 3, nCode), twoSymbols);
        EXPECT_EQ(nCode, 0);
    }
}

TEST(HuffmanCoderGuard, CoderReportsTheFailure)
{
    const std::vector<uint32_t> words = {1, 2, 3, 4, 5};
    // The argument 2 limits codes to two bits, too few for five distinct words.
    CHuffmanCoder coder(2);
    uint8_t buffer[256];
    uint32_t nBytes = 99;
    // Length 10 is in bytes, for five 16-bit words.
    const QRX::CError error = coder.Pack(buffer, nBytes, words.data(), 10);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_COMPRESSION);
    // On failure the coder reports 0 bytes, whatever nBytes held before.
    EXPECT_EQ(nBytes, 0u);
}

// ------------------------------------------------------------------------------------------------
// Readers and corrupt or unusual streams

// A right-leaning chain of n + 1 leaves: symbol i has code 1^i 0, the last 1^n. Codes far longer
// than one fetch.
Bytes ChainStream(EForm eForm, uint32_t nDepth, const std::vector<uint32_t>& symbols)
{
    const bool bWords = eForm == EForm::kRunWords32Words;
    Bytes out;
    // nDepth inner nodes and nDepth + 1 leaves.
    const uint32_t nNodes = 2 * nDepth + 1;
    for (uint32_t i = 0; i < (Is32BitForm(eForm) ? 4u : 2u); ++i) out.push_back(static_cast<uint8_t>(nNodes >> (8 * i)));
    auto unit = [&](uint32_t v) {
        out.push_back(static_cast<uint8_t>(v));
        if (bWords) out.push_back(static_cast<uint8_t>(v >> 8));
    };
    for (uint32_t i = 0; i < nDepth; ++i) {
        unit(0);
        // Tag 0x80 is each form's long positive leaf: 1 value byte for kBytes and
        // kRunWords32Bytes, 2 for the 16-bit forms, and 4 after the unit 0x8000 for 16-bit units.
        unit(0x80);  // leaf i in its long form
        out.push_back(static_cast<uint8_t>(i));
        if (eForm == EForm::kPlain16 || eForm == EForm::kRunWords16) out.push_back(0);
        if (bWords) out.insert(out.end(), {0, 0, 0});
        if (eForm == EForm::kRunWords32Bytes) out.back() = static_cast<uint8_t>(i);
    }
    unit(0x80);
    out.push_back(static_cast<uint8_t>(nDepth));
    if (eForm == EForm::kPlain16 || eForm == EForm::kRunWords16) out.push_back(0);
    if (bWords) out.insert(out.end(), {0, 0, 0});
    uint64_t nBits = 0;
    const size_t nStart = out.size();
    auto bit = [&](bool b) {
        if (nBits % 8 == 0) out.push_back(0);
        if (b) out.back() |= static_cast<uint8_t>(1u << (nBits % 8));
        ++nBits;
    };
    for (uint32_t s : symbols) {
        // Symbol s is s one-bits followed by a zero, except the deepest leaf, which needs no zero.
        for (uint32_t i = 0; i < s; ++i) bit(true);
        if (s < nDepth) bit(false);
    }
    if (bWords && (out.size() - nStart) % 2) out.push_back(0);
    return out;
}

TEST(HuffmanCoderReader, CodesLongerThanOneFetch)
{
    // With depth 150, codes run up to 150 bits.
    const uint32_t nDepth = 150;
    std::vector<uint32_t> symbols;
    std::mt19937 random(3);
    for (int i = 0; i < 400; ++i) symbols.push_back(random() % (nDepth + 1));
    // The deepest and shallowest codes are included for certain.
    symbols.push_back(nDepth);
    symbols.push_back(0);
    for (EForm eForm : kAllForms) {
        SCOPED_TRACE(FormName(eForm));
        const Bytes stream = ChainStream(eForm, nDepth, symbols);
        int32_t nCode = -1;
        EXPECT_EQ(Read(eForm, stream, symbols.size(), nCode), symbols);
        EXPECT_EQ(nCode, 0);
    }
}

TEST(HuffmanCoderReader, CorruptStreamsGive87)
{
    struct SCase {
        const char* pWhat;
        EForm eForm;
        Bytes stream;
        size_t nSamples;
    };
    // "child slot at n + 1" announces one node but makes the root an inner node, whose children
    // have no slot. "walk reaches an empty slot" follows code bit 1 to a right child the count
    // left out. The zero-run cases have a run of length 0 as their only way forward, so decoding
    // cannot advance.
    const SCase cases[] = {
        {"empty stream", EForm::kBytes, {}, 1},
        {"count cut short", EForm::kRunWords32Bytes, {0x03, 0x00}, 1},
        {"description cut short", EForm::kBytes, {0x03, 0x00, 0x00, 0x45}, 1},
        {"long leaf cut short", EForm::kPlain16, {0x01, 0x00, 0x80, 0x34}, 1},
        {"code bits cut short", EForm::kBytes, {0x03, 0x00, 0x00, 0x45, 0x49, 0x02}, 9},
        {"child slot at n + 1", EForm::kBytes, {0x01, 0x00, 0x00}, 1},
        {"child slot beyond the table", EForm::kRunWords32Bytes, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x45}, 1},
        {"16-bit units, child slot at n + 1", EForm::kRunWords32Words, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
        {"walk reaches an empty slot", EForm::kBytes, {0x02, 0x00, 0x00, 0x45, 0x01}, 1},
        {"empty root", EForm::kRunWords16, {0x00, 0x00}, 1},
        {"zero run under one leaf", EForm::kRunWords16, {0x01, 0x00, 0x60}, 1},
        {"zero run under one leaf, 32-bit", EForm::kRunWords32Bytes, {0x01, 0x00, 0x00, 0x00, 0x86, 0, 0, 0, 0x80}, 3},
        {"zero run under one leaf, 16-bit units", EForm::kRunWords32Words, {0x01, 0, 0, 0, 0x60, 0}, 3},
        {"zero runs forever", EForm::kRunWords16, {0x03, 0x00, 0x00, 0x60, 0x41, 0x00}, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pWhat);
        int32_t nCode = -1;
        // A fresh capture for each case, so each failure must log exactly one message.
        CLogCapture log;
        (void)Read(c.eForm, c.stream, c.nSamples, nCode);
        EXPECT_EQ(nCode, 87);
        ASSERT_EQ(log.m_Messages.size(), 1u);
        const std::string name = c.eForm == EForm::kRunWords16 ? "unpack_huffman"
                                 : c.eForm == EForm::kPlain16  ? "unpack_huffman8to16"
                                 : c.eForm == EForm::kBytes    ? "unpack_huffman8to8"
                                 : c.eForm == EForm::kRunWords32Words ? "unpack_huffman16"
                                                                      : "unpack_huffman8to32";
        const std::u16string expected =
            std::u16string(name.begin(), name.end()) + u" An error has occurred: Error 87\"File is invalid or corrupt\" ";
        // Level 30000, named after the public reader that failed.
        EXPECT_EQ(log.m_Messages[0], std::make_pair(30000u, expected));
    }
}

TEST(HuffmanCoderReader, EmptySlotsThatAreNeverReachedAreAccepted)
{
    // The count stops the description after the root and its left leaf; the right slot stays empty,
    // and a stream that only ever takes the left branch still decodes.
    const Bytes stream = {0x02, 0x00, 0x00, 0x45, 0x00};
    int32_t nCode = -1;
    EXPECT_EQ(Read(EForm::kBytes, stream, 8, nCode), std::vector<uint32_t>(8, 5));
    EXPECT_EQ(nCode, 0);
}

TEST(HuffmanCoderReader, TruncatedAndDamagedStreamsNeverCrash)
{
    // Every prefix and many random damages of real streams give 0 or 87.
    std::mt19937 random(11);
    for (EForm eForm : kAllForms) {
        const std::vector<uint32_t> symbols = Coefficients(eForm, 500, 20.0, 77);
        const Bytes stream = Write(eForm, symbols).stream;
        const size_t nSamples = Expand(eForm, symbols).size();
        for (size_t nCut = 0; nCut < stream.size(); ++nCut) {
            int32_t nCode = -1;
            (void)Read(eForm, Bytes(stream.begin(), stream.begin() + nCut), nSamples, nCode);
            // Every strict prefix must fail, since the full sample count needs the whole stream.
            EXPECT_EQ(nCode, 87) << FormName(eForm) << " cut at " << nCut;
        }
        for (int nTrial = 0; nTrial < 300; ++nTrial) {
            Bytes damaged = stream;
            // Three random bytes are overwritten each trial; any result other than 0 or 87 fails.
            for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
            int32_t nCode = -1;
            (void)Read(eForm, damaged, nSamples, nCode);
            EXPECT_TRUE(nCode == 0 || nCode == 87) << FormName(eForm) << " code " << nCode;
        }
        for (int nTrial = 0; nTrial < 300; ++nTrial) {
            Bytes noise(random() % 64);
            // A quarter of the noise bytes are zero, and the sample count varies from 0 to 199.
            for (uint8_t& b : noise) b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
            int32_t nCode = -1;
            (void)Read(eForm, noise, random() % 200, nCode);
            EXPECT_TRUE(nCode == 0 || nCode == 87) << FormName(eForm) << " code " << nCode;
        }
    }
}

}  // namespace
