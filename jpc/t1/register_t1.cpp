/*
 * Hooks the code-block buffer pool's fill and release into the format registry's start-up and
 * shutdown, both at the BlockBufferPools step.
 */
#include "jpc/t1/register_t1.h"

#include "jpc/t1/t1_coder.h"
#include "view/format_registry.h"

namespace QRX::JPC {

void RegisterTierOneHooks()
{
    using QRX::SDK::CFormatRegistry;
    CFormatRegistry::AddStartupHook(QRX::SDK::EStartupStep::BlockBufferPools, &CT1Coder::InitBlockBufferPool);
    CFormatRegistry::AddShutdownHook(QRX::SDK::EShutdownStep::BlockBufferPools, &CT1Coder::FreeBlockBufferPool);
}

}  // namespace QRX::JPC
