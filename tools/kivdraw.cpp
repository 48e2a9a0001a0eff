// kivdraw: draws an image through the toolkit library's host exports, as a host application would, into
// a memory device context and writes the canvas as an 8-bit RGBA PNG.

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/device_context.h"
#include "platform/dynamic_loader.h"
#include "platform/module_path.h"
#include "tools/host_entry_points.h"
#include "tools/png_writer.h"

namespace {

using QRX::platform::DeviceContext;
using QRX::platform::RECT;
using WorldRect = std::array<double, 4>;  // left X, bottom Y, right X, top Y

constexpr const char* kUsage = "Usage: kivdraw [--size WxH] [--world L,B,R,T] [--library PATH] IMAGE OUT.png\n";
constexpr const char* kHelp =
    "Draws IMAGE (a file name or image-server URL) through the toolkit library onto a transparent\n"
    "canvas and writes the canvas as an 8-bit RGBA PNG.\n"
    "\n"
    "  --size WxH        canvas size in pixels\n"
    "                    (default: the image's size, scaled down to fit 1024x1024)\n"
    "  --world L,B,R,T   world window the canvas shows: left X, bottom Y, right X, top Y\n"
    "                    (default: the image's extents, widened to the canvas's aspect, centred);\n"
    "                    for an image without georeferencing Y grows downwards from 0 at its top\n"
    "                    row, and B and T are swapped before drawing so that it stays upright\n"
    "  --library PATH    toolkit library to load (default: libkivvav.so beside kivdraw)\n"
    "  --help            show this help\n"
    "\n"
    "Exit status: 0 drawn, 1 the image could not be opened or nothing was drawn, 2 usage error.\n";
constexpr const char* kDefaultLibraryName = "libkivvav.so";
constexpr int32_t kDefaultLargestSide = 1024;

// The process exit status, as the help text lists it.
enum ExitCode { kDrawn = 0, kNotDrawn = 1, kUsageError = 2 };

struct Size {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
};

// An empty size or world makes Draw derive it from the image after FindSize. An empty sLibrary
// selects the library beside the executable.
struct Options {
    std::optional<Size> size;
    std::optional<WorldRect> world;
    std::string sLibrary;
    std::string sImage;
    std::string sOutput;
};

// The parse succeeds only when the whole text is consumed without a range error, so "12a", "" and
// an int32 overflow all fail. For doubles from_chars also accepts "inf" and "nan", which is why
// ParseWorld checks isfinite.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    const char* pEnd = text.data() + text.size();
    const auto result = std::from_chars(text.data(), pEnd, value);
    return result.ec == std::errc() && result.ptr == pEnd;
}

// The text is split at the first 'x': "800x600" gives 800 and 600. "x600" fails on the empty
// width, and "-5x3" parses but fails the lower bound of 1.
std::optional<Size> ParseSize(std::string_view text)
{
    const size_t nCross = text.find('x');
    Size size;
    if (nCross == std::string_view::npos || !ParseNumber(text.substr(0, nCross), size.nWidth) ||
        !ParseNumber(text.substr(nCross + 1), size.nHeight) || size.nWidth < 1 || size.nHeight < 1)
        return std::nullopt;
    return size;
}

// The first three numbers end at a comma and the fourth takes the rest. "1,2,3" fails when no
// third comma is found, and "1,2,3,4,5" fails because "4,5" is not one number.
std::optional<WorldRect> ParseWorld(std::string_view text)
{
    WorldRect world{};
    for (size_t i = 0; i < world.size(); ++i) {
        const size_t nComma = i + 1 < world.size() ? text.find(',') : text.size();
        if (nComma == std::string_view::npos || !ParseNumber(text.substr(0, nComma), world[i]) ||
            !std::isfinite(world[i]))
            return std::nullopt;
        // For the fourth number nComma is the text's size, so the clamp empties the view instead
        // of stepping past its end.
        text.remove_prefix(std::min(nComma + 1, text.size()));
    }
    // Y grows upwards in world coordinates.
    if (!(world[0] < world[2]) || !(world[1] < world[3]))
        return std::nullopt;
    return world;
}

enum class ParseOutcome { kRun, kHelp, kUsageError };

// Prints the problem, the usage line and a pointer to --help on stderr. main then exits with
// status 2.
ParseOutcome UsageError(const std::string& sProblem)
{
    std::fprintf(stderr, "kivdraw: %s\n%sTry 'kivdraw --help' for more information.\n", sProblem.c_str(), kUsage);
    return ParseOutcome::kUsageError;
}

// Accepts "--name VALUE" and "--name=VALUE".
ParseOutcome ParseCommandLine(int argc, char** argv, Options& options)
{
    // At most two positionals, the image and the output, are kept.
    std::string positional[2];
    int nPositional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Help wins only if every argument before it parsed, since an earlier error returns first.
        if (argument == "--help" || argument == "-h")
            return ParseOutcome::kHelp;
        // A lone "-" fails the size test and is taken as a positional argument.
        if (argument.size() > 1 && argument[0] == '-') {
            std::string_view name = argument;
            std::optional<std::string_view> value;
            if (const size_t nEquals = argument.find('='); nEquals != std::string_view::npos) {
                name = argument.substr(0, nEquals);
                value = argument.substr(nEquals + 1);
            }
            // Unknown names are rejected before any value is taken, so a bad option never swallows
            // the next argument.
            if (name != "--size" && name != "--world" && name != "--library")
                return UsageError("unknown option '" + std::string(name) + "'");
            if (!value) {
                if (i + 1 >= argc)
                    return UsageError("option '" + std::string(name) + "' needs a value");
                // The next argument is taken as the value even when it starts with '-', so
                // "--world -10,-5,10,5" works.
                value = argv[++i];
            }
            if (name == "--size") {
                options.size = ParseSize(*value);
                if (!options.size)
                    return UsageError("bad --size '" + std::string(*value) +
                                      "': expected WxH, two whole numbers from 1 to 2147483647");
            } else if (name == "--world") {
                options.world = ParseWorld(*value);
                if (!options.world)
                    return UsageError("bad --world '" + std::string(*value) +
                                      "': expected four numbers L,B,R,T with L < R and B < T");
            } else {
                options.sLibrary = *value;
                // Needed because an empty sLibrary means "use the default" in Draw; "--library="
                // would otherwise load the default silently.
                if (options.sLibrary.empty())
                    return UsageError("--library needs a path");
            }
            continue;
        }
        // A third positional argument is an error.
        if (nPositional == 2)
            return UsageError("unexpected argument '" + std::string(argument) + "'");
        positional[nPositional++] = argument;
    }
    if (nPositional < 2)
        return UsageError("expected an image and an output file");
    options.sImage = positional[0];
    options.sOutput = positional[1];
    return ParseOutcome::kRun;
}

// The image's size, scaled down to fit kDefaultLargestSide on both sides with its aspect kept.
Size DefaultCanvasSize(int32_t nWidth, int32_t nHeight)
{
    // 2000 x 500 gives (500 * 1024 + 1000) / 2000 = 256, the short side rounded to the nearest
    // pixel. The max with 1 keeps a 100000 x 1 image from getting a 0-pixel side. int64 keeps
    // nShort * 1024 from overflowing.
    if (nWidth <= kDefaultLargestSide && nHeight <= kDefaultLargestSide)
        return {nWidth, nHeight};
    const int64_t nLong = std::max(nWidth, nHeight);
    const int64_t nShort = std::min(nWidth, nHeight);
    const auto nScaledShort = int32_t(std::max<int64_t>(1, (nShort * kDefaultLargestSide + nLong / 2) / nLong));
    // A square image over the limit takes the first branch and becomes 1024 x 1024.
    return nWidth >= nHeight ? Size{kDefaultLargestSide, nScaledShort} : Size{nScaledShort, kDefaultLargestSide};
}

// The extents widened in one direction, about their centre, to the canvas's aspect. Extents that give no
// aspect (empty or not finite) are handed on unchanged: the library decides what it draws then.
WorldRect DefaultWorldWindow(const WorldRect& extents, Size canvas)
{
    // Widths and heights may be negative: an image without georeferencing has its bottom Y above
    // its top Y.
    const double fWidth = extents[2] - extents[0];
    const double fHeight = extents[3] - extents[1];
    if (!std::isfinite(fWidth) || !std::isfinite(fHeight) || fWidth == 0 || fHeight == 0)
        return extents;
    const double fCanvasWidth = canvas.nWidth;
    const double fCanvasHeight = canvas.nHeight;
    WorldRect world = extents;
    // The aspects are compared by cross-multiplying, with no division. Extents 0,0,100,50 on a 100
    // x 100 canvas: 100 * 100 > 50 * 100, so Y is widened with half-size 50 about its centre 25,
    // to -25..75. copysign keeps a reversed axis reversed.
    if (std::fabs(fWidth) * fCanvasHeight < std::fabs(fHeight) * fCanvasWidth) {
        const double fHalf = std::copysign(std::fabs(fHeight) * fCanvasWidth / fCanvasHeight, fWidth) / 2;
        const double fCentre = (extents[0] + extents[2]) / 2;
        world[0] = fCentre - fHalf;
        world[2] = fCentre + fHalf;
    } else if (std::fabs(fWidth) * fCanvasHeight > std::fabs(fHeight) * fCanvasWidth) {
        const double fHalf = std::copysign(std::fabs(fWidth) * fCanvasHeight / fCanvasWidth, fHeight) / 2;
        const double fCentre = (extents[1] + extents[3]) / 2;
        world[1] = fCentre - fHalf;
        world[3] = fCentre + fHalf;
    }
    return world;
}

// A --world window (B < T) turned the way the image's extents run: an image without georeferencing
// has cell size Y = +1, so its bottom Y lies above its top Y, and a window running upwards would
// draw it upside down.
WorldRect Oriented(WorldRect world, const WorldRect& extents)
{
    // Only the Y edges are turned. X always runs left to right, since ParseWorld demands L < R.
    if (extents[1] > extents[3])
        std::swap(world[1], world[3]);
    return world;
}

// The loaded toolkit library; closing it runs the library's shutdown.
class LoadedLibrary {
public:
    // The handle stays null when loading fails, and callers check IsLoaded before asking for
    // symbols.
    explicit LoadedLibrary(const std::string& sPath) : m_pHandle(QRX::platform::OpenLibrary(sPath.c_str())) {}
    ~LoadedLibrary()
    {
        if (m_pHandle)
            QRX::platform::CloseLibrary(m_pHandle);
    }
    // Copying is deleted so that the handle is closed exactly once.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool IsLoaded() const { return m_pHandle != nullptr; }
    void* Symbol(const char* pszName) const { return QRX::platform::FindSymbol(m_pHandle, pszName); }

private:
    void* m_pHandle;
};

// The loader may have no message to give, so a fixed text is used then.
std::string LoaderMessage()
{
    const char* pszMessage = QRX::platform::LastLoaderError();
    return pszMessage ? pszMessage : "unknown reason";
}

// The canvas is top-down B, G, R, A with straight alpha, which the writer takes as it is.
bool WritePng(const DeviceContext& context, const std::string& sPath, std::string& sProblem)
{
    // Binary mode so that the PNG bytes are written unchanged.
    std::FILE* pFile = std::fopen(sPath.c_str(), "wb");
    if (!pFile) {
        sProblem = std::strerror(errno);
        return false;
    }
    const bool bWritten =
        QRX::tools::WriteBgraPng(pFile, context.canvas.data(),
                                 uint32_t(context.nWidth), uint32_t(context.nHeight), 0, sProblem);
    // fclose is checked because buffered bytes may fail to reach the file only at close.
    const bool bClosed = std::fclose(pFile) == 0;
    if (bWritten && bClosed)
        return true;
    // A writer failure keeps the writer's own message. Only a failed close takes its message from
    // errno.
    if (bWritten)
        sProblem = std::strerror(errno);
    // Any failure removes the output file, so no partial PNG is left behind.
    std::remove(sPath.c_str());
    return false;
}

int NotDrawn(const std::string& sMessage)
{
    std::fprintf(stderr, "kivdraw: %s\n", sMessage.c_str());
    return kNotDrawn;
}

// Steps, in order: load the library, look up both exports, ask FindSize for the size and extents,
// choose the canvas and the window, draw, then write the PNG. The function pointers point into the
// library, so library must stay alive until the drawing is done. It is destroyed on every return
// path.
int Draw(const Options& options)
{
    const std::string sLibrary = options.sLibrary.empty()
                                     ? QRX::platform::DirectoryOf(QRX::platform::ProcessExecutablePath()) +
                                           kDefaultLibraryName
                                     : options.sLibrary;
    LoadedLibrary library(sLibrary);
    if (!library.IsLoaded())
        return NotDrawn("cannot load the toolkit library: " + LoaderMessage());
    auto pfnFindSize = reinterpret_cast<QRX::host::FindSizeFunction>(library.Symbol(QRX::host::kFindSizeExport));
    auto pfnDrawToHdc = reinterpret_cast<QRX::host::DrawToHdcFunction>(library.Symbol(QRX::host::kDrawToHdcExport));
    if (!pfnFindSize || !pfnDrawToHdc)
        return NotDrawn("'" + sLibrary + "' is not a toolkit library: " + LoaderMessage());

    int32_t nWidth = 0;
    int32_t nHeight = 0;
    WorldRect extents{};
    // FindSize fills the cell size and the image's own world extents. These decide the default
    // canvas and window, and the extents are handed back to the draw call.
    if (!pfnFindSize(options.sImage.c_str(), &nWidth, &nHeight, extents.data()))
        return NotDrawn("cannot open the image '" + options.sImage + "'");
    // A canvas side must be at least 1, the same bound ParseSize enforces for --size.
    if (nWidth < 1 || nHeight < 1)
        return NotDrawn("the image '" + options.sImage + "' has no cells to draw");

    const Size canvas = options.size ? *options.size : DefaultCanvasSize(nWidth, nHeight);
    // An explicit --world is only turned to the image's Y direction, never widened to the canvas's
    // aspect.
    const WorldRect world = options.world ? Oriented(*options.world, extents) : DefaultWorldWindow(extents, canvas);
    auto pContext = QRX::platform::CreateMemoryDeviceContext(canvas.nWidth, canvas.nHeight);
    if (!pContext)
        return NotDrawn("cannot allocate a canvas of " + std::to_string(canvas.nWidth) + "x" +
                        std::to_string(canvas.nHeight) + " pixels");
    // Right and bottom hold the last pixel's indices: 0..1023 on a 1024-wide canvas.
    const RECT device{0, 0, canvas.nWidth - 1, canvas.nHeight - 1};
    if (!pfnDrawToHdc(pContext.get(), &device, world.data(), options.sImage.c_str(), extents.data(), 0))
        return NotDrawn("nothing was drawn from '" + options.sImage + "'");

    std::string sProblem;
    if (!WritePng(*pContext, options.sOutput, sProblem))
        return NotDrawn("cannot write '" + options.sOutput + "': " + sProblem);
    return kDrawn;
}

}  // namespace

// Help goes to stdout with status 0. A usage error was already reported on stderr and exits with
// 2. Otherwise Draw's status is returned.
int main(int argc, char** argv)
{
    Options options;
    switch (ParseCommandLine(argc, argv, options)) {
    case ParseOutcome::kHelp:
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    case ParseOutcome::kUsageError:
        return kUsageError;
    case ParseOutcome::kRun:
        break;
    }
    return Draw(options);
}
