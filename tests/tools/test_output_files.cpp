// A server's recording opens its files "fresh": made by the open itself, where
// nothing at all is under the name. Whatever was put there first (by another
// program, a hand, a user who may write the folder but not the file a link
// leads to) is left as it was: never written through, never taken, never
// waited on. adcread's own rule (an empty file there is taken) stays for
// adcread.
#include "recording/files.h"

#include "scratch_dir.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using morvante::recording::open_output;
using morvante::recording::OpenFor;
using morvante::recording::Opened;
using morvante::recording::OutputFile;

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct FreshRow {
    std::string name;
    std::string there;  // what is under the name before the open
    Opened opened;      // fresh's answer
    Opened as_adcread;  // create's, adcread's own rule, for contrast
};

const FreshRow fresh_rows[] = {
    {"nothing", "", Opened::ok, Opened::ok},
    {"an_empty_file", "empty file", Opened::taken, Opened::ok},
    {"a_file_with_lines", "file", Opened::taken, Opened::holds_something},
    {"a_link_to_an_empty_file_outside", "link to empty", Opened::taken, Opened::ok},
    {"a_link_to_nothing", "link to nothing", Opened::taken, Opened::ok},
    {"a_hard_link_to_an_empty_file_outside", "hard link to empty", Opened::taken, Opened::ok},
    {"a_pipe", "pipe", Opened::taken, Opened::ok},  // adcread's: not tried, its open waits for a reader
    {"a_folder", "folder", Opened::taken, Opened::failed},
};

class FreshFiles : public testing::TestWithParam<FreshRow> {
protected:
    void SetUp() override {
        static int made = 0;
        const std::string mine = morvante::test::scratch_dir() + "fresh-" + std::to_string(++made);
        ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
        folder = mine + "/";
        outside_empty = mine + "-outside-empty.txt";
        outside_nothing = mine + "-outside-nothing.csv";
        std::ofstream{outside_empty};
    }
    // Puts `there` at `path`.
    void put(const std::string& there, const std::string& path) {
        int made = 0;
        if (there == "empty file")
            std::ofstream{path};
        else if (there == "file")
            std::ofstream(path) << "# not the run's\n";
        else if (there == "link to empty")
            made = symlink(outside_empty.c_str(), path.c_str());
        else if (there == "link to nothing")
            made = symlink(outside_nothing.c_str(), path.c_str());
        else if (there == "hard link to empty")
            made = link(outside_empty.c_str(), path.c_str());
        else if (there == "pipe")
            made = mkfifo(path.c_str(), 0600);
        else if (there == "folder")
            made = mkdir(path.c_str(), 0700);
        ASSERT_EQ(made, 0) << there << " at " << path;
    }
    std::string folder, outside_empty, outside_nothing;
};

TEST_P(FreshFiles, AreMadeByTheOpenOrRefusedAndWhatIsThereIsLeftAsItWas) {
    const FreshRow& row = GetParam();
    const std::string path = folder + "run.csv";
    put(row.there, path);
    struct stat before{};
    lstat(path.c_str(), &before);

    OutputFile file;
    int error = 0;
    ASSERT_EQ(open_output(path, OpenFor::fresh, file, error), row.opened);
    if (row.opened == Opened::ok) {
        EXPECT_TRUE(file.regular);
        EXPECT_EQ(file.size, 0);
        EXPECT_TRUE(morvante::recording::write_all(file, "time_utc\n", error));
        EXPECT_TRUE(morvante::recording::close_output(file, error));
        EXPECT_EQ(text_of(path), "time_utc\n");
    } else {
        struct stat after{};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "changed its kind";
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
        EXPECT_EQ(after.st_size, before.st_size) << "written";
    }
    EXPECT_EQ(text_of(outside_empty), "") << "written through a link";
    EXPECT_NE(access(outside_nothing.c_str(), F_OK), 0) << "a file made through a link to nothing";
}

// adcread's own rule, unchanged: an empty file there, or one a link leads
// to, is taken (a user's own "touch run.csv", or a link to where the
// recording should go).
TEST_P(FreshFiles, LeaveAdcreadsOwnRuleAsItWas) {
    const FreshRow& row = GetParam();
    if (row.there == "pipe")
        GTEST_SKIP() << "adcread writes into a pipe as it is: its open waits for a reader";
    const std::string path = folder + "run.csv";
    put(row.there, path);
    OutputFile file;
    int error = 0;
    const Opened opened = open_output(path, OpenFor::create, file, error);
    EXPECT_EQ(opened, row.as_adcread);
    if (opened == Opened::ok) {
        EXPECT_TRUE(morvante::recording::close_output(file, error));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FreshFiles, testing::ValuesIn(fresh_rows),
                         morvante::test::row_name<testing::TestParamInfo<FreshRow>>);

}  // namespace
