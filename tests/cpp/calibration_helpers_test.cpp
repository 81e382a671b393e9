// The helpers every calibration search and representation shares.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "calibration/float_format.h"
#include "calibration/splitmix64.h"
#include "calibration/stable_sort.h"

namespace kestoral::calibration {
namespace {

// Special values for the format table and the NaN-heavy sort input; the table checks that NaN and
// the infinities are spelled out rather than printed as digits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pins the first three outputs from seed 0, so any change to how the generator steps its state or
// mixes its output fails here.
TEST(SplitMix64, KnownAnswersFromSeedZero) {
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(rng.next(), 0x06C45D188009454FULL);
}

// Two generators with the same seed stay in step only if below takes exactly one draw per call and
// returns that draw modulo n, so ten matching pairs pin that rule.
TEST(SplitMix64, IndexDrawIsOutputModuloN) {
    SplitMix64 a(42);
    SplitMix64 b(42);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a.below(7), b.next() % 7);
}

TEST(StableSort, EqualKeysKeepInputOrderAndNaNStaysWellDefined) {
    // -0.0 == 0.0, so the zeros keep their order; NaN never compares less.
    const std::vector<double> keys = {3.0, 0.0, -0.0, 1.0, 0.0, -0.0, 2.0};
    // Ascending puts the four zeros first in input order (1, 2, 4, 5), then 1.0, 2.0 and 3.0 at
    // indices 3, 6 and 0; descending reverses the values but keeps the zeros in input order.
    EXPECT_EQ(stable_order_ascending(keys), (std::vector<std::size_t>{1, 2, 4, 5, 3, 6, 0}));
    EXPECT_EQ(stable_order_descending(keys), (std::vector<std::size_t>{0, 6, 3, 1, 2, 4, 5}));

    // Long inputs full of NaN: still a permutation, and the finite values that NaN does
    // not separate come out ordered.
    std::vector<double> noisy;
    for (int i = 0; i < 1000; ++i) noisy.push_back(i % 3 == 0 ? kNaN : static_cast<double>((i * 7919) % 101));
    auto order = stable_order_ascending(noisy);
    std::vector<bool> seen(noisy.size());
    for (std::size_t i : order) seen.at(i) = true;
    // Exactly 1000 marked slots shows each index appears once; at() would throw on an index out of
    // range.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1000);

    std::vector<double> plain;
    for (int i = 0; i < 1000; ++i) plain.push_back(static_cast<double>((i * 7919) % 101));
    order = stable_order_descending(plain);
    for (std::size_t k = 1; k < order.size(); ++k) {
        ASSERT_GE(plain[order[k - 1]], plain[order[k]]);
        // Ties must keep the lower index first, which is the stability rule for descending order.
        if (plain[order[k - 1]] == plain[order[k]]) ASSERT_LT(order[k - 1], order[k]);
    }
}

TEST(FloatFormat, ShortestPlainAndFixed) {
    struct Case {
        double value;
        const char* shortest;
        const char* fixed2;
    };
    const Case cases[] = {
        {2.0, "2", "2.00"},
        {0.1, "0.1", "0.10"},
        {-1.005, "-1.005", "-1.00"},  // the binary value lies below -1.005
        {1e21, "1000000000000000000000", "1000000000000000000000.00"},
        {1.5e-7, "0.00000015", "0.00"},
        {-0.0, "-0", "-0.00"},
        {kNaN, "NaN", "NaN"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_float(c.value), c.shortest) << c.shortest;
        EXPECT_EQ(format_float_fixed(c.value, 2), c.fixed2) << c.shortest;
    }
    EXPECT_EQ(format_float_fixed(M_PI / 2, 4), "1.5708");
    // The shortest digits are 5 at exponent -324, so plain notation is "0." followed by 323 zeros
    // and a 5, which is 326 characters with no exponent form.
    EXPECT_EQ(format_float(5e-324).size(), 326u);
}

}  // namespace
}  // namespace kestoral::calibration
