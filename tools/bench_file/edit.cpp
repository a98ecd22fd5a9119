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

}  // namespace

std::optional<std::string> with_scale(const std::string& text, const std::string& path, int channel,
                                      const Scale& scale, const std::string& unit, std::string& error) {
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string scale_line = "scale = " + toml_of(scale);
    const std::string number = std::to_string(channel);
    std::vector<Edit> edits;
    try {
        const toml::table root = toml::parse(for_the_parser(text), path);  // the same positions as `text`
        const toml::node* channels = root.get("channel");
        const toml::node* node = channels && channels->is_table() ? channels->as_table()->get(number) : nullptr;
        if (!node) {
            std::string added = text.empty() || text.back() == '\n' ? "" : eol;
            added += eol + "[channel." + number + "]" + eol;
            if (!unit.empty())
                added += "unit = \"" + unit + "\"" + eol;
            edits.push_back({text.size(), 0, added + scale_line + eol});
        } else {
            const toml::table& t = *node->as_table();
            const toml::node* old_scale = t.get("scale");
            const toml::node* old_unit = t.get("unit");
            if (old_scale) {
                const std::size_t from = offset_in(text, old_scale->source().begin);
                const std::size_t to = offset_in(text, old_scale->source().end);
                if (!old_scale->as_table()->is_inline() || from >= to || text[from] != '{' || text[to - 1] != '}')
                    throw Wrong{"the scale of channel " + number + " is not written as scale = { ... }: write it so "
                                "(or remove it) for calibration to replace it",
                                static_cast<long>(old_scale->source().begin.line)};
                edits.push_back({from, to - from, toml_of(scale)});
            }
            if (old_unit && !unit.empty() && old_unit->value<std::string>() != unit) {
                const std::size_t from = offset_in(text, old_unit->source().begin);
                const std::size_t to = offset_in(text, old_unit->source().end);
                edits.push_back({from, to - from, "\"" + unit + "\""});
            }
            if (!old_scale || (!old_unit && !unit.empty())) {
                // New lines go just below the channel's [channel.N] line.
                const std::size_t header = offset_in(text, {node->source().begin.line, 1});
                std::size_t end = text.find('\n', header);
                const std::string line = text.substr(header, end == std::string::npos ? std::string::npos : end - header);
                std::string squeezed;
                for (const char c : line)
                    if (c != ' ' && c != '\t' && c != '"' && c != '\'' && c != '\r')
                        squeezed += c;
                if (squeezed.rfind("[channel." + number + "]", 0) != 0)
                    throw Wrong{"channel " + number + " is not a [channel." + number + "] table of its own: write it "
                                "so for calibration to add its scale",
                                static_cast<long>(node->source().begin.line)};
                std::string added = end == std::string::npos ? eol : "";
                if (!old_unit && !unit.empty())
                    added += "unit = \"" + unit + "\"" + eol;
                if (!old_scale)
                    added += scale_line + eol;
                edits.push_back({end == std::string::npos ? text.size() : end + 1, 0, added});
            }
        }
    } catch (const toml::parse_error& e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return std::nullopt;
    } catch (const Wrong& w) {
        error = path + ":" + std::to_string(w.line) + ": " + w.what;
        return std::nullopt;
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    std::string result = text;
    for (const Edit& e : edits)
        result.replace(e.at, e.length, e.text);
    // The file as it will be is read again, as any tool would read it: an
    // edit that would spoil it is never written.
    const std::optional<Bench> bench = parse_bench(result, path, error);
    if (!bench)
        return std::nullopt;
    if (toml_of(bench->channels[channel].scale) != toml_of(scale)) {
        error = path + ": the new scale of channel " + number + " does not read back as written";
        return std::nullopt;
    }
    return result;
}

}  // namespace bench
