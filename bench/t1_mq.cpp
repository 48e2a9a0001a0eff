// MQ decisions per second on a long segment of random decisions, decoded the way the tier-1 passes
// decode them: inline, on local copies of the register and contexts. Each run includes InitDec, which a
// real decode pays once per segment.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "jpc/t1/mq_coder.h"

namespace {

using namespace QRX::JPC;

constexpr size_t kDecisions = size_t(1) << 20;

// A segment of kDecisions random decisions over all 19 contexts; the MPS of a non-uniform context
// comes with probability 1 - skew.
struct SSegment {
    std::vector<uint8_t> contexts;
    std::vector<uint8_t> bytes;  // followed by 0xFF 0xFF
    uint32_t nLength = 0;
};

SSegment MakeSegment(double fSkew)
{
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    SSegment segment;
    segment.contexts.resize(kDecisions);
    std::vector<uint8_t> buffer(2 * kDecisions + 16);
    CMQEncoder encoder;
    encoder.InitEnc(buffer.data(), int32_t(buffer.size()));
    for (uint8_t& context : segment.contexts) {
        context = uint8_t(random() % kMQContextCount);
        const double fOne = context == kMQContextUniform ? 0.5 : fSkew;
        encoder.Encode(context, unit(random) < fOne ? 1 : 0);
    }
    encoder.Flush();
    segment.nLength = uint32_t(encoder.m_nBP + int32_t(buffer.size()) - 1);
    segment.bytes.assign(buffer.begin() + 1, buffer.begin() + 1 + segment.nLength);
    segment.bytes.push_back(0xFF);
    segment.bytes.push_back(0xFF);
    return segment;
}

void DecodeDecisions(benchmark::State& state)
{
    const SSegment segment = MakeSegment(double(state.range(0)) / 100.0);
    CMQDecoder decoder;
    uint32_t nSum = 0;
    for (auto _ : state) {
        decoder.ResetContexts();
        if (!decoder.InitDec(segment.bytes.data(), segment.nLength)) {
            state.SkipWithError("no memory for the input copy");
            break;
        }
        QRX::detail::SMQRegister mq = decoder.m_Register;
        QRX::detail::SMQInput input = decoder.m_Input;
        MQStateEntry contexts[kMQContextCount];
        std::memcpy(contexts, decoder.m_Contexts, sizeof(contexts));
        for (const uint8_t nContext : segment.contexts) {
            if (nContext == kMQContextUniform)
                nSum += QRX::detail::MQDecideUniform(mq, input);
            else
                nSum += QRX::detail::MQDecide(mq, input, contexts[nContext]);
        }
        benchmark::DoNotOptimize(nSum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kDecisions));
    state.counters["bytes/decision"] = double(segment.nLength) / double(kDecisions);
}

// Argument: the LPS probability in percent.
BENCHMARK(DecodeDecisions)->Arg(2)->Arg(20)->Arg(45)->Unit(benchmark::kMillisecond);

}  // namespace
