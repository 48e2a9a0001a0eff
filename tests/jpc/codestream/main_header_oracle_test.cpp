// The main header of every conformance stream and fixture against opj_dump: image and tile geometry,
// the default coding style, and each component's effective coding style and quantisation after COC,
// QCC and RGN, as the independent tool prints them.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/command_output.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// One component as opj_dump prints it, using the tool's key names. csty starts at -1 so that a
// component the code-stream part never describes fails the comparison. precincts holds (width,
// height) exponents per resolution, and steps holds (mantissa, exponent) per band.
struct DumpComponent {
    int dx = 0, dy = 0, prec = 0, sgnd = 0;
    int csty = -1, numresolutions = 0, cblkw = 0, cblkh = 0, cblksty = 0, qmfbid = 0, qntsty = 0, numgbits = 0,
        roishift = 0;
    std::vector<std::pair<int, int>> precincts;
    std::vector<std::pair<int, int>> steps;
};

// Image and tile geometry and the default coding style from the dump, plus one entry per
// component.
struct Dump {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int tx0 = 0, ty0 = 0, tdx = 0, tdy = 0, tw = 0, th = 0;
    int csty = 0, prg = 0, numlayers = 0, mct = 0;
    std::vector<DumpComponent> components;
};

// Collects every signed (a,b) pair in the text; for example, "(15,15) (7,-2)" gives {15,15} and
// {7,-2}.
std::vector<std::pair<int, int>> Pairs(const std::string& text)
{
    std::vector<std::pair<int, int>> pairs;
    static const std::regex pair(R"(\((-?\d+),(-?\d+)\))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it)
        pairs.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return pairs;
}

// opj_dump prints "key=value" lines; the image part lists the components first, the code-stream part
// then lists them again with their coding parameters.
Dump ParseDump(const std::string& text)
{
    Dump dump;
    std::istringstream lines(text);
    std::string line;
    // Becomes true at the code-stream heading and stays true. After that point, component blocks
    // are read as coding parameters.
    bool bCodeStream = false;
    int nImageComponent = -1;
    int nComponent = -1;
    static const std::regex imageComponent(R"(component (\d+) \{)");
    static const std::regex codeStreamComponent(R"(comp (\d+) \{)");
    // Matches a lowercase key and a hexadecimal or signed decimal value; stoi with base 0 below
    // reads both forms.
    static const std::regex any(R"(([a-z0-9]+)=(0x[0-9a-f]+|-?\d+))");
    while (std::getline(lines, line)) {
        if (line.find("Codestream info from main header") != std::string::npos)
            bCodeStream = true;
        std::smatch m;
        if (std::regex_search(line, m, imageComponent) && !bCodeStream) {
            nImageComponent = std::stoi(m[1]);
            // The image part sets the component count, so the vector grows as each block appears,
            // and the later code-stream blocks index into it.
            dump.components.resize(size_t(nImageComponent) + 1);
            continue;
        }
        if (std::regex_search(line, m, codeStreamComponent)) {
            nComponent = std::stoi(m[1]);
            continue;
        }
        if (line.find("preccintsize") != std::string::npos && nComponent >= 0) {
            // Pairs are taken only after the '=' sign, so the key text cannot yield a pair.
            dump.components[size_t(nComponent)].precincts = Pairs(line.substr(line.find('=')));
            continue;
        }
        if (line.find("stepsizes") != std::string::npos && nComponent >= 0) {
            dump.components[size_t(nComponent)].steps = Pairs(line.substr(line.find('=')));
            continue;
        }
        // Code-block sizes print as powers of two and only the exponent is kept, so cblkw=2^6
        // stores 6. The continue stops the generic parser from reading cblkw=2 as the value.
        if (line.find("cblkw=2^") != std::string::npos || line.find("cblkh=2^") != std::string::npos) {
            const int v = std::stoi(line.substr(line.find('^') + 1));
            (line.find("cblkw") != std::string::npos ? dump.components[size_t(nComponent)].cblkw
                                                     : dump.components[size_t(nComponent)].cblkh) = v;
            continue;
        }
        // Several fields may share a line ("x0=0, y0=0").
        std::string rest = line;
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), any); it != std::sregex_iterator(); ++it) {
            const std::string key = (*it)[1];
            const int value = std::stoi((*it)[2], nullptr, 0);
            // Which field a key fills depends on where the line is: the image header, an image
            // component, the code-stream defaults before the first comp block, or a code-stream
            // component.
            if (!bCodeStream) {
                if (nImageComponent < 0) {
                    if (key == "x0") dump.x0 = value;
                    if (key == "y0") dump.y0 = value;
                    if (key == "x1") dump.x1 = value;
                    if (key == "y1") dump.y1 = value;
                } else {
                    DumpComponent& c = dump.components[size_t(nImageComponent)];
                    if (key == "dx") c.dx = value;
                    if (key == "dy") c.dy = value;
                    if (key == "prec") c.prec = value;
                    if (key == "sgnd") c.sgnd = value;
                }
            } else if (nComponent < 0) {
                if (key == "tx0") dump.tx0 = value;
                if (key == "ty0") dump.ty0 = value;
                if (key == "tdx") dump.tdx = value;
                if (key == "tdy") dump.tdy = value;
                if (key == "tw") dump.tw = value;
                if (key == "th") dump.th = value;
                if (key == "csty") dump.csty = value;
                if (key == "prg") dump.prg = value;
                if (key == "numlayers") dump.numlayers = value;
                if (key == "mct") dump.mct = value;
            } else {
                DumpComponent& c = dump.components[size_t(nComponent)];
                if (key == "csty") c.csty = value;
                if (key == "numresolutions") c.numresolutions = value;
                if (key == "cblksty") c.cblksty = value;
                if (key == "qmfbid") c.qmfbid = value;
                if (key == "qntsty") c.qntsty = value;
                if (key == "numgbits") c.numgbits = value;
                if (key == "roishift") c.roishift = value;
            }
        }
    }
    return dump;
}

void CompareWithDump(const CJPC& codeStream, const Dump& dump)
{
    // Compares the image and tile geometry from SIZ; tw and th are the tile counts across and
    // down.
    const CSIZMarker& siz = codeStream.m_SIZ;
    EXPECT_EQ(int(siz.m_nXOsiz), dump.x0);
    EXPECT_EQ(int(siz.m_nYOsiz), dump.y0);
    EXPECT_EQ(int(siz.m_nXsiz), dump.x1);
    EXPECT_EQ(int(siz.m_nYsiz), dump.y1);
    EXPECT_EQ(int(siz.m_nXTOsiz), dump.tx0);
    EXPECT_EQ(int(siz.m_nYTOsiz), dump.ty0);
    EXPECT_EQ(int(siz.m_nXTsiz), dump.tdx);
    EXPECT_EQ(int(siz.m_nYTsiz), dump.tdy);
    EXPECT_EQ(siz.GetNumXTiles(), dump.tw);
    EXPECT_EQ(siz.GetNumYTiles(), dump.th);
    const CCODMarker& cod = codeStream.m_COD;
    EXPECT_EQ(int(cod.m_nScod), dump.csty);
    // The progression order is compared as its enum number.
    EXPECT_EQ(int(cod.m_ProgressionOrder.m_eOrder), dump.prg);
    EXPECT_EQ(int(cod.m_nLayers), dump.numlayers);
    EXPECT_EQ(int(cod.m_bMCT), dump.mct);
    // Stops this stream's check if the component counts differ, because the loop indexes both
    // sides.
    ASSERT_EQ(size_t(siz.m_nCsiz), dump.components.size());
    for (size_t i = 0; i < dump.components.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "component " << i);
        const DumpComponent& expected = dump.components[i];
        const CSIZMarker::CComponentInfo& info = siz.m_vComponents[i];
        EXPECT_EQ(int(info.m_nXRsiz), expected.dx);
        EXPECT_EQ(int(info.m_nYRsiz), expected.dy);
        EXPECT_EQ(int(info.m_nDepth), expected.prec);
        EXPECT_EQ(int(info.m_bSigned), expected.sgnd);
        const CCODMarker& style = codeStream.m_vComponentCOD[i];
        const CCodingStyleParameter& sp = style.m_CodingStyle;
        // Of each component's Scod, only the precinct bit is compared.
        EXPECT_EQ(int(style.m_nScod & CCODMarker::SCOD_PRECINCTS), expected.csty);
        // numresolutions is the level count plus one.
        EXPECT_EQ(int(sp.m_nLevels) + 1, expected.numresolutions);
        EXPECT_EQ(int(sp.m_nXcb), expected.cblkw);
        EXPECT_EQ(int(sp.m_nYcb), expected.cblkh);
        EXPECT_EQ(int(sp.m_nCodeBlockStyle), expected.cblksty);
        EXPECT_EQ(int(sp.m_eTransform), expected.qmfbid);
        std::vector<std::pair<int, int>> precincts;
        // One pair per resolution: the low nibble of a precinct size byte is the width exponent
        // and the high nibble the height, so 0x75 gives (5, 7). Without defined precincts the dump
        // shows (15, 15).
        for (uint32_t r = 0; r <= sp.m_nLevels; ++r) {
            if (style.HasPrecincts() && r < sp.m_vPrecinctSizes.size())
                precincts.emplace_back(sp.m_vPrecinctSizes[r] & 0x0F, sp.m_vPrecinctSizes[r] >> 4);
            else
                precincts.emplace_back(15, 15);
        }
        EXPECT_EQ(precincts, expected.precincts);
        const CQCDMarker& quantisation = codeStream.m_vComponentQCD[i];
        EXPECT_EQ(int(quantisation.m_eStyle), expected.qntsty);
        EXPECT_EQ(int(quantisation.m_nGuardBits), expected.numgbits);
        // The tool expands a derived step to every band, and lists no more bands than the component has;
        // a segment may hold more.
        const size_t nBands = 3 * size_t{sp.m_nLevels} + 1;
        // A derived style stores one step, and only that step is compared. Otherwise the
        // comparison stops at the band count, even when the segment holds more.
        const size_t nSteps = quantisation.m_eStyle == QUANTIZATION_SCALAR_DERIVED
                                  ? 1
                                  : std::min(nBands, quantisation.m_vStepSizes.size());
        ASSERT_LE(nSteps, expected.steps.size());
        for (size_t b = 0; b < nSteps; ++b) {
            const SQuantizationStep& step = quantisation.m_vStepSizes[b];
            // Without quantisation the exponent is read from the low byte of m_nMantissa, and the
            // expected mantissa is 0.
            const int nExponent = quantisation.m_eStyle == QUANTIZATION_NONE ? step.m_nMantissa & 0xFF : step.m_nExponent;
            const int nMantissa = quantisation.m_eStyle == QUANTIZATION_NONE ? 0 : step.m_nMantissa;
            EXPECT_EQ(std::make_pair(nMantissa, nExponent), expected.steps[b]) << "band " << b;
        }
        // A component with no valid RGN entry must show a roishift of 0.
        const int nShift = i < codeStream.m_vRGN.size() && codeStream.m_vRGN[i].m_bValid ? codeStream.m_vRGN[i].m_nSPrgn : 0;
        EXPECT_EQ(nShift, expected.roishift);
    }
}

// Stream paths relative to the data folder, with a .j2k or .j2c suffix, sorted for a stable order;
// a missing folder yields none.
std::vector<std::string> StreamsIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* pDir = opendir(DataPath(folder).c_str())) {
        while (dirent* pEntry = readdir(pDir)) {
            const std::string name = pEntry->d_name;
            if (name.size() > 4 && (name.ends_with(".j2k") || name.ends_with(".j2c")))
                names.push_back(folder + "/" + name);
        }
        closedir(pDir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MainHeaderOracle, EveryStreamMatchesOpjDump)
{
    // Skips rather than fails when opj_dump is absent.
    if (!ToolAvailable("opj_dump"))
        GTEST_SKIP() << "opj_dump is not installed (libopenjp2-tools); the oracle comparison is skipped";
    std::vector<std::string> streams = StreamsIn("j2k/conformance");
    const std::vector<std::string> fixtures = StreamsIn("j2k");
    streams.insert(streams.end(), fixtures.begin(), fixtures.end());
    // More than 60 streams are expected, so losing the data folders fails the test.
    ASSERT_GT(streams.size(), 60u);
    for (const std::string& stream : streams) {
        SCOPED_TRACE(stream);
        CCodeStreamFile codeStream;
        CError error = codeStream.OpenFile(DataPath(stream));
        // Streams whose names contain _ht must be refused with the file-open error, and they are
        // not compared.
        const bool bRefused = stream.find("_ht") != std::string::npos;
        if (bRefused) {
            EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_OPEN_ERROR);
            continue;
        }
        ASSERT_FALSE(error.Failed()) << error.GetCode();
        ASSERT_TRUE(codeStream.m_bValid);
        // opj_dump -i prints the header info for one file. Its stderr is dropped so that only the
        // dump is parsed.
        const std::string text = CommandOutput("opj_dump -i '" + DataPath(stream) + "' 2>/dev/null");
        CompareWithDump(codeStream, ParseDump(text));
    }
}

}  // namespace
}  // namespace QRX::test
