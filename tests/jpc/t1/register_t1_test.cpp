/*
 * Checks that registering the tier-1 hooks ties the code-block buffer pools to library start-up
 * and shutdown: between QRXsdkInit and QRXsdkShutdown a 64-cell int32 buffer can be taken and
 * returned.
 */
#include "jpc/t1/register_t1.h"

#include <gtest/gtest.h>

#include "jpc/t1/t1_coder.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

// Library start-up fills the code-block buffer pools and shutdown frees them again.
TEST(TierOneHooks, StartUpFillsThePoolsAndShutdownFreesThem)
{
    QRX::SDK::CFormatRegistry::Clear();
    QRX::JPC::RegisterTierOneHooks();

    QRXsdkInit();
    QRX::JPC::CT1Coder::CBlockBufferEntry* pEntry = QRX::JPC::CT1Coder::TakeBlockBuffer(64, QRX::SDK::CELL_INT32);
    ASSERT_NE(pEntry, nullptr);
    QRX::JPC::CT1Coder::ReturnBlockBuffer(pEntry);
    QRXsdkShutdown();

    // After shutdown the pools are empty, so the same request finds nothing.
    EXPECT_EQ(QRX::JPC::CT1Coder::TakeBlockBuffer(64, QRX::SDK::CELL_INT32), nullptr);
    QRX::SDK::CFormatRegistry::Clear();
}
