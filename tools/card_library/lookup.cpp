#include "lookup.h"

#include "morvanteportio.h"

namespace morvante::card_library {

namespace {

std::string in_folder(System system, const std::string& folder, const std::string& file) {
    return folder + (system == System::windows ? "\\" : "/") + file;
}

}  // namespace

std::string library_file(System system, bool simulate) {
    if (system == System::windows)
        return "MORVANTEPORTIO.DLL";  // the simulated card is the same DLL over the stand-in driver
    return simulate ? "libmorvanteportio-sim.so" : "libmorvanteportio.so";
}

std::string library_soname(bool simulate) {
    // The SONAME is the Linux file name plus the major version: with a major of 1,
    // libmorvanteportio.so.1.
    return library_file(System::gnu_linux, simulate) + "." + std::to_string(MORVANTEPORTIO_VERSION_MAJOR);
}

const char* refused_word(Refused refused) {
    switch (refused) {
    case Refused::library: return "--library";
    case Refused::simulate: return "--simulate";
    case Refused::variable: return library_variable;
    case Refused::nothing: break;
    }
    return "";
}

const char* source_name(Source source) {
    switch (source) {
    case Source::named: return "named";
    case Source::variable: return "variable";
    case Source::own: return "own";
    case Source::installed: return "installed";
    case Source::system: return "system";
    }
    return "?";
}

Choice choose(const Situation& s) {
    Choice choice;
    const bool on_linux = s.system == System::gnu_linux;
    if (on_linux && s.privileged) {
        // Only the first thing named is reported: --library before --simulate before the variable.
        choice.refused = !s.library.empty()  ? Refused::library
                         : s.simulate        ? Refused::simulate
                         : !s.variable.empty() ? Refused::variable
                                               : Refused::nothing;
        if (choice.refused == Refused::nothing)
            choice.candidates = {{Source::installed, s.privileged_library}};
        return choice;
    }
    if (!on_linux && s.simulate)
        choice.standin = in_folder(s.system, s.standin_folder, "DlPortIO.dll");
    if (!s.library.empty()) {
        choice.candidates = {{Source::named, s.library}};
        return choice;
    }
    // The simulated card ignores the variable and falls through to the search below, which looks
    // for the -sim file.
    if (!s.simulate && !s.variable.empty()) {
        choice.candidates = {{Source::variable, s.variable}};
        return choice;
    }
    const std::string file = library_file(s.system, s.simulate);
    choice.candidates.push_back({Source::own, in_folder(s.system, s.own_folder, file)});
    if (on_linux && !s.installed_folder.empty())
        choice.candidates.push_back({Source::installed, in_folder(s.system, s.installed_folder, library_soname(s.simulate))});
    if (on_linux)
        choice.candidates.push_back({Source::system, library_soname(s.simulate)});
    // On Windows the list is the own-folder path, then the bare DLL name. On Linux with an
    // installed folder it is own, installed SONAME path, bare SONAME, bare file name.
    choice.candidates.push_back({Source::system, file});
    return choice;
}

}  // namespace morvante::card_library
