#include "recording/markers.h"

#include "common/facts.h"
#include "common/text.h"

#include <cstdio>
#include <utility>

namespace morvante::recording {

bool MarkerQueue::push(std::string text) {
    host::Locked hold(lock_);
    if (texts_.size() >= most_queued) {
        if (!told_)
            std::fprintf(stderr, "adcread: %d markers wait for the next row already: markers are dropped until "
                                 "it takes them\n", static_cast<int>(most_queued));  // no %zu in Windows 95's msvcrt
        told_ = true;
        return false;
    }
    texts_.push_back(std::move(text));
    return true;
}

std::vector<std::string> MarkerQueue::take() {
    std::vector<std::string> taken;
    host::Locked hold(lock_);
    taken.swap(texts_);
    told_ = false;
    return taken;
}

namespace {

// The bytes of a line that are kept: a marker's bound, and room for the
// character that straddles it, which clean_line then cuts whole.
constexpr std::size_t kept_bytes = static_cast<std::size_t>(facts::longest_marker_bytes) + 4;

// Reads standard input to its end, a line at a time, into the queue.
void read_markers(void* queue) {
    MarkerQueue& markers = *static_cast<MarkerQueue*>(queue);
    std::string line;
    for (int c = std::getchar();; c = std::getchar()) {
        if (c == EOF || c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                markers.push(text::clean_line(line, facts::longest_marker_bytes));
            line.clear();
            if (c == EOF)
                return;
        } else if (line.size() < kept_bytes) {
            line += static_cast<char>(c);
        }
    }
}

}  // namespace

MarkerQueue& standard_input_markers() {
    // Never destroyed: the thread may still wait on standard input when the
    // run, and the process, end.
    static MarkerQueue* const queue = [] {
        auto* made = new MarkerQueue;
        if (!host::start_thread(read_markers, made))
            std::fprintf(stderr, "adcread: no thread to read markers from standard input: the run takes none\n");
        return made;
    }();
    return *queue;
}

std::string marker_text(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& given : texts) {
        const std::string text = text::clean_line(given, facts::longest_marker_bytes);
        if (text.empty())
            continue;
        if (!joined.empty())
            joined += " | ";
        joined += text;
    }
    return joined;
}

}  // namespace morvante::recording
