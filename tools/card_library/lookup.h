// Which card library a program loads: the one list of candidates, in order,
// for every program of ours that loads the library at run time as a host
// does (adcread, and whatever comes after it). The Python package keeps the
// same order (python/src/morvanteportio/_library.py), and both are held to
// one table of situations (tests/data/library_lookup.txt).
//
// The rules, in order:
//   1. Raised privileges (Linux: file capabilities or setuid): only the
//      installed library, by its absolute path. A library the user names
//      (the program's option, the variable, the simulated card) is refused:
//      it would run with the right to every I/O port.
//   2. Windows, simulated card: the stand-in DlPortIO.dll is loaded first,
//      from its own folder, so that the DLL's import binds to it.
//   3. A library the user names is the only candidate: never passed over.
//   4. Otherwise the variable MORVANTEPORTIO_LIBRARY (not for the simulated
//      card), alone, likewise.
//   5. Otherwise the program's own copy (beside adcread; inside the Python
//      package), then the installed tree's (Linux: the library folder of the
//      tree the program was installed in, by SONAME), then the system's search
//      (Linux: the SONAME, then the development link's name).
// This decides only the order. Opening the candidates, passing over those
// that are not there, and explaining failures is each system's business.
#pragma once

#include <string>
#include <vector>

namespace morvante::card_library {

enum class System { gnu_linux, windows };  // (not "linux": GNU C++ defines that as a macro)

// The variable that names the card library to load.
constexpr const char* library_variable = "MORVANTEPORTIO_LIBRARY";

// All that decides the choice.
struct Situation {
    System system = System::gnu_linux;
    bool simulate = false;
    std::string library;             // named by the user (--library); "" none
    std::string variable;            // MORVANTEPORTIO_LIBRARY; "" unset or empty
    std::string own_folder;          // where the program keeps its own copy
    std::string installed_folder;    // Linux: the installed tree's library folder; "" none
    bool privileged = false;         // Linux: raised privileges (secure-execution mode)
    std::string privileged_library;  // what a privileged run loads, by absolute path
    std::string standin_folder;      // Windows: where the stand-in DlPortIO.dll is kept
};

enum class Source { named, variable, own, installed, system };

struct Candidate {
    Source source;
    std::string place;  // a path, or a bare name for the system's search
    bool operator==(const Candidate&) const = default;
};

// What a privileged run refuses, where the user named it.
enum class Refused { nothing, library, simulate, variable };

struct Choice {
    Refused refused = Refused::nothing;  // when not nothing, nothing is to be loaded
    std::string standin;                 // Windows, simulated card: load this first
    std::vector<Candidate> candidates;   // in order
};

Choice choose(const Situation& situation);

// The file names of the card library.
std::string library_file(System system, bool simulate);  // libmorvanteportio.so, ...-sim.so, MORVANTEPORTIO.DLL
std::string library_soname(bool simulate);               // Linux: libmorvanteportio.so.1, ...-sim.so.1

// What a privileged run refused, as its user wrote it: "--library",
// "--simulate", "MORVANTEPORTIO_LIBRARY".
const char* refused_word(Refused refused);

// For people and tests: "named", "variable", "own", "installed", "system".
const char* source_name(Source source);

}  // namespace morvante::card_library
