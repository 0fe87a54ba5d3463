// Result files on POSIX where the file's name is already taken by something that is not
// a regular file: a symbolic link must not be followed (its target would be
// overwritten), a FIFO must not block the program, and the save moves on to the
// desktop. Windows names no such things in a folder the player writes into.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/files.h"
#include "report/result_files.h"

namespace fs = std::filesystem;

namespace {

// Puts something other than a regular file at a result file's name, then checks that
// createFileForWriting refuses it and that saveResultFiles writes both files to the desktop folder
// instead. The fixture builds a program folder, a home with a Desktop and a "victim" file under
// one random root, and occupy places the occupant that the parameter selects. The victim's
// unchanged text shows that no write went through a link. A last test covers the opposite case,
// where an ordinary file is replaced.
const char16_t kBase[] = u"Corvantis_20240305_140709";

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

enum Occupant { symlinkToFile, danglingSymlink, fifoWithoutReader, fifoWithReader, folderAtName };

struct OccupantCase {
    const char* name;
    Occupant occupant;
};

class SpecialName : public ::testing::TestWithParam<OccupantCase> {
protected:
    void SetUp() override {
        std::random_device random;
        root = fs::temp_directory_path() / ("corvantis_occupied_" + std::to_string(random()));
        ASSERT_TRUE(fs::create_directories(root / "program"));
        ASSERT_TRUE(fs::create_directories(root / "home" / "Desktop"));
        // The real desktop lookup: $HOME/Desktop without a user-dirs file.
        setenv("HOME", (root / "home").c_str(), 1);
        // An inherited value could name a user-dirs.dirs that sends the save to the real desktop
        // of whoever runs the test.
        setenv("XDG_CONFIG_HOME", (root / "home").c_str(), 1);
        writeAll(root / "victim", "keep me");
    }
    void TearDown() override {
        if (reader >= 0) close(reader);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Puts the case's occupant at `name`.
    void occupy(const fs::path& name, Occupant occupant) {
        switch (occupant) {
        case symlinkToFile: fs::create_symlink(root / "victim", name); break;
        // The target is never made by the fixture, so if root/nowhere exists later, a create went
        // through the link.
        case danglingSymlink: fs::create_symlink(root / "nowhere", name); break;
        // With no reader, a plain write-only open would block, and a non-blocking one fails with
        // ENXIO.
        case fifoWithoutReader: ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); break;
        case fifoWithReader:
            ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
            // O_NONBLOCK lets this read end open at once although no writer exists. With it held
            // open, even a non-blocking open for writing succeeds, so the open call alone can't
            // reject this FIFO.
            reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            break;
        case folderAtName: fs::create_directory(name); break;
        }
    }
    fs::path root;
    // -1 means no read end is open; TearDown closes anything else.
    int reader = -1;
};

TEST_P(SpecialName, IsNoResultFile) {
    const OccupantCase& c = GetParam();
    fs::path name = root / "program" / "taken";
    occupy(name, c.occupant);
    auto start = std::chrono::steady_clock::now();
    FileHandle file = createFileForWriting(name.u16string().c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no wait";
    EXPECT_EQ(file, noFile);
    // Reached with a real handle only when the expectation above has failed; it keeps that handle
    // from leaking.
    if (file != noFile) closeFile(file);
    EXPECT_EQ(readAll(root / "victim"), "keep me") << "a link's target is never written";
    EXPECT_FALSE(fs::exists(root / "nowhere")) << "a dangling link makes no file";
}

TEST_P(SpecialName, SaveMovesOnToTheDesktop) {
    const OccupantCase& c = GetParam();
    // Either file's name may be taken; both lead to the desktop.
    for (const char* extension : {".txt", ".json"}) {
        SCOPED_TRACE(extension);
        // Both folders are rebuilt for each extension. Otherwise the ".txt" occupant and the files
        // saved in the first round would still be there in the ".json" round and could hide a
        // failure.
        fs::remove_all(root / "program");
        fs::remove_all(root / "home" / "Desktop");
        fs::create_directory(root / "program");
        fs::create_directory(root / "home" / "Desktop");
        if (reader >= 0) close(reader);
        // Reset after closing, since only the FIFO-with-reader case assigns a new descriptor and
        // TearDown would otherwise close the old number again.
        reader = -1;
        // Has to spell kBase plus the extension exactly, or the occupant would not stand in the
        // way of the save.
        occupy(root / "program" / (std::string("Corvantis_20240305_140709") + extension), c.occupant);
        char16_t saved[260] = {0};
        const char text[] = "line\r\n";
        const char report[] = "{\"v\":1}";
        // The lengths leave out the terminator: "line\r\n" is 6 bytes and {"v":1} is 7.
        ASSERT_TRUE(saveResultFiles((root / "program").u16string().c_str(), kBase, text, 6,
                                    report, 7, saved, 260));
        // The save reports the folder it used, not the path of either file.
        EXPECT_EQ(fs::path(std::u16string(saved)), root / "home" / "Desktop");
        fs::path desktop = root / "home" / "Desktop";
        // The text file starts with the UTF-8 byte-order mark, so 6 bytes of text become 9 on
        // disk; the JSON file below gets no mark.
        EXPECT_EQ(readAll(desktop / "Corvantis_20240305_140709.txt"), "\xEF\xBB\xBFline\r\n");
        EXPECT_EQ(readAll(desktop / "Corvantis_20240305_140709.json"), "{\"v\":1}");
        EXPECT_EQ(readAll(root / "victim"), "keep me");
    }
}

INSTANTIATE_TEST_SUITE_P(Occupants, SpecialName,
                         ::testing::Values(OccupantCase{"symlink_to_a_file", symlinkToFile},
                                           OccupantCase{"dangling_symlink", danglingSymlink},
                                           OccupantCase{"fifo_without_reader", fifoWithoutReader},
                                           OccupantCase{"fifo_with_reader", fifoWithReader},
                                           OccupantCase{"folder", folderAtName}),
                         [](const ::testing::TestParamInfo<OccupantCase>& named) {
                             return std::string(named.param.name);
                         });

TEST(RegularFile, IsReplacedAsBefore) {
    std::random_device random;
    fs::path file = fs::temp_directory_path() / ("corvantis_regular_" + std::to_string(random()));
    // Longer than the new content on purpose: without truncation the file would read "newearlier
    // run's much longer text".
    writeAll(file, "an earlier run's much longer text");
    FileHandle handle = createFileForWriting(file.u16string().c_str());
    ASSERT_NE(handle, noFile);
    uint32_t written = 0;
    EXPECT_TRUE(writeFileBytes(handle, "new", 3, &written));
    EXPECT_TRUE(closeFile(handle));
    EXPECT_EQ(readAll(file), "new");
    // The mask keeps only the owner's write bit, so the other permissions may differ with the
    // umask.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    fs::remove(file);
}

}  // namespace
#endif
