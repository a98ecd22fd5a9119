// Init / OKCarte: the probe on each family, what it reads, and the flag.
#include "card_fixture.h"

namespace morvante::test {
namespace {

// One probe scenario: the family to act as, the status bytes queued on port 0x284, the data bytes
// on 0x280 and 0x281, the value both Init and OKCarte must give, and the exact access log the
// probe must leave.
struct ProbeCase {
    const char* name;
    bool family_9x;
    std::initializer_list<std::uint8_t> status;
    std::uint8_t hi, lo;  // data bytes on the bus
    int expected;
    Log log;
};

// On NT the probe starts channel 0 and waits for its busy bit only, so the log ends at the status
// read that saw bit 0 clear; on 9x it reads the data bytes as well. The last row clears on the
// first read because 0x02 is channel 1's bit, which the probe ignores.
const ProbeCase probe_cases[] = {
    {"NT card answers: start and wait only", false, {0x01, 0x00}, 0x80, 0x00, 1,
     {fake::out(Path::driver, 0x280, 0xFF), fake::in(Path::driver, 0x284, 0x01),
      fake::in(Path::driver, 0x284, 0x00)}},
    {"9x card answers: a full reading", true, {0x01, 0x00}, 0x80, 0x00, 1,
     conversion_log(Path::cpu, 0, 1, 0x00, 0x80, 0x00)},
    {"9x card answers with floating data", true, {0x00}, 0xFF, 0xFF, 1,
     conversion_log(Path::cpu, 0, 0, 0x00, 0xFF, 0xFF)},
    {"NT channel 1 busy does not matter", false, {0x02}, 0x80, 0x00, 1,
     {fake::out(Path::driver, 0x280, 0xFF), fake::in(Path::driver, 0x284, 0x02)}},
};

class Probe : public CardTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, FindsTheCardWithTheFamilysAccesses) {
    const ProbeCase& c = GetParam();
    // Starts from a flag of 0, so a 1 from OKCarte below can only come from this Init.
    probe_to(false);
    bus().set_family_9x(c.family_9x);
    bus().reads[0x284].assign(c.status.begin(), c.status.end());
    bus().script(0x280, {c.hi});
    bus().script(0x281, {c.lo});

    // Init returns the flag it stores; OKCarte must report the same value afterwards.
    EXPECT_EQ(Init(), c.expected);
    EXPECT_EQ(OKCarte(), c.expected);
    EXPECT_EQ(bus().log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Table, Probe, ::testing::ValuesIn(probe_cases),
                         row_name<::testing::TestParamInfo<ProbeCase>>);

class SilentCard : public CardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentCard, IsNotFoundAfter100msAndClearsAnEarlierFind) {
    const bool family_9x = GetParam();
    // A flag of 1 beforehand shows that a failed Init clears it rather than leaving an earlier
    // find standing.
    probe_to(true);
    ASSERT_EQ(OKCarte(), 1);

    bus().set_family_9x(family_9x);  // nothing scripted: the bus floats at 0xFF
    EXPECT_EQ(Init(), 0);
    EXPECT_EQ(OKCarte(), 0);
    // The unscripted status port reads 0xFF, so channel 0 stays busy; with the clock moving 1 ms
    // per reading, the passes at 1 to 100 ms each read the status once, and the pass at 100 ms
    // gives up.
    EXPECT_EQ(bus().count(Dir::in, 0x284), 100) << "1 ms per clock reading";
    EXPECT_EQ(bus().count(Dir::in, 0x280), 0);
    EXPECT_EQ(bus().count(Dir::in, 0x281), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, SilentCard, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "9x" : "NT"; });

// The probe's wait is the conversion's: on either family, each pass reads
// the clock, then the status port.
TEST_P(SilentCard, EachPassOfTheProbeReadsTheClockBeforeTheStatusPort) {
    const bool family_9x = GetParam();
    const Path path = family_9x ? Path::cpu : Path::driver;
    bus().set_family_9x(family_9x);
    // Readings: 0 at the start, then passes at 0, 40, 80 and 120 ms; the pass at 120 ms still
    // reads the status, is late, and no data port is read.
    bus().clock_script = {0, 0, 40, 80, 120};
    EXPECT_EQ(Init(), 0);
    const fake::Timeline expected{
        fake::step(fake::out(path, 0x280, 0xFF)), fake::clock_reading(),
        fake::clock_reading(), fake::step(fake::in(path, 0x284, 0xFF)),
        fake::clock_reading(), fake::step(fake::in(path, 0x284, 0xFF)),
        fake::clock_reading(), fake::step(fake::in(path, 0x284, 0xFF)),
        fake::clock_reading(), fake::step(fake::in(path, 0x284, 0xFF)),
    };
    EXPECT_EQ(bus().timeline, expected);
}

// Four accesses (the start write and three status reads) plus the probe's own question give 1 + 4
// = 5 family queries.
TEST_F(CardTest, ProbeAsksTheFamilyOnceItselfAndOnceForEachAccess) {
    probe_to(false);
    bus().script(0x284, {0x01, 0x01, 0x00});
    ASSERT_EQ(Init(), 1);
    EXPECT_EQ(bus().log.size(), 4u);
    EXPECT_EQ(bus().family_queries, 1 + 4);
}

// Each probe replaces the flag outright: a second find keeps it at 1, and a later miss brings it
// back to 0.
TEST_F(CardTest, EveryInitOverwritesTheFlag) {
    probe_to(false);
    EXPECT_EQ(OKCarte(), 0);
    probe_to(true);
    EXPECT_EQ(OKCarte(), 1);
    probe_to(true);
    EXPECT_EQ(OKCarte(), 1);
    probe_to(false);
    EXPECT_EQ(OKCarte(), 0);
}

TEST_F(CardTest, OKCarteTouchesNothing) {
    probe_to(true);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(OKCarte(), 1);
    EXPECT_TRUE(bus().log.empty());
    EXPECT_EQ(bus().family_queries, 0);
    EXPECT_EQ(bus().clock_reads, 0);
}

// A readad that times out returns no_reading but leaves the flag alone: only a probe writes it.
TEST_F(CardTest, LaterTimeoutsInReadadDoNotClearTheFlag) {
    probe_to(true);
    EXPECT_TRUE(same_bits(readad(0), no_reading));  // bus floats: busy for ever
    EXPECT_EQ(OKCarte(), 1);
}

}  // namespace
}  // namespace morvante::test
