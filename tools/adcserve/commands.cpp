// The commands (docs/adcserve.md is their reference): one table of headers,
// what each form takes, and its handler. The grammar (scpi.cpp) has checked
// a call's parameters against its slots before its handler runs, so that a
// handler only acts: on one connection's settings, status and acquisition,
// and on the shared card.
#include "instrument.h"

#include "common/facts.h"
#include "common/text.h"

#include <cstdio>

namespace morvante::adcserve {

using scpi::Call;
using scpi::Slot;
namespace error = scpi::error;

namespace {

// SCPI's infinity (scpi::infinity_number), as a count or a duration of INFinity answers.
constexpr const char* infinity_text = "9.9E+37";

// A default-built Settings, whose fields give the table's default values for *RST-state settings.
const Settings defaults;

// The slots of the table, by what they take.
Slot whole(double low, double high, double def, bool infinity = false, const char* beyond = "") {
    // The second field is false, so the slot is required. `beyond` is passed on with the slot.
    return Slot{Slot::Kind::whole, false, low, high, def, infinity, "", beyond};
}
Slot seconds(double low, double high, double def, bool infinity = false) {
    return Slot{Slot::Kind::seconds, false, low, high, def, infinity, ""};
}
Slot choice(const char* words) { return Slot{Slot::Kind::choice, false, 0, 0, 0, false, words}; }
// Marks any slot as one that a call may leave out; its handler then reads `given` to know.
Slot optional(Slot slot) {
    slot.optional = true;
    return slot;
}
constexpr Slot on_off{Slot::Kind::on_off};
// The channel-list slot is built with its second field true, so a call may leave the list out;
// configure(), scale() and the queries check `given`.
constexpr Slot channels{Slot::Kind::channels, true};

// A negative count is the INFinity setting: SAMPle:COUNt INFinity stores -1, and the query answers
// 9.9E+37.
std::string whole_text(long long n) { return n < 0 ? infinity_text : std::to_string(n); }

}  // namespace

// The handlers: Instrument's friend, each acting on what its call names.
struct Commands {
    using I = Instrument;

    // ---- IEEE 488.2 common commands
    static void idn(I& i, const Call&, std::string& a) {
        // The answer has IEEE 488.2's four fields: maker, model (with a suffix when the card is
        // simulated), a serial of 0, and the version.
        a = std::string(facts::identity_maker) + "," + facts::identity_model +
            (i.shared_.simulated ? facts::identity_simulated : "") + ",0," + i.shared_.version;
    }
    static void rst(I& i, const Call&, std::string&) {
        // Stops any acquisition before the settings return to their defaults.
        i.acquisition_->abort();
        i.settings_ = Settings{};
    }
    static void cls(I& i, const Call&, std::string&) {
        // Clears only the error queue and the event register; the ESE and SRE enables are kept.
        i.errors_.clear();
        i.esr_ = 0;
    }
    // Every command is done when the next is read, but an acquisition with an
    // end: these wait for it (an endless one has none to wait for).
    static bool acquisition_done(I& i) {
        // The order matters. A stopped acquisition is done at once, and an endless one is treated
        // as done rather than waited for. Only then does it block in wait_for_end(), whose result
        // decides.
        return !i.acquisition_->running() || i.acquisition_->endless() || i.wait_for_end();
    }
    static void opc(I& i, const Call&, std::string&) {
        // Bit 0 of the standard event register is Operation Complete.
        if (acquisition_done(i))
            i.esr_ |= 1;  // operation complete
    }
    static void opc_query(I& i, const Call&, std::string& a) {
        // Where the wait does not end in the acquisition's end, the answer stays empty.
        if (acquisition_done(i))
            a += '1';
    }
    static void wai(I& i, const Call&, std::string&) { acquisition_done(i); }
    static void esr_query(I& i, const Call&, std::string& a) {
        a = std::to_string(i.esr_);
        // Reading the event register clears it.
        i.esr_ = 0;
    }
    // The slot has already held the value to 0..255, so the cast keeps it whole.
    static void ese(I& i, const Call& c, std::string&) { i.ese_ = static_cast<int>(c.values[0].number); }
    static void ese_query(I& i, const Call&, std::string& a) { a = std::to_string(i.ese_); }
    static void sre(I& i, const Call& c, std::string&) { i.sre_ = static_cast<int>(c.values[0].number); }
    static void sre_query(I& i, const Call&, std::string& a) { a = std::to_string(i.sre_); }
    static void stb_query(I& i, const Call&, std::string& a) { a = std::to_string(i.status_byte()); }
    static void tst_query(I& i, const Call&, std::string& a) {
        // The probe joins the card owner's queue, so it waits behind other clients' conversions.
        const bool found = i.shared_.card->probe();
        if (!found)
            i.queue_error(error::hardware, "the card does not answer at 0x280");
        // *TST? answers 0 when the card answers and 1 when it does not.
        a += found ? '0' : '1';
    }

    // ---- SYSTem
    static void error_next(I& i, const Call&, std::string& a) {
        if (i.errors_.empty()) {
            a = "0,\"No error\"";
            return;
        }
        const I::Error e = i.errors_.front();
        i.errors_.pop_front();
        std::string text = scpi::error_text(e.number);
        if (!e.why.empty())
            text += ";" + e.why;
        // A '"' in the text becomes '\'' and a control character becomes a space, so the answer
        // stays one quoted string on one line.
        for (char& ch : text)
            ch = ch == '"' ? '\'' : (static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
        a = std::to_string(e.number) + ",\"" + text + "\"";
    }
    static void error_count(I& i, const Call&, std::string& a) { a = std::to_string(i.errors_.size()); }
    static void version(I&, const Call&, std::string& a) { a = "1999.0"; }

    // ---- Readings
    static void configure(I& i, const Call& c, std::string&) {
        // The channel list changes only where settled(c) allows it and the call gave a list.
        if (i.settled(c) && c.values[0].given)
            i.settings_.channels = c.values[0].channels;
    }
    static void measure(I& i, const Call& c, std::string& a) {
        // MEASure? with a list sets the channels first, as CONFigure does. While an acquisition
        // runs, it answers nothing.
        configure(i, c, a);
        if (i.acquisition_->running())
            return;
        // read() fills one value per configured channel. With a single channel, the second slot
        // stays 0 and the formatting is given only the channel list.
        float volts[2] = {0, 0};
        i.shared_.card->read(i.settings_.channels.data(), i.settings_.channels.size(), i.settings_.count, volts);
        Row row;
        row.volts[0] = volts[0];
        row.volts[1] = volts[1];
        a = i.readings({row}, i.settings_.channels);
    }
    static void initiate(I& i, const Call& c, std::string& a);
    static void abort(I& i, const Call&, std::string&) { i.acquisition_->abort(); }
    // Every reading the acquisition holds, for FETCh? and READ?. None is an
    // empty answer (the client that waits for a line gets one) and -230,
    // with why: an acquisition stopped before its first reading, or one
    // whose readings DATA:REMove? took.
    static std::string all_readings(I& i) {
        // A copy: the buffer keeps its readings for the next FETCh?.
        const std::vector<Row> rows = i.acquisition_->all();
        if (rows.empty()) {
            // With nothing held, the totals tell the two cases apart: taken 0 means the run was
            // stopped before its first reading, while taken 500 means DATA:REMove? took all 500.
            const long long taken = i.acquisition_->totals().taken;
            i.queue_error(error::data_stale,
                          taken == 0 ? std::string("no readings: the acquisition was stopped (ABORt, *RST) before its first")
                                     : "no readings held: DATA:REMove? took all " + std::to_string(taken) +
                                           " of the acquisition's");
        }
        return i.readings(rows, i.acquisition_->channels());
    }
    static void fetch(I& i, const Call&, std::string& a) {
        // The checks run in order: never started, then still running with no end, then a wait.
        // Only that last path can answer.
        if (!i.acquisition_->ever_started())
            return i.queue_error(error::data_stale, "no readings: INITiate an acquisition first");
        if (i.acquisition_->running() && i.acquisition_->endless())
            return i.queue_error(error::settings_conflict,
                                 "FETCh? of an endless acquisition: DATA:REMove? takes its readings");
        if (i.wait_for_end())
            a = all_readings(i);
    }
    static void points(I& i, const Call&, std::string& a) { a = std::to_string(i.acquisition_->points()); }
    static void remove(I& i, const Call& c, std::string& a);
    static void summary(I& i, const Call&, std::string& a) {
        const schedule::Totals t = i.acquisition_->totals();
        char text[200];
        // The fields are taken, skipped, late, worst lateness in seconds, without value, seconds,
        // then 1 or 0 for whether it still runs.
        std::snprintf(text, sizeof text, "%lld,%lld,%lld,%.6f,%lld,%.6f,%d", t.taken, t.skipped, t.late,
                      t.worst_late_s, t.without_value, t.seconds, i.acquisition_->running() ? 1 : 0);
        a = text;
    }

    // ---- Settings
    static void average_count(I& i, const Call& c, std::string&) {
        if (i.settled(c))
            i.settings_.count = static_cast<int>(c.values[0].number);
    }
    static void average_count_query(I& i, const Call&, std::string& a) { a = std::to_string(i.settings_.count); }
    static void trigger_source(I& i, const Call& c, std::string&) {
        // In "IMMediate|TIMer", choice 1 is TIMer.
        if (i.settled(c))
            i.settings_.timer = c.values[0].choice == 1;
    }
    static void trigger_source_query(I& i, const Call&, std::string& a) { a = i.settings_.timer ? "TIM" : "IMM"; }
    static void trigger_timer(I& i, const Call& c, std::string&) {
        if (i.settled(c))
            i.settings_.timer_s = c.values[0].number;
    }
    static void trigger_timer_query(I& i, const Call&, std::string& a) { a = text::nine_digits(i.settings_.timer_s); }
    static void sample_count(I& i, const Call& c, std::string&) {
        if (i.settled(c))
            i.settings_.samples = c.values[0].infinite ? -1 : static_cast<long long>(c.values[0].number);
    }
    static void sample_count_query(I& i, const Call&, std::string& a) { a = whole_text(i.settings_.samples); }
    static void sample_duration(I& i, const Call& c, std::string&) {
        if (i.settled(c))
            i.settings_.duration_s = c.values[0].infinite ? -1 : c.values[0].number;
    }
    static void sample_duration_query(I& i, const Call&, std::string& a) {
        a = i.settings_.duration_s < 0 ? infinity_text : text::nine_digits(i.settings_.duration_s);
    }

    // ---- Formats and units
    static void format(I& i, const Call& c, std::string& a);
    static void format_query(I& i, const Call&, std::string& a) {
        const Format f = i.settings_.format;
        a = f == Format::ascii ? "ASC" : f == Format::real32 ? "REAL,32" : "REAL,64";
    }
    // In "NORMal|SWAPped", choice 1 is SWAPped.
    static void border(I& i, const Call& c, std::string&) { i.settings_.swapped = c.values[0].choice == 1; }
    static void border_query(I& i, const Call&, std::string& a) { a = i.settings_.swapped ? "SWAP" : "NORM"; }
    // Time stamps are on only when the optional TSTamp word follows READing; READing alone turns
    // them off.
    static void elements(I& i, const Call& c, std::string&) { i.settings_.timestamps = c.values[1].given; }
    static void elements_query(I& i, const Call&, std::string& a) { a = i.settings_.timestamps ? "READ,TST" : "READ"; }
    static void scale(I& i, const Call& c, std::string& a);
    static void scale_query(I& i, const Call& c, std::string& a);
    static void unit_query(I& i, const Call& c, std::string& a);

    static const scpi::Command table[];
};

// INITiate, and READ?: INITiate, then FETCh?.
void Commands::initiate(I& i, const Call& c, std::string& a) {
    // Serves both INITiate and READ?; c.query tells them apart.
    const Settings& s = i.settings_;
    if (i.acquisition_->running())
        return i.queue_error(error::init_ignored, "an acquisition runs");
    // READ? would wait forever on an acquisition with neither a count nor a duration, so it is
    // refused before anything starts.
    if (c.query && s.samples < 0 && s.duration_s < 0)
        return i.queue_error(error::settings_conflict, "READ? of an endless acquisition (SAMPle:COUNt INFinity): "
                                                       "INITiate it and take its readings with DATA:REMove?");
    schedule::Plan plan;
    plan.channels = s.channels;
    plan.count = s.count;
    // Under IMMediate the interval is 0, so readings follow one another as fast as the schedule
    // runs them.
    plan.interval_s = s.timer ? s.timer_s : 0.0;
    plan.readings = s.samples;
    plan.duration_s = s.duration_s;
    // start() also fails while a run is going, but that case was refused above, so a failure here
    // is the thread.
    if (!i.acquisition_->start(plan))
        return i.queue_error(error::out_of_memory, "no thread for the acquisition");
    // INITiate returns at once. READ? waits for the end and answers as FETCh? would.
    if (c.query && i.wait_for_end())
        a = all_readings(i);
}

// DATA:REMove? N[,WAIT]: the oldest N readings, off the buffer.
void Commands::remove(I& i, const Call& c, std::string& a) {
    const std::size_t want = static_cast<std::size_t>(c.values[0].number);
    const bool wait = c.values[1].given;
    // Waits in 0.2 s slices so that given_up() is checked between them.
    if (wait)
        while (i.acquisition_->points() < want && i.acquisition_->running() && !i.given_up())
            i.acquisition_->wait_rows(want, 0.2);
    // Waiting, an acquisition that ended short gives what it has: the
    // client learns it from the answer's length, rather than waiting on.
    const std::size_t held = i.acquisition_->points();
    // Take want 10 with held 4. Without WAIT this is an error. With WAIT and the run ended, the 4
    // are returned. With WAIT but the run still going (the wait was given up), it is an error.
    if (held < want && !(wait && !i.acquisition_->running()))
        return i.queue_error(error::data_out_of_range,
                             "the buffer holds " + std::to_string(held) + " readings, not " + std::to_string(want));
    // Takes the smaller of held and want off the front of the buffer.
    a = i.readings(i.acquisition_->remove(held < want ? held : want), i.acquisition_->channels());
}

// FORMat ASCii|REAL[,32|64].
void Commands::format(I& i, const Call& c, std::string&) {
    // Choice 0 is ASCii, which takes no length.
    if (c.values[0].choice == 0) {
        if (c.values[1].given)
            return i.refuse(error::parameter_not_allowed, "FORMat ASCii takes no length");
        i.settings_.format = Format::ascii;
        return;
    }
    // REAL with no length means 64. The slot takes any whole number up to 1e9, so 32 and 64 are
    // picked out here: REAL,16 is refused.
    const double bits = c.values[1].given ? c.values[1].number : 64;
    if (bits != 32 && bits != 64)
        return i.refuse(error::illegal_value, "FORMat REAL," + scpi::number_words(bits) + ": the lengths are 32 and 64");
    i.settings_.format = bits == 32 ? Format::real32 : Format::real64;
}

// CALCulate:SCALe ON|OFF|1|0[,(@list)]: values in the unit of the bench
// file's scale, for the channels named (both where none are).
void Commands::scale(I& i, const Call& c, std::string&) {
    const bool on = c.values[0].choice == 1;
    // Without a list, both channels 0 and 1 are named.
    const std::vector<int> named = c.values[1].given ? c.values[1].channels : std::vector<int>{0, 1};
    // Every named channel is checked before any is set, so a refusal leaves all the scale settings
    // as they were.
    for (int channel : named)
        if (on && !i.shared_.bench.channels[static_cast<std::size_t>(channel)].scaled())
            return i.queue_error(error::settings_conflict, "channel " + std::to_string(channel) +
                                                               " has no scale: the bench file (--config) gives it");
    for (int channel : named)
        i.settings_.scaled[channel] = on;
}

void Commands::scale_query(I& i, const Call& c, std::string& a) {
    // Answers one flag per channel in the list's order: "1,0" for channel 0 scaled and channel 1
    // not.
    for (int channel : c.values[0].given ? c.values[0].channels : std::vector<int>{0, 1})
        a += std::string(a.empty() ? "" : ",") + (i.settings_.scaled[channel] ? "1" : "0");
}

void Commands::unit_query(I& i, const Call& c, std::string& a) {
    for (int channel : c.values[0].given ? c.values[0].channels : std::vector<int>{0, 1}) {
        const bench::Channel& b = i.shared_.bench.channels[static_cast<std::size_t>(channel)];
        // An unscaled channel answers "V"; a scaled one answers its bench-file unit, quoted.
        a += std::string(a.empty() ? "" : ",") + "\"" + (i.settings_.scaled[channel] ? b.unit : std::string("V")) + "\"";
    }
}

// Each header once: its command form, what that takes; its query form, what that takes.
const scpi::Command Commands::table[] = {
    {"*IDN", nullptr, {}, idn, {}},
    {"*RST", rst, {}, nullptr, {}},
    {"*CLS", cls, {}, nullptr, {}},
    {"*OPC", opc, {}, opc_query, {}},
    {"*WAI", wai, {}, nullptr, {}},
    {"*ESR", nullptr, {}, esr_query, {}},
    {"*ESE", ese, {whole(0, 255, 0)}, ese_query, {}},
    {"*STB", nullptr, {}, stb_query, {}},
    {"*SRE", sre, {whole(0, 255, 0)}, sre_query, {}},
    {"*TST", nullptr, {}, tst_query, {}},
    {"SYSTem:ERRor[:NEXT]", nullptr, {}, error_next, {}},
    {"SYSTem:ERRor:COUNt", nullptr, {}, error_count, {}},
    {"SYSTem:VERSion", nullptr, {}, version, {}},
    {"MEASure:VOLTage[:DC]", nullptr, {}, measure, {channels}},
    {"CONFigure:VOLTage[:DC]", configure, {channels}, nullptr, {}},
    {"READ", nullptr, {}, initiate, {}},
    {"INITiate[:IMMediate]", initiate, {}, nullptr, {}},
    {"ABORt", abort, {}, nullptr, {}},
    {"FETCh", nullptr, {}, fetch, {}},
    {"DATA:POINts", nullptr, {}, points, {}},
    {"DATA:REMove", nullptr, {}, remove, {whole(1, static_cast<double>(most_rows), 1), optional(choice("WAIT"))}},
    {"DATA:SUMMary", nullptr, {}, summary, {}},
    {"[SENSe:]VOLTage[:DC]:AVERage:COUNt", average_count,
     {whole(1, facts::most_conversions_served, defaults.count, false, facts::conversions_served_reason)},
     average_count_query, {}},
    {"TRIGger:SOURce", trigger_source, {choice("IMMediate|TIMer")}, trigger_source_query, {}},
    {"TRIGger:TIMer", trigger_timer, {seconds(0, 86400, defaults.timer_s)}, trigger_timer_query, {}},
    {"SAMPle:COUNt", sample_count, {whole(1, 1e9, static_cast<double>(defaults.samples), true)}, sample_count_query, {}},
    {"SAMPle:DURation", sample_duration, {seconds(facts::shortest_duration_s, facts::longest_duration_s, defaults.duration_s, true)},
     sample_duration_query, {}},
    {"FORMat[:DATA]", format, {choice("ASCii|REAL"), optional(whole(0, 1e9, 64))}, format_query, {}},
    {"FORMat:BORDer", border, {choice("NORMal|SWAPped")}, border_query, {}},
    {"FORMat:ELEMents", elements, {choice("READing"), optional(choice("TSTamp"))}, elements_query, {}},
    {"CALCulate:SCALe[:STATe]", scale, {on_off, channels}, scale_query, {channels}},
    {"CALCulate:SCALe:UNIT", nullptr, {}, unit_query, {channels}},
};

// The whole table as a span, so a caller can look up a header without knowing the table's length.
std::span<const scpi::Command> Instrument::commands() { return Commands::table; }

}  // namespace morvante::adcserve
