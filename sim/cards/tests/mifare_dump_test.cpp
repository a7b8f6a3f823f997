// The .mfd/.bin and .eml dump formats, in memory and on disk.
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

#include "mifare_dump.h"
#include "temp_dir.h"

namespace qsim::cards {
namespace {

std::span<const uint8_t> Bytes(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// The default card with every byte of blocks 16..62 outside the trailers made distinct.
MifareClassic::Image Sample() {
    auto image = MifareClassic::DefaultImage();
    for (int block = 16; block < 63; ++block)
        if (block % 4 != 3)
            for (int i = 0; i < 16; ++i)
                image[static_cast<size_t>(block * 16 + i)] = static_cast<uint8_t>(block * 7 + i);
    return image;
}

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
    EXPECT_EQ(eml.substr(0, 33), "1A2B3C4D400804005349"
                                 "4D2D314B0001\n");
    EXPECT_EQ(eml.substr(4 * 33, 33), "000102030405060708090A0B0C0D0E0F\n");
    EXPECT_EQ(eml.substr(7 * 33, 33), "7A3C95E1D04BFF078069FFFFFFFFFFFF\n");
    EXPECT_EQ(FormatDump(image, DumpFormat::Raw).size(), 1024u);
}

TEST(MifareDump, EmlSpellingsThatAreAccepted) {
    const std::string plain = EmlLines(64);
    std::string crlf, lower = plain;
    for (char c : plain)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    badBccRaw[4] ^= 0x01;
    std::string eml = EmlLines(64);
    std::string badBccEml = eml;
    badBccEml[9] = '1'; // BCC 40 -> 41
    std::string badHex = eml;
    badHex[33 * 10 + 5] = 'G';
    std::string blankInside = eml;
    blankInside.insert(33 * 20, "\n");
    std::string spaced = eml;
    spaced[33 * 3 + 2] = ' ';
    struct Case {
        const char *what;
        DumpFormat format;
        std::string text;
        const char *reason;
    };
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
    EXPECT_FALSE(ParseDump(Bytes(raw.substr(1)), DumpFormat::Raw, nullptr).has_value());
}

TEST(MifareDump, FormatFollowsTheFileName) {
    EXPECT_EQ(DumpFormatForPath("card.eml"), DumpFormat::Eml);
    EXPECT_EQ(DumpFormatForPath("/x/CARD.EML"), DumpFormat::Eml);
    EXPECT_EQ(DumpFormatForPath("card.mfd"), DumpFormat::Raw);
    EXPECT_EQ(DumpFormatForPath("card.bin"), DumpFormat::Raw);
    EXPECT_EQ(DumpFormatForPath("eml"), DumpFormat::Raw);
    EXPECT_EQ(DumpFormatForPath(""), DumpFormat::Raw);
}

TEST(MifareDump, FilesRoundTrip) {
    TempDir dir;
    const auto image = Sample();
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
    EXPECT_EQ(TempDir::read(dir.file("c.eml")), FormatDump(image, DumpFormat::Eml));
}

TEST(MifareDump, FilesThatCannotBeADump) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(LoadDumpFile(dir.file("missing.mfd"), &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(LoadDumpFile(dir.file(""), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    ASSERT_EQ(::mkfifo(dir.file("fifo.mfd").c_str(), 0600), 0);
    EXPECT_FALSE(LoadDumpFile(dir.file("fifo.mfd"), &error)) << "must not wait for a writer";
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    const std::string big = dir.write("big.mfd", std::string(1 << 20, '\0'));
    EXPECT_FALSE(LoadDumpFile(big, &error));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;

    EXPECT_FALSE(SaveDumpFile(dir.file("no/such/dir.mfd"), Sample(), &error));
    EXPECT_FALSE(error.empty());
}

TEST(MifareDump, ArbitraryBytesNeverBreakTheParser) {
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
            for (int n = 0; n < 1 + round % 4; ++n)
                text[random() % text.size()] = "0F\n\r \x00G"[random() % 7];
        }
        for (DumpFormat format : {DumpFormat::Raw, DumpFormat::Eml}) {
            std::string error;
            const auto image = ParseDump(Bytes(text), format, &error);
            if (image)
                EXPECT_FALSE(MifareClassic::ImageError(*image).has_value());
            else
                EXPECT_FALSE(error.empty());
        }
    }
}

} // namespace
} // namespace qsim::cards
