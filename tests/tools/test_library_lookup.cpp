// The order in which a program looks for the card library, on the table of
// situations that the Python package's tests read too.
#include "card_library/lookup.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace morvante::card_library {
namespace {

struct Case {
    std::string name;
    Situation situation;
    std::string choice;  // as the table writes it
};

// Strips spaces only, not tabs, and an all-space cell gives "". For example "  a b " keeps
// positions 2 to 4 and gives "a b".
std::string trimmed(const std::string& text) {
    const std::size_t from = text.find_first_not_of(' ');
    return from == std::string::npos ? "" : text.substr(from, text.find_last_not_of(' ') - from + 1);
}

// getline leaves no empty cell after a final '|', but a leading '|' does give an empty first cell.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, '|');)
        out.push_back(trimmed(cell));
    return out;
}

std::vector<Case> read_cases() {
    std::ifstream in(LOOKUP_CASES);
    std::map<std::string, std::map<std::string, std::string>> places;  // system -> field -> value
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        // Each "@ " line holds a system, a field and a value, and the value may not contain
        // spaces. A later line overrides an earlier one for the same pair. Rows copy these values
        // when they are read, so they must come after the "@ " lines they use.
        if (line.rfind("@ ", 0) == 0) {
            std::stringstream words(line.substr(2));
            std::string system, field, value;
            words >> system >> field >> value;
            places[system][field] = value;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> c = cells(line);
        // A row with the wrong number of cells throws rather than being tested with cells in the
        // wrong places.
        if (c.size() != 8)
            throw std::runtime_error("not 8 cells: " + line);
        Case one;
        one.name = c[0];
        Situation& s = one.situation;
        // Any word other than "windows" reads as gnu_linux.
        s.system = c[1] == "windows" ? System::windows : System::gnu_linux;
        s.simulate = c[2] == "yes";
        s.library = c[3] == "-" ? "" : c[3];
        // Both "-" and "empty" give an empty variable here.
        s.variable = c[4] == "-" || c[4] == "empty" ? "" : c[4];
        // An unseen system gets an empty map, so all its folders are empty strings.
        auto& at = places[c[1]];
        s.own_folder = at["own_folder"];
        s.installed_folder = c[5] == "yes" ? at["installed_folder"] : "";
        s.privileged = c[6] == "yes";
        s.privileged_library = at["privileged_library"];
        s.standin_folder = at["standin_folder"];
        one.choice = c[7];
        cases.push_back(one);
    }
    return cases;
}

// The choice as the table writes it.
std::string written(const Choice& choice) {
    switch (choice.refused) {
    case Refused::library: return "refused:library";
    case Refused::simulate: return "refused:simulate";
    case Refused::variable: return "refused:variable";
    case Refused::nothing: break;
    }
    std::string text = choice.standin.empty() ? "" : "standin:" + choice.standin;
    for (const Candidate& c : choice.candidates)
        text += (text.empty() ? "" : " ") + std::string(source_name(c.source)) + ":" + c.place;
    return text;
}

class Lookup : public ::testing::TestWithParam<Case> {};

TEST_P(Lookup, ChoosesWhatTheTableSays) {
    EXPECT_EQ(written(choose(GetParam().situation)), GetParam().choice);
}

INSTANTIATE_TEST_SUITE_P(Situations, Lookup, ::testing::ValuesIn(read_cases()), test::row_name<::testing::TestParamInfo<Case>>);

TEST(LookupTable, HasEverySituation) {
    // Named library, variable, own copy, installed tree, system search,
    // privileged, the stand-in: each appears in some row's choice.
    std::string all;
    for (const Case& c : read_cases())
        all += " " + c.choice;
    // This is a substring search over all the choices, so "refused:" matches a refusal of any
    // kind.
    for (const char* word : {"named:", "variable:", "own:", "installed:", "system:", "refused:", "standin:"})
        EXPECT_NE(all.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace morvante::card_library
