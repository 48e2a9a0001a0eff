/*
 * Builds the benchmark picture and its code streams by running the OpenJPEG command-line tools
 * through the shell, each call in its own private temporary directory, so calls share no state.
 * MakePicture decodes the conformance stream with opj_decompress and reads the PNM back with
 * ReadPnm. It then splits each channel into a plane, enlarges the plane with EnlargeTwiceCubic
 * (rows, then columns, through EnlargeLine and Cubic) and mirror-tiles it with Mirror into the
 * asked square. Encode writes samples out as a PNM, runs opj_compress and reads the resulting
 * stream whole.
 */
#include "bench/support/private_directory.h"
#include "bench/support/t1_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/test_data.h"

namespace QRX::bench {

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, which Encode treats as failure.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Run(const std::string& command, std::string& error)
{
    // The tool's output is discarded; any nonzero status, a missing tool included, becomes the
    // error message naming the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    error = "failed: " + command;
    return false;
}

// A binary PGM (P5) or PPM (P6) with maxval below 256, comments allowed; samples interleaved.
bool ReadPnm(const std::string& bytes, uint32_t nChannels, uint32_t& width, uint32_t& height,
             std::vector<uint8_t>& samples)
{
    std::istringstream in(bytes);
    std::string magic;
    in >> magic;
    uint32_t values[3] = {};
    // Reads width, height and maxval in turn, skipping any '#' comment lines before each.
    for (uint32_t& value : values) {
        while (in >> std::ws && in.peek() == '#')
            in.ignore(1 << 20, '\n');
        in >> value;
    }
    // Consumes the single whitespace byte after maxval so that the samples start at the next byte.
    in.get();
    width = values[0], height = values[1];
    // The magic must match the channel count, so a one-channel call rejects a P6 file.
    if (magic != (nChannels == 3 ? "P6" : "P5") || !in || values[2] > 255 || width == 0 || height == 0)
        return false;
    samples.resize(size_t{width} * height * nChannels);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
    // True only when the file holds at least the full sample count; any bytes beyond it are
    // ignored.
    return static_cast<size_t>(in.gcount()) == samples.size();
}

double Cubic(double t)
{
    // Cubic convolution kernel: Cubic(0) = 1, Cubic(0.5) = 0.5625, Cubic(1) = 0, Cubic(1.5) =
    // -0.0625, and 0 from 2 on.
    constexpr double a = -0.5;
    t = std::fabs(t);
    if (t <= 1)
        return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2)
        return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
    return 0;
}

// One dimension: n samples at stride `step` to 2n.
void EnlargeLine(const double* pIn, size_t n, size_t inStep, double* pOut, size_t outStep)
{
    for (size_t i = 0; i < 2 * n; ++i) {
        // Maps the centre of output sample i back to input coordinates: i = 0 gives -0.25, i = 1
        // gives 0.25, i = 2 gives 0.75.
        const double position = (static_cast<double>(i) + 0.5) / 2.0 - 0.5;
        const auto base = static_cast<ptrdiff_t>(std::floor(position));
        double sum = 0;
        for (ptrdiff_t k = base - 1; k <= base + 2; ++k) {
            // Clamping to [0, n-1] repeats the edge samples; for i = 0 the taps k = -2..1 read
            // inputs 0, 0, 0, 1. n must not be zero.
            const auto clamped = static_cast<size_t>(std::clamp<ptrdiff_t>(k, 0, static_cast<ptrdiff_t>(n) - 1));
            sum += pIn[clamped * inStep] * Cubic(position - static_cast<double>(k));
        }
        pOut[i * outStep] = sum;
    }
}

size_t Mirror(size_t i, size_t n)
{
    // Reflects i with period 2n, repeating the edge at each fold: for n = 4, i = 0..7 gives 0, 1,
    // 2, 3, 3, 2, 1, 0.
    const size_t m = i % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

}  // namespace

std::vector<uint8_t> EnlargeTwiceCubic(const std::vector<uint8_t>& samples, uint32_t nWidth, uint32_t nHeight)
{
    std::vector<double> source(samples.begin(), samples.end());
    std::vector<double> wide(size_t{2} * nWidth * nHeight);
    // The first pass makes rows of 2 × width; the second runs down each column of that result with
    // stride 2 × width, giving 2 × width by 2 × height.
    for (size_t y = 0; y < nHeight; ++y)
        EnlargeLine(&source[y * nWidth], nWidth, 1, &wide[y * 2 * nWidth], 1);
    std::vector<double> tall(wide.size() * 2);
    for (size_t x = 0; x < 2 * size_t{nWidth}; ++x)
        EnlargeLine(&wide[x], nHeight, 2 * size_t{nWidth}, &tall[x], 2 * size_t{nWidth});
    std::vector<uint8_t> out(tall.size());
    std::transform(tall.begin(), tall.end(), out.begin(),
                   [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); });
    return out;
}

namespace {

// p0_04 decoded to nChannels interleaved planes (1: component 0, 3: all three), each enlarged twice and
// mirror-tiled to nSize x nSize.
bool MakePicture(uint32_t nSize, uint32_t nChannels, std::vector<uint8_t>& samples, std::string& error)
{
    CPrivateDirectory directory;
    if (directory.Path().empty()) {
        error = "no temporary directory";
        return false;
    }
    const std::string decoded = directory.Path() + (nChannels == 3 ? "/p0_04.ppm" : "/p0_04.pgm");
    if (!Run("opj_decompress -i '" + test::DataPath("j2k/conformance/p0_04.j2k") + "' -o '" + decoded + "'", error))
        return false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> source;
    if (!ReadPnm(ReadFile(decoded), nChannels, width, height, source)) {
        error = "unreadable PNM from opj_decompress";
        return false;
    }
    samples.resize(size_t{nSize} * nSize * nChannels);
    std::vector<uint8_t> plane(size_t{width} * height);
    for (uint32_t c = 0; c < nChannels; ++c) {
        for (size_t i = 0; i < plane.size(); ++i)
            plane[i] = source[i * nChannels + c];
        const std::vector<uint8_t> large = EnlargeTwiceCubic(plane, width, height);
        // Each coordinate is mirrored over the enlarged side, so a square larger than the enlarged
        // picture is filled with reflected copies and a smaller one is a corner cut.
        for (size_t y = 0; y < nSize; ++y) {
            for (size_t x = 0; x < nSize; ++x)
                samples[(y * nSize + x) * nChannels + c] = large[Mirror(y, 2 * height) * 2 * width + Mirror(x, 2 * width)];
        }
    }
    return true;
}

// Writes the samples as a PGM or PPM and encodes them with opj_compress and the options.
bool Encode(const std::vector<uint8_t>& samples, uint32_t nSize, uint32_t nChannels, const std::string& options,
            std::string& stream, std::string& error)
{
    CPrivateDirectory directory;
    if (directory.Path().empty()) {
        error = "no temporary directory";
        return false;
    }
    const std::string input = directory.Path() + (nChannels == 3 ? "/picture.ppm" : "/picture.pgm");
    const std::string output = directory.Path() + "/picture.j2k";
    {
        // The stream lives in its own block so that it is flushed and closed before opj_compress
        // reads the file.
        std::ofstream out(input, std::ios::binary);
        out << (nChannels == 3 ? "P6\n" : "P5\n") << nSize << " " << nSize << "\n255\n";
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
    }
    // The options go in unquoted, so they can carry several flags.
    if (!Run("opj_compress -i '" + input + "' -o '" + output + "' " + options, error))
        return false;
    stream = ReadFile(output);
    // An empty output counts as failure, with the error message left unchanged.
    return !stream.empty();
}

}  // namespace

bool MakeBenchmarkPicture(uint32_t nSize, std::vector<uint8_t>& samples, std::string& error)
{
    // One channel, component 0 of the decoded stream.
    return MakePicture(nSize, 1, samples, error);
}

bool MakeBenchmarkColourPicture(uint32_t nSize, std::vector<uint8_t>& samples, std::string& error)
{
    return MakePicture(nSize, 3, samples, error);
}

bool EncodeOneBlockStream(const std::vector<uint8_t>& samples, uint32_t nSize, const std::string& options,
                          std::string& stream, std::string& error)
{
    // The one-block flags are placed before the caller's options.
    return EncodeStream(samples, nSize, "-n 1 -t 64,64 " + options, stream, error);
}

bool EncodeStream(const std::vector<uint8_t>& samples, uint32_t nSize, const std::string& options, std::string& stream,
                  std::string& error)
{
    return Encode(samples, nSize, 1, options, stream, error);
}

bool EncodeColourStream(const std::vector<uint8_t>& samples, uint32_t nSize, const std::string& options,
                        std::string& stream, std::string& error)
{
    return Encode(samples, nSize, 3, options, stream, error);
}

}  // namespace QRX::bench
