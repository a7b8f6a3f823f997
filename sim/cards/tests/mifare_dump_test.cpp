// The .mfd/.bin and .eml dump formats, in memory and on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sim/cards/mifare_dump.h"
#include "testing/scratch_dir.h"

namespace qsim::cards {
namespace {

using qmtest::ScratchDir;

// The span only points into the string, so the string has to outlive every use of it. A temporary
// such as raw.substr(1) is fine inside one call expression, because it lives until that expression
// ends.
std::span<const uint8_t> Bytes(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// The default card with every byte of blocks 16..62 outside the trailers made distinct.
MifareClassic::Image Sample() {
    auto image = MifareClassic::DefaultImage();
    // Blocks below 16 and the sector trailers (block % 4 == 3) keep the default content, keys and
    // access bytes. Values wrap at eight bits: byte 15 of block 62 is 62 * 7 + 15 = 449, stored as
    // 0xC1.
    for (int block = 16; block < 63; ++block)
        if (block % 4 != 3)
            for (int i = 0; i < 16; ++i)
                image[static_cast<size_t>(block * 16 + i)] = static_cast<uint8_t>(block * 7 + i);
    return image;
}

// An .eml line is 32 hex digits and a newline, 33 characters, so line i starts at i * 33. Past 64
// the index wraps and the card's lines repeat: EmlLines(65) ends with block 0 again and
// EmlLines(256) is four copies.
std::string EmlLines(int count) {
    const std::string text = FormatDump(MifareClassic::DefaultImage(), DumpFormat::Eml);
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += text.substr(static_cast<size_t>(i % 64) * 33, 33);
    return lines;
}

TEST(MifareDump, FormatsRoundTrip) {
    const auto image = Sample();
    for (DumpFormat format : {DumpFormat::Raw, DumpFormat::Eml}) {
        const std::string text = FormatDump(image, format);
        std::string error;
        const auto back = ParseDump(Bytes(text), format, &error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(*back, image);
    }
    const std::string eml = FormatDump(image, DumpFormat::Eml);
    EXPECT_EQ(eml.size(), 64u * 33);
    // Block 0 opens with the four UID bytes and the BCC, which is their XOR: 1A ^ 2B ^ 3C ^ 4D =
    // 40.
    EXPECT_EQ(eml.substr(0, 33), "1A2B3C4D400804005349"
                                 "4D2D314B0001\n");
    EXPECT_EQ(eml.substr(4 * 33, 33), "000102030405060708090A0B0C0D0E0F\n");
    // Block 7 is the trailer of sector 1: six bytes of key A, the access bytes FF0780 with 69
    // after them, then six bytes of key B.
    EXPECT_EQ(eml.substr(7 * 33, 33), "7A3C95E1D04BFF078069FFFFFFFFFFFF\n");
    EXPECT_EQ(FormatDump(image, DumpFormat::Raw).size(), 1024u);
}

TEST(MifareDump, EmlSpellingsThatAreAccepted) {
    const std::string plain = EmlLines(64);
    std::string crlf, lower = plain;
    for (char c : plain)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A missing final newline and blank lines after the last block count as valid. An empty line
    // between blocks does not, as the malformed cases show.
    const std::string cases[] = {
        plain, crlf, lower, plain.substr(0, plain.size() - 1), plain + "\n\n", crlf + "\r\n"};
    for (const std::string &text : cases) {
        std::string error;
        const auto image = ParseDump(Bytes(text), DumpFormat::Eml, &error);
        ASSERT_TRUE(image.has_value()) << error;
        EXPECT_EQ(*image, MifareClassic::DefaultImage());
    }
}

TEST(MifareDump, MalformedDumpsAreRefusedWithAReason) {
    std::string raw = FormatDump(MifareClassic::DefaultImage(), DumpFormat::Raw);
    std::string badBccRaw = raw;
    // Byte 4 is the BCC. It goes from 0x40 to 0x41 while the size stays right, so only a check of
    // the content can refuse this dump.
    badBccRaw[4] ^= 0x01;
    std::string eml = EmlLines(64);
    std::string badBccEml = eml;
    badBccEml[9] = '1'; // BCC 40 -> 41
    std::string badHex = eml;
    // Offsets are line * 33 + column counted from zero, but messages count lines from one: 33 * 10
    // + 5 lies in the line reported as 11.
    badHex[33 * 10 + 5] = 'G';
    std::string blankInside = eml;
    blankInside.insert(33 * 20, "\n");
    std::string spaced = eml;
    spaced[33 * 3 + 2] = ' ';
    struct Case {
        const char *what;
        DumpFormat format;
        std::string text;
        // Looked up as a substring of the error, so a case pins the telling part of the message
        // and not its full wording.
        const char *reason;
    };
    // The 65-line text has 2145 bytes and must be refused for its line count, while 256 lines make
    // 8448 bytes and must be refused for size. A size limit in the parser has to stay between the
    // two.
    const Case cases[] = {
        {"empty raw", DumpFormat::Raw, "", "wrong size: 0 bytes"},
        {"raw one short", DumpFormat::Raw, raw.substr(1), "wrong size: 1023 bytes"},
        {"raw one long", DumpFormat::Raw, raw + "x", "wrong size: 1025 bytes"},
        {"raw 4K", DumpFormat::Raw, std::string(4096, '\0'), "wrong size: 4096 bytes"},
        {"raw BCC", DumpFormat::Raw, badBccRaw, "BCC"},
        {"empty eml", DumpFormat::Eml, "", "0 lines"},
        {"63 lines", DumpFormat::Eml, EmlLines(63), "63 lines"},
        {"65 lines", DumpFormat::Eml, EmlLines(65), "more than 64 lines"},
        {"256 lines (a 4K card)", DumpFormat::Eml, EmlLines(256), "too large"},
        {"short line", DumpFormat::Eml, eml.substr(0, 31) + eml.substr(32), "line 1:"},
        {"long line", DumpFormat::Eml, "0" + eml, "line 1:"},
        {"bad hex", DumpFormat::Eml, badHex, "line 11:"},
        {"space in a line", DumpFormat::Eml, spaced, "line 4:"},
        {"blank line inside", DumpFormat::Eml, blankInside, "line 21: empty line"},
        {"NUL in a line", DumpFormat::Eml, std::string(1, '\0') + eml.substr(1), "line 1:"},
        {"eml BCC", DumpFormat::Eml, badBccEml, "BCC"},
        {"raw image read as eml", DumpFormat::Eml, raw, "line 1:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(ParseDump(Bytes(c.text), c.format, &error).has_value());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // The error pointer is optional: a refusal with nullptr must still return an empty result.
    EXPECT_FALSE(ParseDump(Bytes(raw.substr(1)), DumpFormat::Raw, nullptr).has_value());
}

TEST(MifareDump, FormatFollowsTheFileName) {
    EXPECT_EQ(DumpFormatForPath("card.eml"), DumpFormat::Eml);
    EXPECT_EQ(DumpFormatForPath("/x/CARD.EML"), DumpFormat::Eml);
    EXPECT_EQ(DumpFormatForPath("card.mfd"), DumpFormat::Raw);
    EXPECT_EQ(DumpFormatForPath("card.bin"), DumpFormat::Raw);
    // The dot is part of the suffix, so a file named just "eml" is raw, like any name here that
    // does not end in .eml.
    EXPECT_EQ(DumpFormatForPath("eml"), DumpFormat::Raw);
    EXPECT_EQ(DumpFormatForPath(""), DumpFormat::Raw);
}

TEST(MifareDump, FilesRoundTrip) {
    ScratchDir dir;
    const auto image = Sample();
    // Neither call is told a format. Saving and loading both take it from the path, so the two
    // have to agree for each suffix.
    for (const char *name : {"a.mfd", "b.bin", "c.eml"}) {
        SCOPED_TRACE(name);
        std::string error;
        ASSERT_TRUE(SaveDumpFile(dir.file(name), image, &error)) << error;
        const auto back = LoadDumpFile(dir.file(name), &error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(*back, image);
        EXPECT_FALSE(std::filesystem::exists(dir.file(name) + ".tmp"));
    }
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.mfd")), 1024u);
    EXPECT_EQ(ScratchDir::read(dir.file("c.eml")), FormatDump(image, DumpFormat::Eml));
}

TEST(MifareDump, FilesThatCannotBeADump) {
    ScratchDir dir;
    std::string error;
    EXPECT_FALSE(LoadDumpFile(dir.file("missing.mfd"), &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // An empty name gives the path of the scratch directory itself, which exists but is no regular
    // file.
    EXPECT_FALSE(LoadDumpFile(dir.file(""), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // Opening a FIFO for reading normally blocks until a writer opens it. None ever does here, so
    // a loader that waits would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo.mfd").c_str(), 0600), 0);
    EXPECT_FALSE(LoadDumpFile(dir.file("fifo.mfd"), &error)) << "must not wait for a writer";
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    const std::string big = dir.write("big.mfd", std::string(1 << 20, '\0'));
    EXPECT_FALSE(LoadDumpFile(big, &error));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;

    EXPECT_FALSE(SaveDumpFile(dir.file("no/such/dir.mfd"), Sample(), &error));
    EXPECT_FALSE(error.empty());
}

// A save replaces only a missing path or a regular file, never through a link planted beside it
// or at it, and leaves nothing of its own behind.
TEST(MifareDump, SaveReplacesOnlyRegularFiles) {
    ScratchDir dir;
    const std::string victim = dir.write("victim", "keep me");
    const std::string target = dir.file("card.mfd");
    // The link sits at the target's name plus ".tmp". A save that opened that name and followed it
    // would overwrite the victim's text.
    ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    std::string error;
    ASSERT_TRUE(SaveDumpFile(target, Sample(), &error)) << error;
    EXPECT_TRUE(ScratchDir::read(victim) == "keep me")
        << "a planted link beside the target is followed";
    EXPECT_EQ(std::filesystem::file_size(target), 1024u);

    struct Case {
        const char *name;
        // Returns 0 on success and sets errno otherwise, like the system calls it wraps.
        int (*make)(const std::string &path, const std::string &victim);
        mode_t type;
    };
    const Case cases[] = {
        {"link",
         [](const std::string &p, const std::string &v) { return ::symlink(v.c_str(), p.c_str()); },
         S_IFLNK},
        {"fifo",
         [](const std::string &p, const std::string &) { return ::mkfifo(p.c_str(), 0600); },
         S_IFIFO},
        {"dir", [](const std::string &p, const std::string &) { return ::mkdir(p.c_str(), 0700); },
         S_IFDIR},
        {"device",
         [](const std::string &p, const std::string &) {
             return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); // the null device
         },
         S_IFCHR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Only the device case may fail to be set up, for want of privilege. A failure in another
        // case ends the test.
        if (c.make(path, victim) != 0) {
            ASSERT_EQ(c.type, static_cast<mode_t>(S_IFCHR)) << std::strerror(errno);
            std::cout << "[  SKIPPED ] a device node needs root to be made\n";
            continue;
        }
        error.clear();
        EXPECT_FALSE(SaveDumpFile(path, Sample(), &error));
        EXPECT_FALSE(error.empty());
        struct stat st {};
        // lstat looks at the link itself; stat would report the regular file behind it and the
        // "link" case could not match S_IFLNK.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << "left as it was";
    }
    EXPECT_TRUE(ScratchDir::read(victim) == "keep me");
    size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.file("")))
        ++entries;
    // The three are the victim, the saved card and the ".tmp" link. With four cases that makes 7
    // entries for root, and 6 otherwise, as the device node is then absent.
    EXPECT_EQ(entries, 3u + std::size(cases) - (::geteuid() == 0 ? 0 : 1))
        << "no temporary file is left behind";
}

// The saved file gets the mode the umask allows, whatever mode the file had while written.
TEST(MifareDump, SavedFileFollowsTheUmask) {
    ScratchDir dir;
    for (mode_t mask : {022, 077, 0}) {
        // The umask belongs to the whole process, so it is put back before any ASSERT can leave
        // the test. That is why the save is checked with EXPECT. The expected modes are 0644, 0600
        // and 0666.
        const mode_t old = ::umask(mask);
        std::string error;
        const std::string path = dir.file("card" + std::to_string(mask) + ".mfd");
        EXPECT_TRUE(SaveDumpFile(path, Sample(), &error)) << error;
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

TEST(MifareDump, ArbitraryBytesNeverBreakTheParser) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(20240611);
    const std::string eml = EmlLines(64);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        if (round % 2 == 0) {
            text.resize(random() % 2400);
            for (char &c : text)
                c = static_cast<char>(random());
        } else {
            text = eml; // a valid dump with a few characters changed
            // This branch sees odd rounds only, so round % 4 is 1 or 3 and two or four positions
            // are overwritten. The seven replacement characters include a NUL, which is why the
            // index runs to 7.
            for (int n = 0; n < 1 + round % 4; ++n)
                text[random() % text.size()] = "0F\n\r \x00G"[random() % 7];
        }
        for (DumpFormat format : {DumpFormat::Raw, DumpFormat::Eml}) {
            std::string error;
            const auto image = ParseDump(Bytes(text), format, &error);
            // Either outcome is allowed, but an accepted image must pass ImageError and a refusal
            // must give a reason.
            if (image)
                EXPECT_FALSE(MifareClassic::ImageError(*image).has_value());
            else
                EXPECT_FALSE(error.empty());
        }
    }
}

} // namespace
} // namespace qsim::cards
