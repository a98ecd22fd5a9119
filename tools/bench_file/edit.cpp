// Calibration's edit of a bench file: one channel's scale (and unit)
// replaced where the file writes it, every other byte kept.
#include "bench_file/bench.h"
#include "bench_file/toml_text.h"

#include <algorithm>
#include <vector>

namespace bench {

namespace {

// What stops the edit, at a line of the file.
struct Wrong {
    std::string what;
    long line = 0;
};

struct Edit {
    std::size_t at, length;
    std::string text;
};

// One channel's edit under way: the file's text and line ends, what is to be
// written, and the edits found so far.
struct Editing {
    const std::string& text;
    std::string eol;         // the file's own: "\r\n" where it has any
    std::string number;      // the channel's, as its table names it
    std::string scale_line;  // scale = { ... }
    const Scale& scale;
    const std::string& unit;
    std::vector<Edit> edits;
};

// A file without the channel's table: one at its end.
void add_table(Editing& e) {
    std::string added = e.text.empty() || e.text.back() == '\n' ? "" : e.eol;
    added += e.eol + "[channel." + e.number + "]" + e.eol;
    if (!e.unit.empty())
        added += "unit = \"" + e.unit + "\"" + e.eol;
    e.edits.push_back({e.text.size(), 0, added + e.scale_line + e.eol});
}

// The channel's scale and unit replaced where the table writes them.
void replace_in_place(Editing& e, const toml::node* old_scale, const toml::node* old_unit) {
    if (old_scale) {
        const std::size_t from = offset_in(e.text, old_scale->source().begin);
        const std::size_t to = offset_in(e.text, old_scale->source().end);
        if (!old_scale->as_table()->is_inline() || from >= to || e.text[from] != '{' || e.text[to - 1] != '}')
            throw Wrong{"the scale of channel " + e.number + " is not written as scale = { ... }: write it so "
                        "(or remove it) for calibration to replace it",
                        static_cast<long>(old_scale->source().begin.line)};
        e.edits.push_back({from, to - from, toml_of(e.scale)});
    }
    if (old_unit && !e.unit.empty() && old_unit->value<std::string>() != e.unit) {
        const std::size_t from = offset_in(e.text, old_unit->source().begin);
        const std::size_t to = offset_in(e.text, old_unit->source().end);
        e.edits.push_back({from, to - from, "\"" + e.unit + "\""});
    }
}

// What the table lacks, on new lines just below its [channel.N] line.
void add_below_header(Editing& e, const toml::node& table, bool has_scale, bool has_unit) {
    const std::size_t header = offset_in(e.text, {table.source().begin.line, 1});
    std::size_t end = e.text.find('\n', header);
    const std::string line = e.text.substr(header, end == std::string::npos ? std::string::npos : end - header);
    std::string squeezed;
    for (const char c : line)
        if (c != ' ' && c != '\t' && c != '"' && c != '\'' && c != '\r')
            squeezed += c;
    if (squeezed.rfind("[channel." + e.number + "]", 0) != 0)
        throw Wrong{"channel " + e.number + " is not a [channel." + e.number + "] table of its own: write it "
                    "so for calibration to add its scale",
                    static_cast<long>(table.source().begin.line)};
    std::string added = end == std::string::npos ? e.eol : "";
    if (!has_unit && !e.unit.empty())
        added += "unit = \"" + e.unit + "\"" + e.eol;
    if (!has_scale)
        added += e.scale_line + e.eol;
    e.edits.push_back({end == std::string::npos ? e.text.size() : end + 1, 0, added});
}

// The edits `e` needs, from the file as TOML reads it.
void find_edits(Editing& e, const std::string& path) {
    const toml::table root = toml::parse(for_the_parser(e.text), path);  // the same positions as `text`
    const toml::node* channels = root.get("channel");
    const toml::node* node = channels && channels->is_table() ? channels->as_table()->get(e.number) : nullptr;
    if (!node)
        return add_table(e);
    const toml::table& t = *node->as_table();
    const toml::node* old_scale = t.get("scale");
    const toml::node* old_unit = t.get("unit");
    replace_in_place(e, old_scale, old_unit);
    if (!old_scale || (!old_unit && !e.unit.empty()))
        add_below_header(e, *node, old_scale != nullptr, old_unit != nullptr);
}

}  // namespace

std::optional<std::string> with_scale(const std::string& text, const std::string& path, int channel,
                                      const Scale& scale, const std::string& unit, std::string& error) {
    Editing e{text, text.find("\r\n") != std::string::npos ? "\r\n" : "\n", std::to_string(channel),
              "scale = " + toml_of(scale), scale, unit, {}};
    try {
        find_edits(e, path);
    } catch (const toml::parse_error& failed) {
        error = path + ":" + std::to_string(failed.source().begin.line) + ": " + std::string(failed.description());
        return std::nullopt;
    } catch (const Wrong& w) {
        error = path + ":" + std::to_string(w.line) + ": " + w.what;
        return std::nullopt;
    }
    std::sort(e.edits.begin(), e.edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    std::string result = text;
    for (const Edit& edit : e.edits)
        result.replace(edit.at, edit.length, edit.text);
    // The file as it will be is read again, as any tool would read it: an
    // edit that would spoil it is never written.
    const std::optional<Bench> bench = parse_bench(result, path, error);
    if (!bench)
        return std::nullopt;
    if (toml_of(bench->channels[channel].scale) != toml_of(scale)) {
        error = path + ": the new scale of channel " + e.number + " does not read back as written";
        return std::nullopt;
    }
    return result;
}

}  // namespace bench
