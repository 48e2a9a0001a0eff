/*
 * Typed tests run the same checks over four atomic counter classes, signed and unsigned in 32 and
 * 64 bits. They check the value each operation returns, wrap-around at both ends of the range, and
 * copies that keep values of their own.
 */
#include "runtime/atomic_counter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

template <class Counter>
class AtomicCounter : public ::testing::Test {};

using Counters = ::testing::Types<QRX::SDK::CAtomicInt, QRX::SDK::CAtomicUnsignedInt, QRX::SDK::CAtomicInt64,
                                  QRX::SDK::CAtomicUnsignedInt64>;
TYPED_TEST_SUITE(AtomicCounter, Counters);

// Prefix forms return the new value and post forms the old one. Starting at 5, PostIncrement
// returns 5 and leaves 6, and Increment then returns 7.
TYPED_TEST(AtomicCounter, OperationsReturnTheDocumentedValue)
{
    TypeParam counter(5);
    EXPECT_EQ(counter.PostIncrement(), 5);
    EXPECT_EQ(counter.Get(), 6);
    EXPECT_EQ(counter.Increment(), 7);
    EXPECT_EQ(counter.PostDecrement(), 7);
    EXPECT_EQ(counter.Decrement(), 5);
    EXPECT_EQ(counter.Add(3), 8);
    EXPECT_EQ(counter.Subtract(2), 6);
    EXPECT_EQ(++counter, 7);
    EXPECT_EQ(counter++, 7);
    EXPECT_EQ(--counter, 7);
    EXPECT_EQ(counter--, 7);
    EXPECT_EQ(counter += 4, 10);
    EXPECT_EQ(counter -= 10, 0);
    EXPECT_EQ(TypeParam().Get(), 0);
}

// Arithmetic wraps. Decrementing the minimum gives the maximum, the next Increment restores the
// minimum, and Subtract(2) from the minimum gives the maximum minus 1.
TYPED_TEST(AtomicCounter, WrapsAtTheEndsOfItsRange)
{
    using Value = decltype(TypeParam().Get());
    TypeParam low(std::numeric_limits<Value>::min());
    EXPECT_EQ(low.Decrement(), std::numeric_limits<Value>::max());
    EXPECT_EQ(low.Increment(), std::numeric_limits<Value>::min());
    EXPECT_EQ(low.Subtract(2), static_cast<Value>(std::numeric_limits<Value>::max() - 1));
    EXPECT_EQ(low.Add(3), static_cast<Value>(std::numeric_limits<Value>::min() + 1));
}

// Copy construction and assignment both take the source's current value; later changes to either
// side leave the other alone.
TYPED_TEST(AtomicCounter, CopiesHaveValuesOfTheirOwn)
{
    TypeParam source(3);
    TypeParam copy(source);
    copy.Add(10);
    EXPECT_EQ(source.Get(), 3);
    EXPECT_EQ(copy.Get(), 13);

    TypeParam assigned;
    assigned = source;
    assigned.Increment();
    EXPECT_EQ(source.Get(), 3);
    EXPECT_EQ(assigned.Get(), 4);
    // Assigning a plain number returns a reference to the counter itself.
    TypeParam& self = (assigned = 9);
    EXPECT_EQ(&self, &assigned);
    EXPECT_EQ(assigned.Get(), 9);
}

TEST(AtomicCounterWrap, UnsignedZeroDecrementsToAllOnes)
{
    QRX::SDK::CAtomicUnsignedInt counter;
    EXPECT_EQ(counter.Decrement(), 4294967295u);
}

}  // namespace
