#include "runtime/global_sentinels.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/runtime/fresh_process.h"

namespace {

std::string Sentinels()
{
    return std::to_string(QRX::detail::GlobalSentinel(0)) + "," + std::to_string(QRX::detail::GlobalSentinel(1)) +
           "," + std::to_string(QRX::detail::GlobalSentinel(2));
}

TEST(GlobalSentinels, StartUpSetsBothToMinusOne)
{
    // A fresh process, because start-up may already have run in this one.
    QRX::test::ExpectInFreshProcess(
        [] {
            const std::string before = Sentinels();
            QRXInitGlobalSentinels();
            return before + " " + Sentinels();
        },
        "0,0,0 -1,-1,0");
}

}  // namespace
