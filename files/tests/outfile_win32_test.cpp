// What the log and the reports refuse to write to on Windows: a symbolic link planted at the
// name (whatever it points at stays as it was), a device (NUL), a named pipe, a folder, a name in
// a folder that does not exist, a name that is no UTF-8; and what a finished report is not
// renamed over.
#include "files/outfile.h"
#include "files/text_win32.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using files::OutFile;
using qmtest::ScratchDir;

std::wstring W(const std::string &utf8) {
    std::wstring wide;
    EXPECT_TRUE(files::win32::Wide(utf8, &wide));
    return wide;
}

void ExpectRefused(const std::string &path, const char *reason) {
    for (const auto mode : {OutFile::Mode::Append, OutFile::Mode::Truncate}) {
        SCOPED_TRACE(path + " mode " + std::to_string(int(mode)));
        OutFile file;
        std::string error;
        EXPECT_FALSE(file.open(path, mode, &error));
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        if (reason != nullptr) {
            EXPECT_EQ(error, path + ": " + reason);
        }
    }
}

TEST(OutFileWin32, RefusesDevicesPipesAndWhatIsNoFile) {
    ScratchDir dir;
    const std::string pipe = "\\\\.\\pipe\\qm-outfile-" + std::to_string(files::ProcessId());
    const HANDLE server =
        ::CreateNamedPipeW(W(pipe).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ExpectRefused("NUL", "not a regular file");
    ExpectRefused(pipe, nullptr); // the first open takes the pipe's one client end
    ExpectRefused(dir.path(), nullptr);
    ExpectRefused(dir.file("no\\such\\file"), nullptr);
    ExpectRefused(dir.path() + "\\bad\xff", "not a valid file name");
    ::CloseHandle(server);
}

TEST(OutFileWin32, ARenameReplacesARegularFileAlone) {
    ScratchDir dir;
    const struct {
        std::string path;
        bool taken;
    } cases[] = {
        {dir.write("regular", "old"), true},
        {dir.file("absent"), true},
        {"NUL", false},
        {dir.path(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(files::RegularOrAbsent(c.path, &error), c.taken) << error;
        const std::string temp = dir.write("report.tmp", "new");
        EXPECT_EQ(files::RenameReplacing(temp, c.path, &error), c.taken) << error;
        if (c.taken) {
            EXPECT_EQ(ScratchDir::read(c.path), "new");
        } else {
            EXPECT_EQ(error, c.path + ": not a regular file");
            EXPECT_EQ(ScratchDir::read(temp), "new");
        }
    }
}

TEST(OutFileWin32, RefusesASymbolicLinkAndLeavesItsTarget) {
    ScratchDir dir;
    const std::string target = dir.write("target", "precious\n");
    const std::string link = dir.file("link");
    // Unprivileged where the system allows it (developer mode), else with the privilege. Wine
    // answers success and makes nothing, so what is at the name is checked.
    if (!::CreateSymbolicLinkW(W(link).c_str(), W(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        ::CreateSymbolicLinkW(W(link).c_str(), W(target).c_str(), 0);
    const DWORD attributes = ::GetFileAttributesW(W(link).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "CreateSymbolicLinkW made no symbolic link here (Wine makes none)";
    ExpectRefused(link, "a symbolic link or other reparse point, refused");
    EXPECT_EQ(ScratchDir::read(target), "precious\n");
}

} // namespace
