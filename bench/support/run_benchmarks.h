#pragma once

// The tail of a benchmark program's main once it has taken its own options: the library's flags, the
// registered benchmarks, the library's shutdown.

#include <benchmark/benchmark.h>

namespace QRX::bench {

// 1 for an argument that neither the program nor the library knows, else 0 after the run.
inline int RunBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace QRX::bench
