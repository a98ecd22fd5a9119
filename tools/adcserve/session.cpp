// The commands (docs/adcserve.md is their reference): what each does with
// one connection's state and the shared card.
#include "session.h"

#include "bench_file/scale.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace morvante::adcserve {

using scpi::Op;
using scpi::Parameter;
namespace error = scpi::error;

namespace {

// Event status register bits (IEEE 488.2).
constexpr int esr_operation_complete = 1;
constexpr int esr_query_error = 4;
constexpr int esr_device_error = 8;
constexpr int esr_execution_error = 16;
constexpr int esr_command_error = 32;
// Status byte bits.
constexpr int stb_error_queue = 4;
constexpr int stb_event_summary = 32;
constexpr int stb_service_request = 64;

// Maps a SCPI error number to the event status register bit of its class: -100..-199 sets the
// command error bit (32), -200..-299 execution (16), -300..-399 device (8) and -400..-499 query
// (4). Any other number, including 0 and positive ones, sets no bit. For example, -222 gives 16.
int esr_bit_of(int number) {
    if (number <= -100 && number > -200)
        return esr_command_error;
    if (number <= -200 && number > -300)
        return esr_execution_error;
    if (number <= -300 && number > -400)
        return esr_device_error;
    if (number <= -400 && number > -500)
        return esr_query_error;
    return 0;
}

// A reading's text, as adcread writes volts in CSV: float32's 9 digits
// (the float back from them is the same float).
std::string number_text(double value) {
    // A reading without a value is written as SCPI's not-a-number text, not as "nan".
    if (std::isnan(value))
        return not_a_number;
    char text[32];
    // %g drops trailing zeros, so 1.5 is written "1.5" rather than "1.50000000".
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// IEEE 488.2 definite-length block: #, the digits of the length, the length, the bytes.
std::string block(const std::string& bytes) {
    // For 5 bytes the length text is "5", one digit long, so the block starts "#15". For 1234
    // bytes it is "#41234" followed by the bytes. The reserve adds 2 for the '#' and the single
    // digit that counts the length's digits.
    const std::string length = std::to_string(bytes.size());
    std::string text;
    text.reserve(bytes.size() + length.size() + 2);
    return text.append("#").append(std::to_string(length.size())).append(length).append(bytes);
}

template <class T>
void put(std::string& bytes, T value, bool swapped) {
    // Copies the value's object bytes, so the loop below can write them in either order without
    // reading the value through another type.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    // The machine's own order is least significant byte first (x86): NORMal
    // is the other, as IEEE 488.2 has it.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes += static_cast<char>(raw[swapped ? i : sizeof(T) - 1 - i]);
}

}  // namespace

// Each Session owns its Acquisition, built on the shared card. shared_ is kept as a reference, so
// the Shared passed in must outlive the Session.
Session::Session(const Shared& shared) : shared_(shared), acquisition_(new Acquisition(*shared.card)) {}

// The ESR bit is set even when the queue is full and the error itself is dropped. At the depth
// limit the last entry is overwritten with the queue-overflow error rather than a new one being
// appended, so repeated overflows keep the queue at error_queue_depth entries.
void Session::queue_error(int number, const std::string& why) {
    esr_ |= esr_bit_of(number);
    if (errors_.size() >= error_queue_depth) {
        errors_.back() = Error{error::queue_overflow, ""};
        return;
    }
    errors_.push_back(Error{number, why});
}

// Aborts any acquisition first, then restores the settings to the same values as the member
// initialisers. The error queue, ESR and the ESE and SRE masks are left untouched; *CLS clears the
// queue and ESR.
void Session::reset() {
    acquisition_->abort();
    channels_ = {0, 1};
    count_ = 10;
    timer_ = false;
    timer_s_ = 1.0;
    samples_ = 1;
    format_ = Format::ascii;
    swapped_ = false;
    scaled_[0] = scaled_[1] = false;
    timestamps_ = false;
    duration_s_ = -1;
}

// Runs each command of the line in order. A parse error queues its error and stops the rest of the
// line. The answers of all queries are joined with ';' and ended by a single '\n'. For example,
// "*ESR?;*STB?" appends "0;0\n". Nothing is appended when no query answered.
void Session::execute(std::string_view line, std::string& out) {
    std::string answers;
    bool any = false;
    for (const scpi::Command& c : scpi::parse_line(line)) {
        // Checked before every command, so a buffer overflow during a long line is reported on the
        // next command rather than only once the line is done.
        note_overflow();
        if (c.error != error::none) {
            queue_error(c.error, c.why);
            break;
        }
        std::string answer;
        // Cleared before each command, so a previous query's readings do not make this command
        // count as answered.
        answered_ = false;
        run(c, answer);
        // A query that failed adds nothing, not even a ';'. Readings that come out empty (no rows
        // in ASCII) still count, through answered_.
        if (c.query && (!answer.empty() || answered_)) {
            answers += (any ? ";" : "") + answer;
            any = true;
        }
    }
    if (any)
        out += answers + "\n";
}

// ---- Parameters ---------------------------------------------------------------------

bool Session::no_parameters(const scpi::Command& c) {
    if (c.parameters.empty())
        return true;
    queue_error(error::parameter_not_allowed, c.header + " takes no parameter");
    return false;
}

// The channel list is an optional parameter at index `at`. When it is absent, `channels` keeps
// what the caller put there. Any parameter past it is refused. For example, CALCulate:SCALe
// ON,(@1) passes at = 1.
bool Session::channels_of(const scpi::Command& c, std::size_t at, std::vector<int>& channels) {
    if (c.parameters.size() > at + 1) {
        queue_error(error::parameter_not_allowed, "more parameters than " + c.header + " takes");
        return false;
    }
    if (c.parameters.size() <= at)
        return true;  // as they were
    if (c.parameters[at].kind != Parameter::Kind::channels) {
        queue_error(error::data_type, c.header + " takes a channel list, as (@0,1)");
        return false;
    }
    channels = c.parameters[at].channels;
    return true;
}

// The words MINimum, MAXimum and DEFault map to low, high and def, and infinite_word, where given,
// maps to -1. The range is checked before wholeness. So with 1..1000, 0.5 is out of range while
// 2.5 is not a whole number.
bool Session::whole(const scpi::Command& c, long long low, long long high, long long def, long long& value,
                    const char* infinite_word) {
    if (c.parameters.size() != 1) {
        queue_error(c.parameters.empty() ? error::missing_parameter : error::parameter_not_allowed,
                    c.header + " takes one number");
        return false;
    }
    const Parameter& p = c.parameters[0];
    if (p.kind == Parameter::Kind::word) {
        if (scpi::is_word(p.word, "MINimum"))
            value = low;
        else if (scpi::is_word(p.word, "MAXimum"))
            value = high;
        else if (scpi::is_word(p.word, "DEFault"))
            value = def;
        else if (infinite_word && scpi::is_word(p.word, infinite_word))
            value = -1;
        else {
            queue_error(error::illegal_value, p.word + " is not a value of " + c.header);
            return false;
        }
        return true;
    }
    if (p.kind != Parameter::Kind::number) {
        queue_error(error::data_type, c.header + " takes a number");
        return false;
    }
    // The comparison is done in double, so a huge number is refused here before the cast to long
    // long below could overflow.
    if (p.number < static_cast<double>(low) || p.number > static_cast<double>(high)) {
        queue_error(error::data_out_of_range, number_text(p.number) + " is outside " + std::to_string(low) + ".." +
                                                  std::to_string(high));
        return false;
    }
    if (p.number != std::floor(p.number)) {
        queue_error(error::illegal_value, number_text(p.number) + " is not a whole number");
        return false;
    }
    value = static_cast<long long>(p.number);
    return true;
}

// Like whole() but without the whole-number check and without an infinite word. SAMPle:DURation
// handles INFinity itself before calling this.
bool Session::seconds(const scpi::Command& c, double low, double high, double def, double& value) {
    if (c.parameters.size() != 1) {
        queue_error(c.parameters.empty() ? error::missing_parameter : error::parameter_not_allowed,
                    c.header + " takes one number of seconds");
        return false;
    }
    const Parameter& p = c.parameters[0];
    if (p.kind == Parameter::Kind::word &&
        (scpi::is_word(p.word, "MINimum") || scpi::is_word(p.word, "MAXimum") || scpi::is_word(p.word, "DEFault"))) {
        value = scpi::is_word(p.word, "MINimum") ? low : scpi::is_word(p.word, "MAXimum") ? high : def;
        return true;
    }
    if (p.kind != Parameter::Kind::number) {
        queue_error(error::data_type, c.header + " takes a number of seconds");
        return false;
    }
    if (p.number < low || p.number > high) {
        queue_error(error::data_out_of_range, number_text(p.number) + " s is outside " + number_text(low) + ".." +
                                                  number_text(high) + " s");
        return false;
    }
    value = p.number;
    return true;
}

// ---- Readings ---------------------------------------------------------------------

std::string Session::readings(const std::vector<Row>& rows, const std::vector<int>& channels) {
    // ASCII output builds `text`, while the REAL formats build `bytes` and wrap them in a
    // definite-length block. row.volts is indexed by position in `channels`, but the scale state
    // and the bench entry are indexed by channel number.
    std::string text, bytes;
    int without_value = -1;  // a channel that had no reading, for the error
    for (const Row& row : rows) {
        if (timestamps_)
            switch (format_) {
            case Format::ascii: {
                char time[32];
                // The comma separates this row's time from the previous row's last value. The
                // first row gets none.
                std::snprintf(time, sizeof time, "%s%.6f", text.empty() ? "" : ",", row.elapsed_s);
                text += time;
                break;
            }
            case Format::real32: put(bytes, static_cast<float>(row.elapsed_s), swapped_); break;
            case Format::real64: put(bytes, row.elapsed_s, swapped_); break;
            }
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const int channel = channels[i];
            const float volts = row.volts[i];
            if (std::isnan(volts) && without_value < 0)
                without_value = channel;
            // Scaling applies only to a channel whose CALCulate:SCALe is on and whose reading has
            // a value. A reading without one stays NaN.
            const bench::Channel& bench_channel = shared_.bench.channels[static_cast<std::size_t>(channel)];
            const double value = scaled_[channel] && !std::isnan(volts)
                                     ? bench::value_of(bench_channel.scale, static_cast<double>(volts))
                                     : static_cast<double>(volts);
            switch (format_) {
            case Format::ascii:
                if (!text.empty())
                    text += ',';
                // Both branches write not-a-number text for a NaN reading. The unscaled branch
                // writes the float volts directly.
                text += scaled_[channel] ? number_text(value) : number_text(volts);
                break;
            // In binary, a reading without a value becomes 9.91e37, the same value as the ASCII
            // not-a-number text.
            case Format::real32: put(bytes, std::isnan(value) ? 9.91e37f : static_cast<float>(value), swapped_); break;
            case Format::real64: put(bytes, std::isnan(value) ? 9.91e37 : value, swapped_); break;
            }
        }
    }
    // Set even when there are no rows, so an empty answer (or "#10" in binary) still reaches the
    // client.
    answered_ = true;
    // Only the first channel found without a value is named, and only one error is queued per
    // call.
    if (without_value >= 0)
        queue_error(error::data_stale, "no reading on channel " + std::to_string(without_value) +
                                           ": its conversions timed out");
    return format_ == Format::ascii ? text : block(bytes);
}

// Waits in 0.2 s slices, so a stopping server or a departed client is noticed within about 0.2 s.
// On false the caller gives no answer.
bool Session::wait_for_end() {
    while (!acquisition_->wait_end(0.2))
        if (given_up())
            return false;
    return true;
}

// Either check may be absent: a null stop pointer or an empty gone_ function counts as not given
// up.
bool Session::given_up() { return (shared_.stop && *shared_.stop) || (gone_ && gone_()); }

void Session::note_overflow() {
    if (acquisition_->overflowed())
        queue_error(error::out_of_memory, "the acquisition's buffer held " + std::to_string(most_rows) +
                                              " readings and it ended: DATA:REMove? takes them as they come");
}

// ---- The commands -------------------------------------------------------------------

void Session::run(const scpi::Command& c, std::string& answer) {
    // busy is read once, when the command starts. settled() uses it to refuse setting changes
    // during an acquisition. FORMat, FORMat:BORDer, FORMat:ELEMents and CALCulate:SCALe do not
    // call it, since they only change how readings() writes.
    const bool busy = acquisition_->running();
    auto settled = [&] {
        if (!busy)
            return true;
        queue_error(error::settings_conflict, c.header + " while an acquisition runs: ABORt it first");
        return false;
    };
    long long n = 0;
    switch (c.op) {
    // -- IEEE 488.2 common commands
    case Op::idn:
        // The four *IDN? fields are comma separated: maker, model (with SIMULATED when the card is
        // simulated), a 0, and the version.
        if (no_parameters(c))
            answer = std::string("MORVANTE,MORVANTEPORTIO ADC") + (shared_.simulated ? " SIMULATED" : "") + ",0," +
                     shared_.version;
        break;
    case Op::rst:
        if (no_parameters(c))
            reset();
        break;
    case Op::cls:
        if (no_parameters(c)) {
            errors_.clear();
            esr_ = 0;
        }
        break;
    case Op::opc:
    case Op::wai:
        // Every command is done when the next is read, but an acquisition
        // with an end: these wait for it (an endless one has none to wait for).
        if (!no_parameters(c))
            break;
        // If the wait gives up, *OPC? gets no answer and *OPC sets no bit.
        if (busy && !acquisition_->endless() && !wait_for_end())
            break;
        if (c.op == Op::opc)
            c.query ? void(answer = "1") : void(esr_ |= esr_operation_complete);
        break;
    case Op::esr:
        if (no_parameters(c)) {
            // Reading ESR clears it, as IEEE 488.2 has it.
            answer = std::to_string(esr_);
            esr_ = 0;
        }
        break;
    case Op::ese:
    case Op::sre: {
        // *ESE and *SRE share this code through a reference to their mask. The value must be
        // 0..255, and DEFault gives 0.
        int& mask = c.op == Op::ese ? ese_ : sre_;
        if (c.query) {
            if (no_parameters(c))
                answer = std::to_string(mask);
        } else if (whole(c, 0, 255, 0, n, nullptr)) {
            mask = static_cast<int>(n);
        }
        break;
    }
    case Op::stb:
        if (no_parameters(c)) {
            // For example, with errors queued and sre_ = 4, stb is 4, which matches the mask, so
            // bit 64 is added and the answer is "68".
            int stb = (errors_.empty() ? 0 : stb_error_queue) | ((esr_ & ese_) ? stb_event_summary : 0);
            if (stb & sre_)
                stb |= stb_service_request;
            answer = std::to_string(stb);
        }
        break;
    case Op::tst:
        if (no_parameters(c)) {
            const bool found = shared_.card->probe();
            if (!found)
                queue_error(error::hardware, "the card does not answer at 0x280");
            // Self-test answers "0" when the card answered the probe and "1" with a hardware error
            // queued when it did not.
            answer = found ? "0" : "1";
        }
        break;

    // -- SYSTem
    case Op::error_next:
        if (no_parameters(c)) {
            if (errors_.empty()) {
                answer = "0,\"No error\"";
                break;
            }
            // Errors come off the queue oldest first.
            const Error e = errors_.front();
            errors_.pop_front();
            std::string text = scpi::error_text(e.number);
            if (!e.why.empty())
                text += ";" + e.why;
            // Quotes become apostrophes and control characters become spaces, so the quoted string
            // stays well-formed and on one line.
            for (char& ch : text)
                ch = ch == '"' ? '\'' : (static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
            answer = std::to_string(e.number) + ",\"" + text + "\"";
        }
        break;
    case Op::error_count:
        if (no_parameters(c))
            answer = std::to_string(errors_.size());
        break;
    case Op::version:
        if (no_parameters(c))
            answer = "1999.0";
        break;

    // -- Readings
    case Op::measure:
    case Op::configure: {
        // Works on a copy, so a refused channel list leaves channels_ as it was.
        std::vector<int> channels = channels_;
        if (!settled() || !channels_of(c, 0, channels))
            break;
        channels_ = channels;
        if (c.op == Op::configure)
            break;
        float volts[2] = {0, 0};
        // MEASure? reads directly through the card owner, not through the acquisition, and blocks
        // this thread for count_ conversions per channel.
        shared_.card->read(channels_.data(), channels_.size(), count_, volts);
        Row row;
        row.volts[0] = volts[0];
        row.volts[1] = volts[1];
        answer = readings({row}, channels_);
        break;
    }
    case Op::initiate:
    case Op::read: {
        if (!no_parameters(c))
            break;
        if (busy) {
            queue_error(error::init_ignored, "an acquisition runs");
            break;
        }
        // Refused only when both the count and the duration are infinite. With a finite
        // SAMPle:DURation, READ? waits out that duration.
        if (c.op == Op::read && samples_ < 0 && duration_s_ < 0) {
            queue_error(error::settings_conflict, "READ? of an endless acquisition (SAMPle:COUNt INFinity): "
                                                  "INITiate it and take its readings with DATA:REMove?");
            break;
        }
        schedule::Plan plan;
        plan.channels = channels_;
        plan.count = count_;
        // The timer's interval applies only under TRIGger:SOURce TIMer. Under IMMediate the plan
        // gets 0.
        plan.interval_s = timer_ ? timer_s_ : 0.0;
        plan.readings = samples_;
        plan.duration_s = duration_s_;
        if (!acquisition_->start(plan)) {
            queue_error(error::out_of_memory, "no thread for the acquisition");
            break;
        }
        // INITiate returns at once. READ? waits for the end and, if the wait gives up, answers
        // nothing.
        if (c.op == Op::read && wait_for_end())
            answer = readings(acquisition_->all(), acquisition_->channels());
        break;
    }
    case Op::abort:
        if (no_parameters(c))
            acquisition_->abort();
        break;
    case Op::fetch:
        if (!no_parameters(c))
            break;
        // After any earlier acquisition, even an endless one that has since ended, FETCh? returns
        // what it holds.
        if (!acquisition_->ever_started()) {
            queue_error(error::data_stale, "no readings: INITiate an acquisition first");
            break;
        }
        if (busy && acquisition_->endless()) {
            queue_error(error::settings_conflict, "FETCh? of an endless acquisition: DATA:REMove? takes its readings");
            break;
        }
        if (wait_for_end())
            answer = readings(acquisition_->all(), acquisition_->channels());
        break;
    case Op::points:
        if (no_parameters(c))
            answer = std::to_string(acquisition_->points());
        break;
    case Op::remove: {
        // DATA:REMove? N[,WAIT]: the oldest N readings, off the buffer.
        bool wait = false;
        // WAIT is stripped from a copy so that whole() sees only the count.
        scpi::Command first = c;
        if (c.parameters.size() == 2) {
            if (c.parameters[1].kind != Parameter::Kind::word || !scpi::is_word(c.parameters[1].word, "WAIT")) {
                queue_error(error::illegal_value, "DATA:REMove? takes a count and, after it, WAIT");
                break;
            }
            wait = true;
            first.parameters.pop_back();
        }
        if (!whole(first, 1, static_cast<long long>(most_rows), 1, n, nullptr))
            break;
        const std::size_t want = static_cast<std::size_t>(n);
        if (wait)
            while (acquisition_->points() < want && acquisition_->running() && !given_up())
                acquisition_->wait_rows(want, 0.2);
        // Waiting, an acquisition that ended short gives what it has: the
        // client learns it from the answer's length, rather than waiting on.
        const std::size_t held = acquisition_->points();
        // Only with WAIT, and only once the acquisition has ended: for example, asking for 100
        // with 60 held gives the 60, or an empty answer when none are held.
        if (held < want && wait && !acquisition_->running()) {
            answer = readings(acquisition_->remove(held), acquisition_->channels());
            break;
        }
        // Without WAIT, a short buffer is an error and nothing is removed. With 60 held, the 60
        // stay for a later DATA:REMove?.
        if (held < want) {
            queue_error(error::data_out_of_range, "the buffer holds " + std::to_string(held) + " readings, not " +
                                                      std::to_string(want));
            break;
        }
        answer = readings(acquisition_->remove(want), acquisition_->channels());
        break;
    }

    // -- Settings
    case Op::average_count:
        if (c.query) {
            if (no_parameters(c))
                answer = std::to_string(count_);
        } else if (settled() && whole(c, 1, most_conversions, 10, n, nullptr)) {
            count_ = static_cast<int>(n);
        }
        break;
    case Op::trigger_source:
        if (c.query) {
            if (no_parameters(c))
                answer = timer_ ? "TIM" : "IMM";
        } else if (settled()) {
            if (c.parameters.size() != 1 || c.parameters[0].kind != Parameter::Kind::word) {
                // Zero parameters get a data type error here, not missing parameter. Only a second
                // parameter gets parameter not allowed.
                queue_error(c.parameters.size() > 1 ? error::parameter_not_allowed : error::data_type,
                            "TRIGger:SOURce takes IMMediate or TIMer");
            } else if (scpi::is_word(c.parameters[0].word, "IMMediate")) {
                timer_ = false;
            } else if (scpi::is_word(c.parameters[0].word, "TIMer")) {
                timer_ = true;
            } else {
                queue_error(error::illegal_value, c.parameters[0].word + ": TRIGger:SOURce is IMMediate or TIMer");
            }
        }
        break;
    case Op::trigger_timer: {
        double s = 0;
        if (c.query) {
            if (no_parameters(c))
                answer = number_text(timer_s_);
        } else if (settled() && seconds(c, 0.0, 86400.0, 1.0, s)) {
            timer_s_ = s;
        }
        break;
    }
    case Op::sample_count:
        if (c.query) {
            if (no_parameters(c))
                answer = samples_ < 0 ? "9.9E+37" : std::to_string(samples_);
        } else if (settled() && whole(c, 1, 1000000000, 1, n, "INFinity")) {
            samples_ = n;
        }
        break;
    case Op::format:
        if (c.query) {
            if (no_parameters(c))
                answer = format_ == Format::ascii ? "ASC" : format_ == Format::real32 ? "REAL,32" : "REAL,64";
            break;
        }
        // ASCii must stand alone. REAL without a length means 64.
        if (c.parameters.empty() || c.parameters.size() > 2 || c.parameters[0].kind != Parameter::Kind::word) {
            queue_error(c.parameters.size() > 2 ? error::parameter_not_allowed : error::data_type,
                        "FORMat takes ASCii, REAL,32 or REAL,64");
        } else if (scpi::is_word(c.parameters[0].word, "ASCii") && c.parameters.size() == 1) {
            format_ = Format::ascii;
        } else if (scpi::is_word(c.parameters[0].word, "REAL")) {
            // The number is read before its kind is checked, but it is used only once the check
            // below passes. For example, REAL,16 is an illegal value.
            const double bits = c.parameters.size() == 2 ? c.parameters[1].number : 64;
            if (c.parameters.size() == 2 && c.parameters[1].kind != Parameter::Kind::number)
                queue_error(error::data_type, "FORMat REAL takes 32 or 64");
            else if (bits == 32 || bits == 64)
                format_ = bits == 32 ? Format::real32 : Format::real64;
            else
                queue_error(error::illegal_value, "FORMat REAL," + number_text(bits) + ": the lengths are 32 and 64");
        } else {
            queue_error(error::illegal_value, c.parameters[0].word + ": FORMat is ASCii, REAL,32 or REAL,64");
        }
        break;
    case Op::border:
        if (c.query) {
            if (no_parameters(c))
                answer = swapped_ ? "SWAP" : "NORM";
        } else if (c.parameters.size() != 1 || c.parameters[0].kind != Parameter::Kind::word) {
            queue_error(c.parameters.size() > 1 ? error::parameter_not_allowed : error::data_type,
                        "FORMat:BORDer takes NORMal or SWAPped");
        } else if (scpi::is_word(c.parameters[0].word, "NORMal") || scpi::is_word(c.parameters[0].word, "SWAPped")) {
            // NORMal writes the most significant byte first, and SWAPped writes the least
            // significant byte first.
            swapped_ = scpi::is_word(c.parameters[0].word, "SWAPped");
        } else {
            queue_error(error::illegal_value, c.parameters[0].word + ": FORMat:BORDer is NORMal or SWAPped");
        }
        break;
    case Op::elements:
        // FORMat:ELEMents READing[,TSTamp]: with TSTamp each reading comes
        // after its time, in seconds from the acquisition's first reading.
        if (c.query) {
            if (no_parameters(c))
                answer = timestamps_ ? "READ,TST" : "READ";
        } else if (c.parameters.empty() || c.parameters.size() > 2 || c.parameters[0].kind != Parameter::Kind::word ||
                   !scpi::is_word(c.parameters[0].word, "READing") ||
                   (c.parameters.size() == 2 && (c.parameters[1].kind != Parameter::Kind::word ||
                                                 !scpi::is_word(c.parameters[1].word, "TSTamp")))) {
            // Every malformed form gets an illegal value error, except more than two parameters.
            queue_error(c.parameters.size() > 2 ? error::parameter_not_allowed : error::illegal_value,
                        "FORMat:ELEMents takes READing or READing,TSTamp");
        } else {
            timestamps_ = c.parameters.size() == 2;
        }
        break;
    case Op::sample_duration: {
        double s = 0;
        if (c.query) {
            if (no_parameters(c))
                answer = duration_s_ < 0 ? "9.9E+37" : number_text(duration_s_);
        } else if (settled()) {
            // INFinity is handled before seconds(), which knows no infinite word. DEFault passes
            // -1, so it also means infinite. A finite duration must be 1e-6..1e9 s.
            if (c.parameters.size() == 1 && c.parameters[0].kind == Parameter::Kind::word &&
                scpi::is_word(c.parameters[0].word, "INFinity"))
                duration_s_ = -1;
            else if (seconds(c, 1e-6, 1e9, -1, s))
                duration_s_ = s;
        }
        break;
    }
    case Op::summary:
        if (no_parameters(c)) {
            const schedule::Totals t = acquisition_->totals();
            char text[200];
            // The fields are: taken, skipped, late, worst lateness (s), without value, seconds,
            // and 1 when an acquisition ran as the command began.
            std::snprintf(text, sizeof text, "%lld,%lld,%lld,%.6f,%lld,%.6f,%d", t.taken, t.skipped, t.late,
                          t.worst_late_s, t.without_value, t.seconds, busy ? 1 : 0);
            answer = text;
        }
        break;
    case Op::scale_state:
    case Op::scale_unit: {
        // Both channels by default. The query answers per channel "1" or "0", or the unit in
        // quotes, which is "V" when unscaled.
        std::vector<int> channels{0, 1};
        if (c.query) {
            if (!channels_of(c, 0, channels))
                break;
            for (int channel : channels) {
                const bench::Channel& b = shared_.bench.channels[static_cast<std::size_t>(channel)];
                answer += answer.empty() ? "" : ",";
                answer += c.op == Op::scale_state ? (scaled_[channel] ? "1" : "0")
                                                  : "\"" + (scaled_[channel] ? b.unit : std::string("V")) + "\"";
            }
            break;
        }
        // CALCulate:SCALe ON|OFF|1|0[,(@list)]
        if (c.parameters.empty()) {
            queue_error(error::missing_parameter, "CALCulate:SCALe takes ON or OFF");
            break;
        }
        const Parameter& p = c.parameters[0];
        bool on = false;
        if (p.kind == Parameter::Kind::word && (scpi::is_word(p.word, "ON") || scpi::is_word(p.word, "OFF")))
            on = scpi::is_word(p.word, "ON");
        else if (p.kind == Parameter::Kind::number && (p.number == 0 || p.number == 1))
            on = p.number == 1;
        else {
            queue_error(p.kind == Parameter::Kind::word || p.kind == Parameter::Kind::number ? error::illegal_value
                                                                                              : error::data_type,
                        "CALCulate:SCALe takes ON, OFF, 1 or 0");
            break;
        }
        if (!channels_of(c, 1, channels))
            break;
        // Every listed channel is checked before any is changed, so refusing one leaves all of
        // them as they were.
        for (int channel : channels)
            if (on && !shared_.bench.channels[static_cast<std::size_t>(channel)].scaled()) {
                queue_error(error::settings_conflict,
                            "channel " + std::to_string(channel) + " has no scale: the bench file (--config) gives it");
                return;
            }
        for (int channel : channels)
            scaled_[channel] = on;
        break;
    }
    }
}

}  // namespace morvante::adcserve
