// The cs_* fixtures with PLT segments: the length of every packet by global number equals the length
// decoded here from the PLT bytes, tile part by tile part in stream order; and the fixture script
// makes the same bytes again.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/packet.h"
#include "runtime/memory.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    // If the file cannot be opened, the iterators meet at once and the result is an empty vector.
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Lists names in the folder that have the prefix and a .j2k suffix. They are sorted so that two
// listings compare equal whatever order readdir returns; a missing folder gives an empty list.
std::vector<std::string> Fixtures(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* pDir = opendir(folder.c_str())) {
        while (dirent* pEntry = readdir(pDir)) {
            const std::string name = pEntry->d_name;
            if (name.starts_with(prefix) && name.ends_with(".j2k"))
                names.push_back(name);
        }
        closedir(pDir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Per tile, the packet lengths and the offsets where the PLT bytes put them: the lengths of each
// tile part in Zplt order, from its data start on, tile parts in stream order.
struct SPltPacket {
    uint64_t nOffset;
    uint32_t nLength;
};

std::map<uint32_t, std::vector<SPltPacket>> PacketsFromPlt(const std::vector<uint8_t>& bytes)
{
    std::map<uint32_t, std::vector<SPltPacket>> byTile;
    // Each marker is followed by a length that counts itself but not the marker, hence the step of
    // 2 + length. Position 2 skips SOC, and this loop stops at the first SOT marker, 0xFF90.
    size_t p = 2;
    while (ReadBigEndian(bytes, p, 2) != 0xFF90)
        p += 2 + ReadBigEndian(bytes, p + 2, 2);
    // Each SOT segment is 12 bytes, with the tile index 4 bytes in and Psot 6 bytes in. Psot
    // counts from the SOT marker, so p += psot lands on the next tile part.
    while (p + 12 <= bytes.size() && ReadBigEndian(bytes, p, 2) == 0xFF90) {
        const uint32_t tile = ReadBigEndian(bytes, p + 4, 2);
        const uint32_t psot = ReadBigEndian(bytes, p + 6, 4);
        std::map<uint32_t, std::vector<uint32_t>> byZ;
        size_t q = p + 12;
        // Walks the tile-part header up to SOD, 0xFF93, decoding only PLT segments, 0xFF58.
        while (ReadBigEndian(bytes, q, 2) != 0xFF93) {
            const uint32_t length = ReadBigEndian(bytes, q + 2, 2);
            if (ReadBigEndian(bytes, q, 2) == 0xFF58) {
                uint32_t value = 0;
                // After the Zplt byte, lengths come in 7-bit groups, most significant first, with
                // the top bit set on every byte but the last. For example, 0x81 0x05 gives 1 << 7
                // | 5 = 133.
                for (size_t i = q + 5; i < q + 2 + length; ++i) {
                    value = value << 7 | (bytes[i] & 0x7F);
                    if ((bytes[i] & 0x80) == 0) {
                        byZ[bytes[q + 4]].push_back(value);
                        value = 0;
                    }
                }
            }
            q += 2 + length;
        }
        // Packet data starts right after the 2-byte SOD marker. The lengths are laid end to end
        // from there in ascending Zplt order, the order the map keeps.
        uint64_t at = q + 2;
        for (auto& [z, lengths] : byZ)
            for (uint32_t length : lengths) {
                byTile[tile].push_back({at, length});
                at += length;
            }
        p += psot;
    }
    return byTile;
}

TEST(FixturePackets, PacketLengthsAndPlacesFromPlt)
{
    const std::vector<std::string> names = Fixtures(DataPath("j2k"), "cs_");
    size_t nChecked = 0;
    for (const std::string& name : names) {
        // Only names that contain plt but not noplt are checked.
        if (name.find("plt") == std::string::npos || name.find("noplt") != std::string::npos)
            continue;
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadDataFile("j2k/" + name);
        const auto byTile = PacketsFromPlt(bytes);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath("j2k/" + name)).Failed());
        ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        uint32_t nGlobal = 0;
        // Global numbers run tile by tile in ascending tile index, since byTile is a map. Within a
        // tile they follow the order its tile parts were read.
        for (const auto& [tile, packets] : byTile) {
            for (const SPltPacket& expected : packets) {
                // GetPacketHeader hands back a packet the test then owns, and ReadPacket returns a
                // buffer that is released with QRXMemFree.
                std::unique_ptr<CPacket> pPacket(file.GetPacketHeader(nGlobal));
                ASSERT_NE(pPacket, nullptr) << nGlobal;
                EXPECT_EQ(pPacket->m_nLength, expected.nLength) << nGlobal;
                EXPECT_EQ(pPacket->m_nOffset, expected.nOffset) << nGlobal;
                int32_t nLength = 0;
                uint8_t* pBytes = file.ReadPacket(nGlobal, nLength);
                ASSERT_NE(pBytes, nullptr) << nGlobal;
                EXPECT_EQ(0, std::memcmp(pBytes, bytes.data() + expected.nOffset, expected.nLength)) << nGlobal;
                QRXMemFree(pBytes);
                ++nGlobal;
            }
        }
        EXPECT_EQ(file.GetNumPackets(), nGlobal);
        ++nChecked;
    }
    // At least five fixtures must be checked, so the test cannot pass when none are found.
    EXPECT_GE(nChecked, 5u);
}

TEST(FixturePackets, TheScriptMakesTheSameBytes)
{
    // The fixtures depend on the exact encoder builds, so the test skips unless both tools are
    // present and report the versions checked below.
    const std::string opj = CommandOutput("opj_compress -h 2>&1 | grep 'compiled against'");
    const std::string grk = CommandOutput("grk_compress -h 2>&1 | grep 'compiled against'");
    if (!ToolAvailable("opj_compress") || !ToolAvailable("grk_compress") ||
        opj.find("2.5.0") == std::string::npos || grk.find("10.0.5") == std::string::npos)
        GTEST_SKIP() << "opj_compress 2.5.0 and grk_compress 10.0.5 are needed to remake the fixtures";
    CScratchDirectory scratch;
    const std::string output = CommandOutput("bash '" + DataPath("j2k/make_fixtures.sh") + "' '" + scratch.Path() + "' 2>&1");
    // The script prints this line when it finishes. If the line is absent, the whole output is
    // shown.
    ASSERT_NE(output.find("make_fixtures: done"), std::string::npos) << output;
    // For both fixture families, the scratch folder must hold the same names as the data folder,
    // with identical bytes.
    for (const char* prefix : {"t1_", "cs_"}) {
        const std::vector<std::string> made = Fixtures(scratch.Path(), prefix);
        EXPECT_EQ(made, Fixtures(DataPath("j2k"), prefix));
        for (const std::string& name : made)
            EXPECT_EQ(ReadDataFile("j2k/" + name), ReadFileBytes(scratch.Path() + "/" + name)) << name;
    }
}

}  // namespace
}  // namespace QRX::test
