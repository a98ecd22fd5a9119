// One connection's instrument, line by line, on a card made of two fixed
// voltages: what each line answers, exactly, and what it leaves in the
// error queue. The parser, the settings, the status bytes, acquisitions and
// scales together, as a client meets them.
#include "session.h"
#include "table_names.h"

#include "morvanteportio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace morvante::adcserve;

// The card: channel 0 at 1.25 V, channel 1 at -3.3 V (float32: -3.29999995),
// or silent.
bool card_dead = false;
// Both lifecycle fakes report failure with 0 while card_dead is set and success with 1 otherwise,
// so a single global switches the whole card between working and silent.
int MORVANTEPORTIO_CALL fake_init() { return card_dead ? 0 : 1; }
int MORVANTEPORTIO_CALL fake_ok() { return card_dead ? 0 : 1; }
// Returns 0 on every channel, so the readings 1.25 and -3.29999995 that the conversations expect
// can only come from fake_lit.
float MORVANTEPORTIO_CALL fake_readad(int) { return 0; }
// The second argument is ignored. Channel 0 reads 1.25 V and any other channel reads -3.3 V, which
// prints as -3.29999995 once it is held in a float.
float MORVANTEPORTIO_CALL fake_lit(int channel, int) {
    // A dead card gives MORVANTEPORTIO_NO_READING on every channel, and the silent-card
    // conversation expects this to come back as 9.91E+37 for each channel.
    return card_dead ? MORVANTEPORTIO_NO_READING : channel == 0 ? 1.25f : -3.3f;
}
// Port input always reads 0, and port output discards what it is given.
unsigned char MORVANTEPORTIO_CALL fake_in(int) { return 0; }
void MORVANTEPORTIO_CALL fake_out(int, int) {}

// Aggregate initialization fills CardApi's members in their declaration order, so the six fakes
// must be listed in the order those members are declared.
const morvante::card_library::CardApi fake_api{fake_init, fake_ok, fake_readad, fake_lit, fake_in, fake_out};

// ch0 scaled linearly to bar (2 bar/V + 1 bar); ch1 in volts only.
const char* const bench_text = R"([channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = 1.0 } }
)";

// One line sent to the session, paired with the exact bytes it must produce.
struct Step {
    std::string send;
    // Because an empty expectation means no output at all, a step cannot expect a lone "\n". A
    // compound line whose first answer is empty still shows its ';', as in ";1".
    std::string answer;  // what comes back, without its '\n'; "" none
};

// A scripted exchange, replayed against a freshly built card, Shared and Session. Settings and the
// error queue therefore carry from step to step but never from one conversation to the next.
struct Conversation {
    // Supplies the test's name through the instantiation's name generator.
    const char* name;
    std::vector<Step> steps;
    // Copied into card_dead before the card is started. Only the silent-card conversation sets it.
    bool dead = false;
};

// Builds a MEAS:VOLT? query whose channel list alternates 0 and 1. For example, list_of(3) gives
// "MEAS:VOLT? (@0,1,0)".
std::string list_of(int entries) {
    std::string text = "MEAS:VOLT? (@";
    for (int i = 0; i < entries; ++i)
        text += (i ? "," : "") + std::to_string(i % 2);
    return text + ")";
}

// The SYST:ERR? reply once the error queue is empty, without the newline that the test adds.
const std::string no_error = "0,\"No error\"";

// Steps within a conversation depend on their order. Queries read back what earlier commands set
// or queued, and an error stays queued until a SYST:ERR? takes it.
const Conversation conversations[] = {
    {"identity", {{"*IDN?", "MORVANTE,MORVANTEPORTIO ADC,0,9.9.9"}, {"SYST:VERS?", "1999.0"}}},
    {"short_and_long_forms_any_case",
     {{"MEAS:VOLT? (@0,1)", "1.25,-3.29999995"},
      {"measure:voltage:dc? (@1)", "-3.29999995"},
      {"MEASure:VOLTage? (@1,0)", "-3.29999995,1.25"},
      {"meas:volt?", "-3.29999995,1.25"},  // the list MEASure last set
      {"MEAS:VOLT? (@0:1)", "1.25,-3.29999995"},
      {"MEAS:VOLT? (@1:0)", "-3.29999995,1.25"},
      {"SYST:ERR?", no_error}}},
    {"compound_commands_keep_their_path",
     {{"TRIG:SOUR TIM;TIM 0.5;:TRIG:TIM?;SOUR?", "0.5;TIM"},
      {"SENS:VOLT:DC:AVER:COUN 4;COUN?", "4"},
      {"VOLT:AVER:COUN?", "4"},
      {"*IDN?;*IDN?", "MORVANTE,MORVANTEPORTIO ADC,0,9.9.9;MORVANTE,MORVANTEPORTIO ADC,0,9.9.9"},
      {"SAMP:COUN 3;SYST:ERR?", no_error},  // not under SAMPle: from the root
      {"SAMP:COUN?", "3"}}},
    {"a_command_never_answers",
     {{"SAMP:COUN 2", ""}, {"*CLS", ""}, {"", ""}, {"  ", ""}, {"SAMP:COUN 2;", ""}, {"SAMP:COUN?", "2"}}},
    {"an_undefined_header_is_queued_and_the_connection_goes_on",
     {{"FOO?", ""},
      {"MEAS:VOLT:AC? (@0)", ""},
      {"*IDN", ""},  // the query exists, the command does not
      {"SYST:ERR:COUN?", "3"},
      {"SYST:ERR?", "-113,\"Undefined header;FOO?\""},
      {"SYST:ERR:NEXT?", "-113,\"Undefined header;MEAS:VOLT:AC?\""},
      {"SYST:ERR?", "-113,\"Undefined header;*IDN\""},
      {"SYST:ERR?", no_error},
      {"*IDN?", "MORVANTE,MORVANTEPORTIO ADC,0,9.9.9"}}},
    {"a_command_error_ends_its_line",
     {{"FOO;*IDN?", ""}, {"SYST:ERR:COUN?", "1"}, {"*IDN?;;*IDN?", "MORVANTE,MORVANTEPORTIO ADC,0,9.9.9"},
      {"SYST:ERR?;ERR?", "-113,\"Undefined header;FOO\";-102,\"Syntax error;an empty command between two ';'\""}}},
    {"numbers_out_of_reach",
     {{"SAMP:COUN 1e400", ""},
      {"SYST:ERR?", "-222,\"Data out of range;1e400 is beyond any number this instrument takes\""},
      {"SAMP:COUN NaN", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;NaN is not a value of SAMP:COUN\""},
      {"SAMP:COUN -0", ""},
      {"SYST:ERR?", "-222,\"Data out of range;0 is outside 1..1000000000\""},
      {"SAMP:COUN 2.5", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;2.5 is not a whole number\""},
      {"TRIG:TIM -0;TIM?", "0"},
      {"TRIG:TIM -1e-9", ""},
      {"SYST:ERR?", "-222,\"Data out of range;-1e-09 s is outside 0..86400 s\""},
      {"SAMP:COUN 5V", ""},
      {"SYST:ERR?", "-104,\"Data type error;a number with a suffix, 5...: numbers here have none\""},
      {"SAMP:COUN 1e", ""},
      {"SYST:ERR?", "-102,\"Syntax error;an exponent without digits: 1e\""},
      {"SAMP:COUN", ""},
      {"SYST:ERR?", "-109,\"Missing parameter;SAMP:COUN takes one number\""},
      {"SAMP:COUN 1,2", ""},
      {"SYST:ERR?", "-108,\"Parameter not allowed;SAMP:COUN takes one number\""},
      {"SAMP:COUN 1 2", ""},
      {"SYST:ERR?", "-103,\"Invalid separator;parameters are separated by commas\""},
      {"SAMP:COUN INF;COUN?", "9.9E+37"},
      {"SAMP:COUN MAX;COUN?", "1000000000"},
      {"SAMP:COUN min;COUN?", "1"},
      {"VOLT:AVER:COUN 1001", ""},
      {"SYST:ERR?", "-222,\"Data out of range;1001 is outside 1..1000\""}}},
    {"channel_lists",
     {{"MEAS:VOLT? (@2)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 2: the card has channels 0 and 1\""},
      {"MEAS:VOLT? (@0,0)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 0 is named twice\""},
      {"MEAS:VOLT? (@)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;the channel list is empty\""},
      {"MEAS:VOLT? (@0:99999999999999999999)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 2: the card has channels 0 and 1\""},
      {"MEAS:VOLT? (0)", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a channel list begins (@\""},
      {"MEAS:VOLT? (@0", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a channel list's entries are separated by commas and end with ')'\""},
      {"MEAS:VOLT? 0", ""},
      {"SYST:ERR?", "-104,\"Data type error;MEAS:VOLT? takes a channel list, as (@0,1)\""},
      {list_of(10000), ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 0 is named twice\""},
      {"MEAS:VOLT? ( @ 1 , 0 )", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a channel list begins (@\""},
      {"MEAS:VOLT? (@ 1 , 0 )", "-3.29999995,1.25"}}},
    {"garbage",
     {{std::string("\0\xff*IDN?", 7), ""},
      {"SYST:ERR?", "-102,\"Syntax error;a header is made of letters, digits and ':'\""},
      {std::string("*IDN?\0", 6), ""},
      {"SYST:ERR?", "-102,\"Syntax error;unexpected ? after the header *IDN?\""},
      {"MEAS:VOLT? #15hello", ""},
      {"SYST:ERR?", "-104,\"Data type error;block data: no command here takes any\""},
      {"SYST:ERR? 'unterminated", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a string without its closing quote\""},
      {"MEAS:", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a header ends with ':'\""}}},
    {"the_error_queue_overflows_into_its_last_entry",
     {{"A;", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""},
      {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""},
      {"A", ""}, {"A", ""}, {"A", ""}, {"A", ""}, {"SYST:ERR:COUN?", "20"},
      {"SYST:ERR?", "-113,\"Undefined header;A\""}}},
    {"status_bytes",
     {{"*ESR?", "0"},
      {"FOO", ""},
      {"SAMP:COUN 0", ""},
      {"*ESR?", "48"},  // command error 32, execution error 16
      {"*ESR?", "0"},
      {"*STB?", "4"},   // the error queue holds something
      {"*ESE 32;*SRE 36;*ESE?;*SRE?", "32;36"},
      {"FOO", ""},
      {"*STB?", "100"},  // 4, 32 (ESR & ESE), and 64: service requested
      {"*CLS;*STB?;*ESR?;:SYST:ERR?", "0;0;0,\"No error\""},
      {"*OPC;*ESR?", "1"},
      {"*OPC?", "1"},
      {"*ESE 256", ""},
      {"SYST:ERR?", "-222,\"Data out of range;256 is outside 0..255\""}}},
    {"reset_restores_every_setting",
     {{"SAMP:COUN 7;:TRIG:SOUR TIM;TIM 2;:VOLT:AVER:COUN 3;:FORM REAL,32;:FORM:BORD SWAP;:CONF:VOLT (@1)", ""},
      {"SYST:ERR?", no_error},
      {"*RST", ""},
      {"SAMP:COUN?;:TRIG:SOUR?;TIM?;:VOLT:AVER:COUN?;:FORM?;:FORM:BORD?", "1;IMM;1;10;ASC;NORM"},
      {"FORM?;BORD?", "ASC"},  // FORMat? leaves the root as the path: BORDer is no header there
      {"SYST:ERR?", "-113,\"Undefined header;BORD?\""},
      {"READ?", "1.25,-3.29999995"}}},
    {"acquisition_taken_as_it_goes",
     {{"FETC?", ""},
      {"SYST:ERR?", "-230,\"Data corrupt or stale;no readings: INITiate an acquisition first\""},
      {"SAMP:COUN 3;:INIT;*OPC?", "1"},
      {"DATA:POIN?", "3"},
      {"FETC?", "1.25,-3.29999995,1.25,-3.29999995,1.25,-3.29999995"},
      {"DATA:REM? 2", "1.25,-3.29999995,1.25,-3.29999995"},
      {"DATA:POIN?", "1"},
      {"DATA:REM? 2", ""},
      {"SYST:ERR?", "-222,\"Data out of range;the buffer holds 1 readings, not 2\""},
      {"DATA:REM? 2,WAIT", "1.25,-3.29999995"},  // ended: what it has
      {"DATA:REM? 1,WAIT;*OPC?", ";1"},  // no readings: an empty answer, not none
      {"FORM REAL;:DATA:REM? 1,WAIT;:FORM ASC", "#10"},
      {"CONF:VOLT (@1);:SAMP:COUN 2;:READ?", "-3.29999995,-3.29999995"},
      {"SAMP:COUN INF;:READ?", ""},
      {"SYST:ERR?", "-221,\"Settings conflict;READ? of an endless acquisition (SAMPle:COUNt INFinity): INITiate it "
                    "and take its readings with DATA:REMove?\""},
      {"INIT;:INIT;:SAMP:COUN 3;:FETC?", ""},
      {"SYST:ERR?;ERR?;ERR?", "-213,\"Init ignored;an acquisition runs\";-221,\"Settings conflict;:SAMP:COUN while "
                              "an acquisition runs: ABORt it first\";-221,\"Settings conflict;FETCh? of an endless "
                              "acquisition: DATA:REMove? takes its readings\""},
      {"DATA:REM? 5,WAIT", "-3.29999995,-3.29999995,-3.29999995,-3.29999995,-3.29999995"},
      {"ABOR;:SAMP:COUN 1;COUN?", "1"}}},
    {"binary_blocks",
     {{"CONF:VOLT (@0);:FORM REAL,32;:READ?", std::string("#14\x3f\xa0\x00\x00", 7)},  // 1.25f, most significant byte first
      {"FORM:BORD SWAP;:FETC?", std::string("#14\x00\x00\xa0\x3f", 7)},
      {"FORM REAL,64;:FETC?", std::string("#18\x00\x00\x00\x00\x00\x00\xf4\x3f", 11)},
      {"FORM REAL;FORM?", "REAL,64"},
      {"FORM REAL,16", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;FORMat REAL,16: the lengths are 32 and 64\""},
      {"FORM ASC;:FETC?", "1.25"}}},
    {"timestamps_durations_and_the_summary",
     {{"FORM:ELEM?;:SAMP:DUR?;:DATA:SUMM?", "READ;9.9E+37;0,0,0,0.000000,0,0.000000,0"},
      {"FORM:ELEM READ,TST;:MEAS:VOLT? (@1,0)", "0.000000,-3.29999995,1.25"},
      {"FORM:ELEM?", "READ,TST"},
      {"FORM REAL,32;:MEAS:VOLT? (@0)", std::string("#18\x00\x00\x00\x00\x3f\xa0\x00\x00", 11)},
      {"FORM ASC;:FORM:ELEM TST", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;FORMat:ELEMents takes READing or READing,TSTamp\""},
      {"SAMP:DUR 0.5;DUR?", "0.5"},
      {"SAMP:DUR 0", ""},
      {"SYST:ERR?", "-222,\"Data out of range;0 s is outside 1e-06..1e+09 s\""},
      {"SAMP:DUR INF;DUR?;*RST;:FORM:ELEM?", "9.9E+37;READ"}}},
    {"scales_from_the_bench_file",
     {{"CALC:SCAL? (@0,1);:CALC:SCAL:UNIT? (@0,1)", "0,0;\"V\",\"V\""},
      {"CALC:SCAL ON,(@0);:MEAS:VOLT? (@0,1)", "3.5,-3.29999995"},
      {"CALC:SCAL:STAT? (@0,1);:CALC:SCAL:UNIT? (@0,1)", "1,0;\"bar\",\"V\""},
      {"CALC:SCAL ON,(@1)", ""},
      {"SYST:ERR?", "-221,\"Settings conflict;channel 1 has no scale: the bench file (--config) gives it\""},
      {"CALC:SCAL OFF;:MEAS:VOLT? (@0)", "1.25"}}},
    {"a_card_that_does_not_answer",
     {{"MEAS:VOLT? (@0,1)", "9.91E+37,9.91E+37"},
      {"SYST:ERR?", "-230,\"Data corrupt or stale;no reading on channel 0: its conversions timed out\""},
      {"*TST?", "1"},
      {"SYST:ERR?", "-240,\"Hardware error;the card does not answer at 0x280\""}},
     true},
};

// An empty parameterized fixture. Each Conversation in the array becomes one test.
class Conversations : public testing::TestWithParam<Conversation> {};

// Builds the whole environment from scratch for each conversation, then sends every step in order
// and compares the full reply.
TEST_P(Conversations, AnswerAsTheyShould) {
    // Must be set before CardOwner is built and started, since the fakes read the global. Setting
    // it on every run also clears a dead state left by an earlier test.
    card_dead = GetParam().dead;
    CardOwner card(fake_api);
    // This must succeed even for the dead conversation, whose failures are then expected only from
    // the commands that are sent.
    ASSERT_TRUE(card.start());
    std::atomic<int> stop{0};
    // Shared holds pointers to card and stop. Both are locals declared before the session, so they
    // outlive it.
    Shared shared;
    shared.card = &card;
    // The version string is what *IDN? reports as its last field.
    shared.version = "9.9.9";
    shared.stop = &stop;
    // Receives parse_bench's explanation when parsing fails, and the assertion prints it.
    std::string why;
    // The bench text gives channel 0 a linear scale (2 bar/V plus 1 bar). So 1.25 V scales to 2 ×
    // 1.25 + 1 = 3.5, which is the reading scales_from_the_bench_file expects once scaling is on.
    const std::optional<bench::Bench> bench = bench::parse_bench(bench_text, "bench.toml", why);
    // Stops the test before a session is built on a bench that failed to parse.
    ASSERT_TRUE(bench) << why;
    shared.bench = *bench;
    {
        // Kept in an inner scope so that the session is destroyed before the card is stopped and
        // joined.
        Session session(shared);
        // Every expectation is checked before the next line is sent, so one mismatch does not hide
        // the later ones.
        for (const Step& step : GetParam().steps) {
            // A fresh buffer for each step, so each comparison sees only this line's output.
            std::string out;
            // A compound line such as "*IDN?;*IDN?" is one call, and its answers come back on one
            // line separated by ';'.
            session.execute(step.send, out);
            // An empty expectation stays empty, and any other expectation gains the single '\n'
            // that ends an answer. The failure message names the line that was sent.
            EXPECT_EQ(out, step.answer.empty() ? "" : step.answer + "\n") << "after " << step.send;
        }
    }
    // Stops the card's work only after the session is gone.
    card.stop();
    // Join must report success, and the test fails if the card's work has not ended by then.
    ASSERT_TRUE(card.join(10));
}

// One test is generated per element of conversations, named by row_name from the parameter info.
INSTANTIATE_TEST_SUITE_P(Session, Conversations, testing::ValuesIn(conversations),
                         morvante::test::row_name<testing::TestParamInfo<Conversation>>);

}  // namespace
