// The floating-point state is the host's: Linux starts processes with the
// x87 at 64-bit mantissas, the Windows C runtimes at 53, Direct3D 9 sets 24 on
// the thread that creates its device, and hosts choose their own rounding
// direction. The results must be the same bits under each, and the host's
// state must come back as it was. (On real x87 hardware, the precision alone
// changes none of these results, since rounding the exact value once to 24
// bits gives what rounding to 53 and then to 24 gives here; the rounding
// direction changes most of them. Emulators may round differently still.)
#include "card/conversion.h"
#include "card_fixture.h"
#include "x87_control_word.h"

#include <cfenv>
#include <cstdint>

namespace morvante::test {
namespace {

#if defined(__i386__) && !defined(__SSE2_MATH__)

struct HostWord {
    const char* name;
    std::uint16_t word;  // every exception masked; precision and rounding as named
};

const HostWord host_words[] = {
    {"single_24bit", 0x007F},
    {"double_53bit", 0x027F},
    {"extended_64bit", 0x037F},
    {"single_24bit_toward_zero", 0x0C7F},
    {"double_53bit_down", 0x067F},
    {"extended_64bit_up", 0x0B7F},
};

class X87Precision : public CardTest, public ::testing::WithParamInterface<HostWord> {
protected:
    void SetUp() override {
        CardTest::SetUp();
        saved_ = x87_control_word();
        set_x87_control_word(GetParam().word);
    }
    void TearDown() override {
        EXPECT_EQ(x87_control_word(), GetParam().word) << "the host's control word is not as it was";
        set_x87_control_word(saved_);
    }

private:
    std::uint16_t saved_ = 0;
};

TEST_P(X87Precision, ScalingAndAveragingGiveTheSameBits) {
    int mismatches = 0;
    for (int code = 0; code <= 4095; ++code)
        mismatches += !same_bits(card::code_to_volts(code), reference::volts_for_code(code));
    EXPECT_EQ(mismatches, 0);

    // Means whose running sum the precision would round otherwise.
    const struct {
        std::uint8_t hi, lo;
        int count;
        std::uint32_t mean;
    } means[] = {
        {0x00, 0x10, 7, 0xC0A3CCCBu},   // code 1, seven times: -5.118749141693115
        {0xFF, 0xF0, 15, 0x40A3E14Au},  // code 4095, fifteen times: 5.121251106262207
        {0xFF, 0xF0, 20, 0x40A3E14Bu},  // code 4095, twenty times: 5.121251583099365
    };
    for (const auto& m : means) {
        probe_to(true);
        bus().script(0x284, {0x00});
        bus().script(0x280, {m.hi});
        bus().script(0x281, {m.lo});
        EXPECT_EQ(reference::bits(LitTension(0, m.count)), m.mean) << m.count << " samples";
    }

    bus().reset();
    bus().clock_script = {0, 0, 50, 100};  // busy until the pass at 100 ms
    bus().script(0x284, {0x01, 0x01, 0x00});
    EXPECT_TRUE(same_bits(readad(0), no_reading));
}

INSTANTIATE_TEST_SUITE_P(HostWords, X87Precision, ::testing::ValuesIn(host_words), row_name<::testing::TestParamInfo<HostWord>>);

#endif

// The rounding direction, as fesetround() sets it (on x86 both the x87's and
// SSE's): whichever the host chose, the defined results, rounded to nearest,
// and the host's direction as it was.
struct Rounding {
    const char* name;
    int mode;
};

const Rounding roundings[] = {
    {"to_nearest", FE_TONEAREST},
    {"downward", FE_DOWNWARD},
    {"upward", FE_UPWARD},
    {"toward_zero", FE_TOWARDZERO},
};

class HostRounding : public CardTest, public ::testing::WithParamInterface<Rounding> {
protected:
    void SetUp() override {
        CardTest::SetUp();
        saved_ = std::fegetround();
        ASSERT_EQ(std::fesetround(GetParam().mode), 0);
    }
    void TearDown() override {
        EXPECT_EQ(std::fegetround(), GetParam().mode) << "the host's rounding direction is not as it was";
        std::fesetround(saved_);
    }

private:
    int saved_ = FE_TONEAREST;
};

TEST_P(HostRounding, ChangesNoResult) {
    int mismatches = 0;
    for (int code = 0; code <= 4095; ++code)
        mismatches += !same_bits(card::code_to_volts(code), reference::volts_for_code(code));
    EXPECT_EQ(mismatches, 0);

    probe_to(true);
    bus().script(0x284, {0x00});
    bus().script(0x280, {0xFF});
    bus().script(0x281, {0xF0});  // code 4095
    EXPECT_EQ(reference::bits(LitTension(0, 15)), 0x40A3E14Au) << "fifteen at full scale: 5.121251106262207";
    bus().script(0x280, {0x00});
    bus().script(0x281, {0x10});  // code 1
    EXPECT_EQ(reference::bits(LitTension(0, 7)), 0xC0A3CCCBu) << "seven of code 1: -5.118749141693115";
}

INSTANTIATE_TEST_SUITE_P(Directions, HostRounding, ::testing::ValuesIn(roundings),
                         row_name<::testing::TestParamInfo<Rounding>>);

}  // namespace
}  // namespace morvante::test
