/*
 * Supplies the streaming layer's start-up and shutdown steps and hands them, with the remote
 * stream maker, to the format registry, which runs each at its named step. The start-up steps
 * bring up the networking module, create the cache manager with the configuration's disk cache
 * pointed at its adapter, and initialise the version 3 client with its download-thread handler.
 * Each stop step undoes one of these.
 */
#include "streaming/register_streaming.h"

#include "streaming/cache/cache_manager.h"
#include "streaming/cache/disk_cache_adapter.h"
#include "runtime/thread.h"
#include "streaming/net/transport_module.h"
#include "streaming/zovo/zovo3_client.h"
#include "streaming/zovo/zovo3_stream.h"
#include "view/format_registry.h"

namespace QRX::SDK {

namespace {

void StartNetworking()
{
    (void)QRXcnetInit();
}

void StopNetworking()
{
    (void)QRXcnetShutdown();
    // The version 2 connections' threads have ended with their connections; their objects are
    // deleted (and joined) here rather than left to the next thread that starts.
    ::CAPIThread::Globals::Shutdown();
}

void CreateDiskCache()
{
    // The manager exists before the adapter is installed, and DeleteDiskCache withdraws the
    // adapter before the manager is destroyed.
    CZOVOCacheManager::CreateInstance();
    (void)detail::SetDiskCache(&CDiskCacheAdapter::Instance());
}

void DeleteDiskCache()
{
    (void)detail::SetDiskCache(nullptr);
    CZOVOCacheManager::DestroyInstance();
}

bool SetDownloadThreads(int32_t nCount)
{
    return CZOVO3Client::SetDownloadThreadCount(nCount);
}

void StartVersion3Client()
{
    CZOVO3Client::StaticInit();
    (void)detail::SetDownloadThreadHandler(SetDownloadThreads);
}

void StopVersion3Client()
{
    (void)detail::SetDownloadThreadHandler(nullptr);
    CZOVO3Client::StaticShutdown();
}

}  // namespace

bool RegisterStreaming()
{
    // The chain stops at the first registration the registry refuses, and the hooks after it are
    // then not registered.
    return CFormatRegistry::SetRemoteStreamMaker(MakeZOVOStream) &&
           CFormatRegistry::AddStartupHook(EStartupStep::NetClientInit, StartNetworking) &&
           CFormatRegistry::AddStartupHook(EStartupStep::DiskCacheCreate, CreateDiskCache) &&
           CFormatRegistry::AddStartupHook(EStartupStep::StreamAndJP2Hooks, StartVersion3Client) &&
           CFormatRegistry::AddShutdownHook(EShutdownStep::DiskCacheDelete, DeleteDiskCache) &&
           CFormatRegistry::AddShutdownHook(EShutdownStep::StreamClientShutdown, StopVersion3Client) &&
           CFormatRegistry::AddShutdownHook(EShutdownStep::NetClientShutdown, StopNetworking);
}

}  // namespace QRX::SDK
