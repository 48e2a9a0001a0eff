#pragma once

namespace QRX::detail {

// Flat toolkit functions never let an exception out; the only one their bodies can raise is an
// allocation failure, which becomes the function's failure value.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace QRX::detail
