// One connection's instrument, line by line, on a card made of two fixed
// voltages: what each line answers, exactly, and what it leaves in the
// error queue. The parser, the settings, the status bytes, acquisitions and
// scales together, as a client meets them.
#include "instrument.h"
#include "scripted_card.h"
#include "table_names.h"

#include "morvanteportio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include <string>
#include <vector>

namespace {

using namespace morvante::adcserve;

// The card: channel 0 at 1.25 V, channel 1 at -3.3 V (float32: -3.29999995),
// or silent.
bool card_dead = false;
// Returns 0 while card_dead is set and 1 otherwise. MadeUpCard's constructor assigns card_dead
// before it calls card.start(), so this function and fake_ok see the flag chosen for that test.
int MORVANTEPORTIO_CALL fake_init() { return card_dead ? 0 : 1; }
int MORVANTEPORTIO_CALL fake_ok() { return card_dead ? 0 : 1; }
// Always returns 0. None of the table's answers carry that value; the 1.25 and -3.29999995 they
// expect come from fake_lit.
float MORVANTEPORTIO_CALL fake_readad(int) { return 0; }
// Channel 0 reads 1.25f and every other channel number reads -3.3f; the second argument is
// ignored. With card_dead set, every channel returns MORVANTEPORTIO_NO_READING instead, which is
// the path the a_card_that_does_not_answer conversation exercises.
float MORVANTEPORTIO_CALL fake_lit(int channel, int) {
    return card_dead ? MORVANTEPORTIO_NO_READING : channel == 0 ? 1.25f : -3.3f;
}
// Digital input always reads 0, and the output below discards what it is given.
unsigned char MORVANTEPORTIO_CALL fake_in(int) { return 0; }
void MORVANTEPORTIO_CALL fake_out(int, int) {}

// Aggregate initialisation is positional, so these six functions must stay in the order of
// CardApi's members: init, ok, readad, lit, in, out.
const morvante::card_library::CardApi fake_api{fake_init, fake_ok, fake_readad, fake_lit, fake_in, fake_out};

// ch0 scaled linearly to bar (2 bar/V + 1 bar); ch1 in volts only.
const char* const bench_text = R"([channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = 1.0 } }
)";

// One line sent to Instrument::execute and the exact text expected back.
struct Step {
    // Sent as is, control bytes and embedded NULs included, since several rows build it with an
    // explicit length.
    std::string send;
    std::string answer;  // what comes back, without its '\n'; "" none
};

// Each conversation gets a fresh MadeUpCard and Instrument. Settings, the measure list and the
// error queue therefore carry from step to step within a conversation but never into the next one.
struct Conversation {
    // Becomes the test's name through row_name in the instantiation below.
    const char* name;
    // Run in order. A step may depend on what earlier steps left behind, as "meas:volt?" reuses
    // the list the previous MEASure set.
    std::vector<Step> steps;
    // Passed to MadeUpCard, which sets card_dead, so the card's functions report failure and no
    // reading; only the last conversation sets it.
    bool dead = false;
};

// Builds a MEAS:VOLT? query whose channels alternate 0 and 1. For example, list_of(3) gives
// "MEAS:VOLT? (@0,1,0)": i=0 adds "0", i=1 adds ",1", i=2 adds ",0". Any count of 3 or more names
// channel 0 twice, which is the error the 10000-entry row expects.
std::string list_of(int entries) {
    std::string text = "MEAS:VOLT? (@";
    for (int i = 0; i < entries; ++i)
        text += (i ? "," : "") + std::to_string(i % 2);
    return text + ")";
}

// The answer SYST:ERR? gives once the queue is empty; a row using it checks both that nothing was
// queued and that earlier errors were all read.
const std::string no_error = "0,\"No error\"";

// Rows are name, steps and an optional dead flag. A step with answer "" expects execute to append
// nothing at all, not even a '\n'. In the overflow row, "A;" and the 21 lines of "A" queue 22
// errors, one per line, because a command error ends its line. SYST:ERR:COUN? still says 20, and
// the first entry read back is the first A.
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
      {"SYST:ERR?", "-222,\"Data out of range;1001 is outside 1..1000: a reading holds the card from every other "
                    "client; for a longer mean, average several readings\""}}},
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
      {"SYST:ERR?", "-102,\"Syntax error;unexpected \\x00 after the header *IDN?\""},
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
      {"SYST:ERR?", "-224,\"Illegal parameter value;TST: FORMat:ELEMents is READing\""},
      {"SAMP:DUR 0.5;DUR?", "0.5"},
      {"SAMP:DUR 0", ""},
      {"SYST:ERR?", "-222,\"Data out of range;0 s is outside 1e-06..1000000000 s\""},
      {"SAMP:DUR INF;DUR?;*RST;:FORM:ELEM?", "9.9E+37;READ"}}},
    {"a_command_error_ends_its_line_whatever_its_check",
     {{"VOLT:AVER:COUN 5,6;:SAMP:COUN 7", ""},
      {"VOLT:AVER:COUN;:SAMP:COUN 8", ""},
      {"TRIG:SOUR 5;:SAMP:COUN 9", ""},
      {"SAMP:COUN 0;:SAMP:COUN 4", ""},
      {"FORM REAL,16;:SAMP:COUN 5", ""},
      {"*IDN? 1;*OPC?", ""},
      {"SAMP:COUN?;:VOLT:AVER:COUN?;:TRIG:SOUR?;:FORM?", "1;10;IMM;ASC"},
      {"SYST:ERR?;ERR?;ERR?", "-108,\"Parameter not allowed;VOLT:AVER:COUN takes one number\";"
                              "-109,\"Missing parameter;VOLT:AVER:COUN takes one number\";"
                              "-104,\"Data type error;TRIGger:SOURce takes IMMediate or TIMer\""},
      {"SYST:ERR?;ERR?;ERR?", "-222,\"Data out of range;0 is outside 1..1000000000\";"
                              "-224,\"Illegal parameter value;FORMat REAL,16: the lengths are 32 and 64\";"
                              "-108,\"Parameter not allowed;*IDN? takes no parameter\""},
      {"SYST:ERR:COUN?", "0"}}},
    {"messages_show_numbers_whole_and_words_cut",
     {{"SAMP:COUN 1000000001", ""},
      {"SYST:ERR?", "-222,\"Data out of range;1000000001 is outside 1..1000000000\""},
      {"TRIG:TIM 86400.0000001", ""},
      {"SYST:ERR?", "-222,\"Data out of range;86400.0000001 s is outside 0..86400 s\""},
      {"TRIG:SOUR " + std::string(100000, 'T'), ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;" + std::string(40, 'T') + "...: TRIGger:SOURce is IMMediate or TIMer\""},
      {"DATA:REM? 1,WAIT,WAIT", ""},
      {"SYST:ERR?", "-108,\"Parameter not allowed;more parameters than DATA:REM? takes\""},
      {"FORM:ELEM READ,TST,TST", ""},
      {"SYST:ERR?", "-108,\"Parameter not allowed;more parameters than FORM:ELEM takes\""},
      {"SAMP:COUN " + std::string(100000, 'X'), ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;" + std::string(40, 'X') + "... is not a value of SAMP:COUN\""}}},
    {"messages_show_what_the_client_sent_readably",
     {{"TRIG:SOUR\rTIM", ""},
      {"SYST:ERR?", "-102,\"Syntax error;unexpected \\r after the header TRIG:SOUR\""},
      {"TRIG:SOUR \x01", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a parameter cannot begin with \\x01\""},
      {"TRIG:SOUR \xff\x01", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a parameter cannot begin with \\xff\""},
      {"*CLS\t\n", ""},
      {"SYST:ERR?", "-102,\"Syntax error;a parameter cannot begin with \\n\""},
      {"*IDN?\"x\"", ""},
      {"SYST:ERR?", "-102,\"Syntax error;unexpected \\x22 after the header *IDN?\""},
      {"F\\OO", ""},
      {"SYST:ERR?", "-102,\"Syntax error;unexpected \\\\ after the header F\""}}},
    {"a_channel_past_the_card_is_named_as_written",
     {{"MEAS:VOLT? (@12345678901)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 12345678901: the card has channels 0 and 1\""},
      {"MEAS:VOLT? (@99999999999999999999)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 99999999999999999999: the card has channels 0 and 1\""},
      {"MEAS:VOLT? (@" + std::string(100000, '7') + ")", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel " + std::string(40, '7') + "...: the card has channels 0 "
                    "and 1\""},
      {"MEAS:VOLT? (@5:0)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 5: the card has channels 0 and 1\""},
      {"MEAS:VOLT? (@1:12345678901)", ""},  // the range reaches past the card at 2
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 2: the card has channels 0 and 1\""},
      {"MEAS:VOLT? (@1,01)", ""},
      {"SYST:ERR?", "-224,\"Illegal parameter value;channel 01 is named twice\""}}},
    {"scpis_number_for_infinity",
     {{"SAMP:COUN 9.9E+37;COUN?", "9.9E+37"},
      {"SAMP:COUN 1;COUN 9.9e37;COUN?", "9.9E+37"},
      {"SAMP:DUR 9.9E37;DUR?", "9.9E+37"},
      {"SAMP:COUN 9.8E+37", ""},
      {"SYST:ERR?", "-222,\"Data out of range;9.8e+37 is outside 1..1000000000\""},
      {"SAMP:COUN -9.9E+37", ""},
      {"SYST:ERR?", "-222,\"Data out of range;-9.9e+37 is outside 1..1000000000\""},
      {"TRIG:TIM 9.9E+37", ""},
      {"SYST:ERR?", "-222,\"Data out of range;9.9e+37 s (INFinity) is outside 0..86400 s\""},
      {"*ESE 9.9E+37", ""},
      {"SYST:ERR?", "-222,\"Data out of range;9.9e+37 (INFinity) is outside 0..255\""},
      {"SAMP:COUN?;DUR?", "9.9E+37;9.9E+37"}}},
    {"fetch_of_an_acquisition_that_holds_no_reading",
     {{"SAMP:COUN 2;:INIT;*WAI;:DATA:REM? 2;:FETC?;*OPC?", "1.25,-3.29999995,1.25,-3.29999995;;1"},
      {"SYST:ERR?", "-230,\"Data corrupt or stale;no readings held: DATA:REMove? took all 2 of the acquisition's\""},
      {"READ?;*OPC?", "1.25,-3.29999995,1.25,-3.29999995;1"},
      {"SYST:ERR?", no_error}}},
    {"default_is_what_reset_restores",
     {{"SAMP:COUN 7;COUN DEF;COUN?", "1"},
      {"VOLT:AVER:COUN 3;COUN DEF;COUN?", "10"},
      {"TRIG:TIM 2;TIM DEF;TIM?", "1"},
      {"SAMP:DUR 2;DUR DEF;DUR?", "9.9E+37"},
      {"*ESE 8;*ESE DEF;*ESE?", "0"},
      {"SAMP:COUN MAX;:SAMP:DUR MIN;:TRIG:TIM MAX;:SAMP:COUN?;DUR?;:TRIG:TIM?", "1000000000;1e-06;86400"}}},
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

// The made-up card behind its converter thread, and what the connections share.
struct MadeUpCard {
    // Fills the Shared record that every Instrument built from it reads: the converter, the
    // version *IDN? ends with (9.9.9), the stop counter and the parsed bench. Failures use EXPECT,
    // since googletest's fatal ASSERT macros cannot be used in a constructor.
    explicit MadeUpCard(bool dead) : card(fake_api) {
        card_dead = dead;
        EXPECT_TRUE(card.start());
        shared.card = &card;
        shared.version = "9.9.9";
        shared.stop = &stop;
        std::string why;
        // The name "bench.toml" is only what the parser is told the text came from. On failure,
        // why holds the reason, which the expectation below prints.
        const std::optional<bench::Bench> bench = bench::parse_bench(bench_text, "bench.toml", why);
        EXPECT_TRUE(bench) << why;
        shared.bench = *bench;
    }
    // Asks the converter to stop, then joins it with the bound 10 and expects the join to succeed,
    // so a converter thread that never ends fails the test rather than going unnoticed.
    ~MadeUpCard() {
        card.stop();
        EXPECT_TRUE(card.join(10));
    }
    // Declared before shared, so it is built first and destroyed after it; shared.card points at
    // it.
    Converter card;
    // Shared with connections through shared.stop as a pointer, so it must outlive shared, which
    // it does by declaration order.
    std::atomic<int> stop{0};
    Shared shared;
};

// The answer to `line`, without its terminator.
std::string ask(Instrument& instrument, const std::string& line) {
    // execute appends the whole answer, terminator included, to out.
    std::string out;
    instrument.execute(line, out);
    // Drops the last byte, the '\n' that ends an answer: "1\n" becomes "1". An empty out stays
    // empty, so a command that answers nothing gives "".
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

class Conversations : public testing::TestWithParam<Conversation> {};

// Compares out whole rather than through ask, so an answer that lacks its '\n', or a '\n' sent for
// a command, fails too. The streamed step names the line after which the answers went wrong.
TEST_P(Conversations, AnswerAsTheyShould) {
    MadeUpCard made_up(GetParam().dead);
    Instrument instrument(made_up.shared);
    for (const Step& step : GetParam().steps) {
        std::string out;
        instrument.execute(step.send, out);
        EXPECT_EQ(out, step.answer.empty() ? "" : step.answer + "\n") << "after " << step.send;
    }
}

// An acquisition with a duration, on a timer: whatever the machine's load,
// it takes no reading at or after its end, each reading comes with its time
// in order, and its summary counts what its buffer holds.
TEST(Acquisitions, EndAtTheirDurationAndSumThemselvesUp) {
    MadeUpCard made_up(false);
    Instrument instrument(made_up.shared);
    // Sets a 0.01 s timer, an endless count, a 0.05 s duration, readings with timestamps and
    // channel 1 alone, then initiates. As in the acquisition conversation, *OPC? answers 1 once
    // the acquisition has ended, so the counts below are final.
    ASSERT_EQ(ask(instrument, "TRIG:SOUR TIM;TIM 0.01;:SAMP:COUN INF;DUR 0.05;:FORM:ELEM READ,TST;:CONF:VOLT (@1);"
                              ":INIT;*OPC?"), "1");
    // The number of readings the buffer holds, which the summary's first field must equal.
    const long points = std::stol(ask(instrument, "DATA:POIN?"));
    long long taken = -1, skipped = -1, late = -1, without_value = -1;
    double worst = -1, seconds = -1;
    int running = -1;
    // DATA:SUMM? answers seven comma-separated fields. The test reads them in this order: taken,
    // skipped, late, worst lateness, without value, seconds, running. All seven must parse.
    ASSERT_EQ(std::sscanf(ask(instrument, "DATA:SUMM?").c_str(), "%lld,%lld,%lld,%lf,%lld,%lf,%d", &taken, &skipped,
                          &late, &worst, &without_value, &seconds, &running), 7);
    EXPECT_EQ(taken, points);
    EXPECT_GE(taken, 1);
    // With readings due every 0.01 s and the duration ending at 0.05 s, the reading due at 0.05
    // falls at the end and is not taken. At most five are due, and each is either taken or
    // skipped.
    EXPECT_LE(taken + skipped, 5) << "readings are due at 0, 0.01, ..., 0.04 s";
    EXPECT_EQ(without_value, 0);
    // 0 once *OPC? has answered, meaning the acquisition no longer runs.
    EXPECT_EQ(running, 0);
    // Asking for exactly the buffered count takes every row without WAIT, so it neither waits nor
    // trips the -222 the buffer gives when asked for more than it holds.
    const std::string rows = ask(instrument, "DATA:REM? " + std::to_string(points));
    double previous = -1, time = 0, volts = 0;
    // Each row is "time,volts". %n stores how many characters the row used, and the +1 steps over
    // the comma before the next row. After the last row, which has no comma, at passes rows.size()
    // and the loop ends.
    for (std::size_t at = 0; at < rows.size();) {
        int used = 0;
        ASSERT_EQ(std::sscanf(rows.c_str() + at, "%lf,%lf%n", &time, &volts, &used), 2) << rows;
        // Timestamps must rise strictly from row to row.
        EXPECT_GT(time, previous) << rows;
        // No reading may be stamped at or after the duration's end.
        EXPECT_LT(time, 0.05) << rows;
        // ASCII gives -3.29999995, which parses as a double; cast back to float, it must be the
        // float -3.3f that channel 1 reads.
        EXPECT_FLOAT_EQ(static_cast<float>(volts), -3.3f);
        previous = time;
        at += static_cast<std::size_t>(used) + 1;
    }
    // The acquisition and the summary must have queued no error.
    EXPECT_EQ(ask(instrument, "SYST:ERR?"), no_error);
}

// Runs one AnswerAsTheyShould case per conversations row.
INSTANTIATE_TEST_SUITE_P(Instrument, Conversations, testing::ValuesIn(conversations),
                         morvante::test::row_name<testing::TestParamInfo<Conversation>>);

// A line whose command error must end it: what it answers (the queries
// before the error), and the error it queues. Each line then sets the sample
// count to 7, which must not take effect: a later command never runs with
// settings nobody asked for.
struct LineError {
    // The case name given through row_name.
    const char* name;
    std::string line;    // the command before ";:SAMP:COUN 7"
    std::string answer;  // the answer, without its '\n'; "" none
    const char* error;   // how its SYST:ERR? begins
};

// One row per error class, with the SCPI code its error starts with. Only
// queries_before_the_error_answer expects an answer: *OPC? gives 1 and SAMP:COUN? the default 1,
// both before FOO ends the line.
const LineError line_errors[] = {
    {"header_ends_with_a_colon", "SAMP:COUN:", "", "-102,"},
    {"exponent_without_digits", "VOLT:AVER:COUN 1e", "", "-102,"},
    {"empty_command", "*CLS;", "", "-102,"},
    {"a_cr_after_a_header", "*CLS\r", "", "-102,"},
    {"binary_garbage", "\x01\xff", "", "-102,"},
    {"unterminated_string_holds_the_rest", "SYST:ERR? 'x", "", "-102,"},
    {"channel_list_without_its_end", "CONF:VOLT (@0", "", "-102,"},
    {"parameters_without_a_comma", "VOLT:AVER:COUN 5 6", "", "-103,"},
    {"a_number_for_a_word", "TRIG:SOUR 5", "", "-104,"},
    {"a_number_with_a_suffix", "VOLT:AVER:COUN 5V", "", "-104,"},
    {"block_data", "VOLT:AVER:COUN #15hello", "", "-104,"},
    {"a_word_for_a_channel_list", "CONF:VOLT ALL", "", "-104,"},
    {"two_for_one", "VOLT:AVER:COUN 5,6", "", "-108,"},
    {"a_parameter_to_a_query", "*IDN? 1", "", "-108,"},
    {"a_length_for_ascii", "FORM ASC,32", "", "-108,"},
    {"too_many_for_a_two_parameter_form", "FORM:ELEM READ,TST,TST", "", "-108,"},
    {"none_for_one", "VOLT:AVER:COUN", "", "-109,"},
    {"a_comma_with_nothing_after_it", "FORM:ELEM READ,", "", "-109,"},
    {"undefined_header", "FOO", "", "-113,"},
    {"a_command_form_that_is_only_a_query", "*IDN", "", "-113,"},
    {"queries_before_the_error_answer", "*OPC?;SAMP:COUN?;FOO", "1;1", "-113,"},
    {"out_of_range", "VOLT:AVER:COUN 1001", "", "-222,"},
    {"not_a_value", "TRIG:SOUR NEVER", "", "-224,"},
    {"a_length_refused_by_its_handler", "FORM REAL,16", "", "-224,"},
};

class LineErrors : public testing::TestWithParam<LineError> {};

// Each check uses its own fresh card and instrument, so a count of 7 can come only from the line
// under test.
TEST_P(LineErrors, EndTheLine) {
    MadeUpCard made_up(false);
    Instrument instrument(made_up.shared);
    // The line, with ";:SAMP:COUN 7" after it, must answer only what its queries before the error
    // gave.
    EXPECT_EQ(ask(instrument, GetParam().line + ";:SAMP:COUN 7"), GetParam().answer);
    // 1 is the default sample count that *RST restores, so any other value means the command after
    // the error ran.
    EXPECT_EQ(ask(instrument, "SAMP:COUN?"), "1") << "the command after the error took effect";
    // rfind with position 0 succeeds only at the start, so this tests that the first error begins
    // with the expected code.
    EXPECT_EQ(ask(instrument, "SYST:ERR?").rfind(GetParam().error, 0), 0u);
    // After one SYST:ERR?, the queue must be empty, so the line queued exactly one error: the rest
    // of the line after the error produced none.
    EXPECT_EQ(ask(instrument, "SYST:ERR:COUN?"), "0");
    // *OPC? after the error is not carried out either: it would answer 1.
    EXPECT_EQ(ask(instrument, GetParam().line + ";*OPC?"), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Instrument, LineErrors, testing::ValuesIn(line_errors),
                         morvante::test::row_name<testing::TestParamInfo<LineError>>);

// A word of a megabyte wherever a line can hold one: its error is queued
// with at most the quoted bytes of it, so that SYST:ERR? answers a few
// hundred bytes, not the megabyte (a queue of 20 would hold 20 MB).
struct HugeWord {
    // The case name given through row_name.
    const char* name;
    std::string line;
};

// One million 'T' bytes, reused by most rows below.
const std::string megabyte(1000000, 'T');

// Each row puts the long run where a different part of the parser meets it: header, path, common
// command, choice word, number, exponent, suffix, string, channel, control bytes, bytes above 0x7f
// and bytes after a header.
const HugeWord huge_words[] = {
    {"header", megabyte},
    {"header_under_a_path", "TRIG:" + megabyte + "?"},
    {"common_command", "*" + megabyte},
    {"choice", "TRIG:SOUR " + megabyte},
    {"number_word", "SAMP:COUN " + megabyte},
    {"digits", "SAMP:COUN " + std::string(1000000, '9')},
    {"exponent", "SAMP:COUN 1e" + std::string(1000000, '9')},
    {"number_with_a_suffix", "SAMP:COUN " + std::string(1000000, '9') + "V"},
    {"string", "SAMP:COUN '" + megabyte + "'"},
    {"channel", "MEAS:VOLT? (@" + std::string(1000000, '8') + ")"},
    {"control_bytes", "TRIG:SOUR\r" + std::string(1000000, '\x01')},
    {"bytes_past_ascii", std::string(1000000, '\xff')},
    {"after_a_header", "*IDN?" + std::string(1000000, '"')},
};

class HugeWords : public testing::TestWithParam<HugeWord> {};

// Each case sends its line to a fresh instrument.
TEST_P(HugeWords, AreCutInTheirError) {
    MadeUpCard made_up(false);
    Instrument instrument(made_up.shared);
    // Every one of these lines is an error, so nothing is answered.
    EXPECT_EQ(ask(instrument, GetParam().line), "");
    const std::string error = ask(instrument, "SYST:ERR?");
    // Error entries start with a negative code, while no_error starts with '0', so a leading '-'
    // shows an error was queued.
    EXPECT_EQ(error.rfind('-', 0), 0u) << "no error queued: " << error.substr(0, 200);
    // 300 bytes leaves room for the code, the message and a quoted cut of the word, as the 40
    // characters plus "..." in the conversations show.
    EXPECT_LE(error.size(), 300u) << error.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Instrument, HugeWords, testing::ValuesIn(huge_words),
                         morvante::test::row_name<testing::TestParamInfo<HugeWord>>);

// INITiate then ABORt at once: the acquisition may or may not take its first
// reading before it stops (its thread races the ABORt), and FETCh? must say
// which: the readings, or an empty answer with -230 and why, never an empty
// answer alone. Tried until the race goes both ways or 200 times.
TEST(Acquisitions, StoppedBeforeTheirFirstReadingSaySo) {
    // One instrument for all tries, so each try's FETC? sees the acquisition its own INIT;ABOR
    // began.
    MadeUpCard made_up(false);
    Instrument instrument(made_up.shared);
    bool none_seen = false;
    // Ends early at the first try where no reading was taken, since that case carries the message
    // checked. Otherwise it stops after 200 tries, each of which must still show readings.
    for (int i = 0; i < 200 && !none_seen; ++i) {
        ASSERT_EQ(ask(instrument, "INIT;ABOR"), "");
        // ";1" is FETCh? answering empty followed by *OPC?'s 1. Any other answer must be one
        // reading of both channels.
        const std::string rows = ask(instrument, "FETC?;*OPC?");
        if (rows == ";1") {
            none_seen = true;
            EXPECT_EQ(ask(instrument, "SYST:ERR?"), "-230,\"Data corrupt or stale;no readings: the acquisition was "
                                                   "stopped (ABORt, *RST) before its first\"");
        } else {
            EXPECT_EQ(rows, "1.25,-3.29999995;1");
        }
        // In both branches the queue is empty here, so FETCh? queued -230 only when it had no
        // reading, and only once.
        EXPECT_EQ(ask(instrument, "SYST:ERR?"), no_error);
    }
}

// An acquisition's reading that waits for the card behind another client's
// reading carries the time the card began it (its TSTamp), on the
// converter's clock, and is late by as long as it waited: reading 1 is
// asked for on time, 0.1 s in, and taken 0.05 s later.
TEST(Acquisitions, StampEachReadingWhenTheCardBeganItAndCountItsLatenessFromThere) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    // scripted_card is shared by every test in this program, so its log, clock and hold are
    // cleared first.
    scripted_card.reset();
    // This converter runs on scripted_card's clock, so reading times, waits and held_s are exact
    // and do not depend on the machine's load.
    Converter converter(morvante::test::scripted_api, &scripted_card.time);
    ASSERT_TRUE(converter.start());
    // Filled in by the first callback below, at the acquisition's wait for reading 1; it is joined
    // only after the acquisition has ended.
    std::thread other;
    // At the wait for reading 1: another client's reading takes the card;
    // it ends once the acquisition has read the clock to ask for reading 1.
    scripted_card.time.at_next_wait([&] { other = morvante::test::hold_the_card(converter); },
                                    [] { scripted_card.open(); });
    {
        // Destroyed at the closing brace, before converter.stop() below, so the acquisition never
        // outlives the converter it reads from.
        Acquisition acquisition(converter);
        morvante::schedule::Plan plan;
        // Each reading takes channels 0 and 1, once each, with readings due every 0.1 s: three in
        // all, due at 0, 0.1 and 0.2 s.
        plan.channels = {0, 1};
        plan.count = 1;
        plan.interval_s = 0.1;
        plan.readings = 3;
        ASSERT_TRUE(acquisition.start(plan));
        // The held card delays reading 1 only; the wait still has to end within its bound of 10.
        ASSERT_TRUE(acquisition.wait_end(10));
        // other was assigned at the wait for reading 1, which has passed once the acquisition has
        // ended.
        other.join();
        const std::vector<Row> rows = acquisition.all();
        const morvante::schedule::Totals totals = acquisition.totals();

        // The card's log: each reading's channel 0, then 1, and the other
        // client's reading before reading 1.
        std::vector<double> began_s;
        // Keeps the log entries with count 1 on channel 0. The assertion below requires exactly
        // one of them per reading of the acquisition.
        for (const ScriptedCard::Began& b : scripted_card.began())
            if (b.count == 1 && b.channel == 0)
                began_s.push_back(b.at_s);
        ASSERT_EQ(rows.size(), 3u);
        ASSERT_EQ(began_s.size(), 3u);
        for (std::size_t k = 0; k < rows.size(); ++k)
            EXPECT_EQ(rows[k].elapsed_s, began_s[k] - began_s[0]) << "reading " << k;
        // Reading 1 was due at 0.1 s and began only after the other client's reading released the
        // card, held_s later.
        EXPECT_NEAR(rows[1].elapsed_s, 0.1 + ScriptedCard::held_s, 1e-9);
        EXPECT_EQ(totals.taken, 3);
        // Only reading 1 waited, so exactly one reading is late.
        EXPECT_EQ(totals.late, 1);
        // Lateness is measured from the due time, so it equals the stamp minus 0.1: held_s in this
        // trace.
        EXPECT_NEAR(totals.worst_late_s, rows[1].elapsed_s - 0.1, 1e-12);
        // Reading 2's voltages are the values the scripted card gives for its channels 0 and 1.
        EXPECT_EQ(rows[2].volts[0], 1.25f);
        EXPECT_EQ(rows[2].volts[1], -2.5f);
    }
    // Stopped and joined only after the acquisition's scope has closed.
    converter.stop();
    EXPECT_TRUE(converter.join(10));
}

// An acquisition begun while another client's reading holds the card: its
// time zero is the INITiate, so its first reading's TSTamp is the time it
// waited, when the card began it, and a client that knows when it sent
// INITiate knows when each reading was taken; the next ones on time from there.
TEST(Acquisitions, CountTimeFromTheInitiateSoAFirstReadingThatWaitedCarriesItsWait) {
    using morvante::test::ScriptedCard;
    using morvante::test::scripted_card;
    scripted_card.reset();
    Converter converter(morvante::test::scripted_api, &scripted_card.time);
    ASSERT_TRUE(converter.start());
    // Started before the acquisition exists, so the card is already held when INITiate runs.
    std::thread other = morvante::test::hold_the_card(converter);
    {
        Acquisition acquisition(converter);
        morvante::schedule::Plan plan;
        plan.channels = {0, 1};
        plan.count = 1;
        plan.interval_s = 0.1;
        plan.readings = 3;
        ASSERT_TRUE(acquisition.start(plan));
        // Released only after start(plan) has returned, so reading 0 begins held_s after the
        // INITiate.
        scripted_card.open();  // after the INITiate: the first reading waits held_s
        // The holding thread ends once the card is open; joining it before waiting for the end
        // leaves no thread running past this scope.
        other.join();
        ASSERT_TRUE(acquisition.wait_end(10));
        const std::vector<Row> rows = acquisition.all();
        ASSERT_EQ(rows.size(), 3u);
        // Reading 0 carries its wait, held_s. Readings 1 and 2 keep their due times, 0.1 and 0.2 s
        // after the INITiate, rather than shifting by held_s.
        const double expected[] = {ScriptedCard::held_s, 0.1, 0.2};
        for (std::size_t k = 0; k < rows.size(); ++k)
            EXPECT_NEAR(rows[k].elapsed_s, expected[k], 1e-9) << "reading " << k;
        // Reading 0's wait counts as neither late nor skipped, and readings 1 and 2 ran on time.
        EXPECT_EQ(acquisition.totals().late, 0);
        EXPECT_EQ(acquisition.totals().skipped, 0);
    }
    // As in the test above, the converter outlives the acquisition that read from it.
    converter.stop();
    EXPECT_TRUE(converter.join(10));
}

}  // namespace
