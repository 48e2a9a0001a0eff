/*
 * Registers the start-up and shutdown hooks of the component, tile and resolution job pools with
 * the format registry, pairing each pool's init with its free.
 */
#include "jpc/codestream/register_codestream.h"

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "view/format_registry.h"

namespace QRX::JPC {

void RegisterCodeStreamHooks()
{
    using QRX::SDK::CFormatRegistry;
    CFormatRegistry::AddStartupHook(QRX::SDK::EStartupStep::ComponentPool, &CComponent::InitThreadPool);
    CFormatRegistry::AddShutdownHook(QRX::SDK::EShutdownStep::ComponentPoolDelete, &CComponent::FreeThreadPool);
    // The tile pool and the resolution pool share one start-up step and one shutdown step.
    CFormatRegistry::AddStartupHook(QRX::SDK::EStartupStep::TileAndResolutionPools, &InitTileThreadPool);
    CFormatRegistry::AddShutdownHook(QRX::SDK::EShutdownStep::TileAndResolutionPools, &FreeTileThreadPool);
    CFormatRegistry::AddStartupHook(QRX::SDK::EStartupStep::TileAndResolutionPools, &CResolution::InitThreadPool);
    CFormatRegistry::AddShutdownHook(QRX::SDK::EShutdownStep::TileAndResolutionPools, &CResolution::FreeThreadPool);
}

}  // namespace QRX::JPC
