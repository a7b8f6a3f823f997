// The driver's reader against the simulated reader over a real pseudo-terminal: the three slots,
// presence, card movement on request only, and the open failures the log must explain.
#include "ifd/apdu_map.h"
#include "ifd/card_reader.h"
#include "ifd/tests/bytes.h"
#include "ifd/tests/other_terminal.h"
#include "sim/simulator.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace qifd;

constexpr LinkExchangeTimeouts kWaits{500, 500};

using test::Bytes;

class ReaderOnSim : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.start(&error)) << error;
        ASSERT_EQ(sim_.control("reinsert off").substr(0, 2), "OK");
        reader_.setExchangeTimeouts(kWaits);
        ASSERT_EQ(reader_.open(sim_.slavePath()), IFD_SUCCESS) << logText();
    }

    std::string logText() const {
        std::string text;
        for (const auto &line : log_)
            text += line + "\n";
        return text;
    }

    // Polls a slot's presence (as the resource manager does) until it reads wanted.
    bool presenceBecomes(int slot, RESPONSECODE wanted) {
        for (int poll = 0; poll < 20; ++poll)
            if (reader_.presence(slot) == wanted)
                return true;
        return false;
    }

    void drawCardIn() {
        std::vector<uint8_t> out;
        ASSERT_EQ(reader_.control(kControlEntryIc, out), IFD_SUCCESS);
        ASSERT_TRUE(presenceBecomes(kSlotIcc, IFD_ICC_PRESENT)) << sim_.control("status");
    }

    // The response APDU as hex, or "error N" for a failed transmit.
    std::string send(int slot, std::string_view apdu) {
        std::vector<uint8_t> response;
        const RESPONSECODE result = reader_.transmit(slot, Bytes(apdu), response);
        if (result != IFD_SUCCESS)
            return "error " + std::to_string(result);
        return HexText(response);
    }

    std::string powerUp(int slot) {
        std::vector<uint8_t> atr;
        const RESPONSECODE result = reader_.power(slot, IFD_POWER_UP, atr);
        return result == IFD_SUCCESS ? HexText(atr) : "error " + std::to_string(result);
    }

    qsim::Simulator sim_;
    std::vector<std::string> log_;
    Reader reader_{[this](int, const std::string &line) { log_.push_back(line); }};
};

TEST_F(ReaderOnSim, ContactCardAndSam) {
    // The fresh reader's card waits at the front gate: not at the IC position, so absent.
    EXPECT_EQ(reader_.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(reader_.presence(kSlotSam), IFD_ICC_PRESENT);
    drawCardIn();
    // The presence probe left the card unpowered.
    EXPECT_TRUE(reader_.atr(kSlotIcc).empty());
    EXPECT_EQ(powerUp(kSlotIcc).substr(0, 4), "3B59");
    EXPECT_EQ(HexText(reader_.atr(kSlotIcc)).substr(0, 4), "3B59");
    EXPECT_EQ(send(kSlotIcc, "00 84 00 00 08").substr(16), "9000");
    EXPECT_EQ(send(kSlotIcc, "00 A4 04 00 08 F053494D41505001").substr(0, 2), "61");
    EXPECT_EQ(send(kSlotIcc, "00 20 00 00 03 123456"), "9000");
    EXPECT_EQ(powerUp(kSlotSam).substr(0, 4), "3BD9");
    EXPECT_EQ(send(kSlotSam, "00 20 00 00 08 3132333435363738"), "9000");
    EXPECT_EQ(send(kSlotSam, "00 20 00 00 08 0000000000000000"), "63C2");
    // Refusals of the reader: an injected refusal is 6F00 to the application; a lost chip is
    // no card to the resource manager, and the slot's presence follows.
    ASSERT_EQ(sim_.control("icc refuse once").substr(0, 2), "OK");
    EXPECT_EQ(send(kSlotIcc, "00 84 00 00 08"), "6F00");
    ASSERT_EQ(sim_.control("sam card none").substr(0, 2), "OK");
    EXPECT_EQ(send(kSlotSam, "00 84 00 00 08"), "error " + std::to_string(IFD_ICC_NOT_PRESENT));
    EXPECT_EQ(reader_.presence(kSlotSam), IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(sim_.control("sam card present").substr(0, 2), "OK");
    EXPECT_EQ(reader_.presence(kSlotSam), IFD_ICC_PRESENT);
    // A card without a chip at the IC position is no card for the IC slot.
    std::vector<uint8_t> atr;
    EXPECT_EQ(reader_.power(kSlotIcc, IFD_POWER_DOWN, atr), IFD_SUCCESS);
    ASSERT_EQ(sim_.control("icc card none").substr(0, 2), "OK");
    EXPECT_EQ(powerUp(kSlotIcc), "error " + std::to_string(IFD_ERROR_POWER_ACTION));
    EXPECT_EQ(reader_.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(sim_.control("icc card present").substr(0, 2), "OK");
    EXPECT_EQ(reader_.presence(kSlotIcc), IFD_ICC_PRESENT);
    // Taken out of the reader: gone from the IC and the contactless slots.
    ASSERT_EQ(sim_.control("card remove").substr(0, 2), "OK");
    EXPECT_EQ(reader_.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(reader_.presence(kSlotContactless), IFD_ICC_NOT_PRESENT);
}

TEST_F(ReaderOnSim, ContactlessPseudoApdus) {
    EXPECT_EQ(reader_.presence(kSlotContactless), IFD_ICC_NOT_PRESENT); // not drawn in yet
    drawCardIn();
    ASSERT_EQ(reader_.presence(kSlotContactless), IFD_ICC_PRESENT);
    EXPECT_EQ(powerUp(kSlotContactless), "3B8F8001804F0CA000000306030001000000006A");
    struct Step {
        const char *apdu;
        const char *response;
    } steps[] = {
        {"FF CA 00 00 00", "1A2B3C4D9000"},
        {"FF CA 00 00 02", "6C04"},
        {"FF 86 00 00 05 01 00 04 60 00", "6984"}, // no key loaded yet
        {"FF 82 00 00 06 7A3C95E1D04B", "9000"},
        {"FF 82 00 01 06 FFFFFFFFFFFF", "9000"},
        {"FF B0 00 04 10", "6982"}, // not authenticated
        {"FF 86 00 00 05 01 00 04 60 00", "9000"},
        {"FF B0 00 04 10", "000102030405060708090A0B0C0D0E0F9000"},
        {"FF B0 00 04 08", "6C10"},
        {"FF D6 00 05 10 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "9000"},
        {"FF B0 00 05 00", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF9000"},
        {"FF B0 00 08 10", "6982"}, // another sector
        // Key B of the transport configuration is readable: it authenticates, opens nothing.
        {"FF 86 00 00 05 01 00 04 61 01", "9000"},
        {"FF B0 00 04 10", "6982"},
        // Key A again: the driver selects the card anew after the refusal dropped it.
        {"FF 86 00 00 05 01 00 00 60 00", "9000"},
        {"FF D6 00 00 10 00000000000000000000000000000000", "6982"}, // block 0 is read-only
        {"FF 86 00 00 05 01 00 04 60 01", "6300"},                   // wrong key
        {"FF 86 00 00 05 01 00 04 60 00", "9000"},
        {"FF B0 00 40 10", "6A82"},
        {"FF 00 00 00 00", "6D00"},
        {"00 84 00 00 08", "6E00"},
    };
    for (const auto &step : steps)
        EXPECT_EQ(send(kSlotContactless, step.apdu), step.response) << step.apdu;
    // The key never shows in the log.
    EXPECT_EQ(logText().find("7A3C95E1D04B"), std::string::npos) << logText();
    ASSERT_EQ(sim_.control("rf card none").substr(0, 2), "OK");
    EXPECT_EQ(send(kSlotContactless, "FF B0 00 04 10"), "6300");
    std::vector<uint8_t> atr;
    EXPECT_EQ(reader_.power(kSlotContactless, IFD_POWER_DOWN, atr), IFD_SUCCESS);
    EXPECT_EQ(reader_.presence(kSlotContactless), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(powerUp(kSlotContactless), "error " + std::to_string(IFD_ERROR_POWER_ACTION));
}

TEST_F(ReaderOnSim, CardMovesOnlyWhenAsked) {
    // Polling every slot many times never draws the offered card in or moves it.
    for (int poll = 0; poll < 5; ++poll)
        for (int slot = 0; slot < kSlotCount; ++slot)
            (void)reader_.presence(slot);
    for (const std::string &command : sim_.receivedCommands())
        EXPECT_TRUE(command.starts_with("C1") || command.starts_with("C<") ||
                    command.starts_with("C8") || command.starts_with("CQ"))
            << command;
    drawCardIn();
    EXPECT_EQ(powerUp(kSlotIcc).substr(0, 4), "3B59");
    std::vector<uint8_t> out;
    sim_.clearReceivedCommands();
    EXPECT_EQ(reader_.control(kControlEjectRear, out), IFD_SUCCESS);
    // The card is powered down before it moves.
    EXPECT_EQ(sim_.receivedCommands(), (std::vector<std::string>{"C80", "C31"}));
    EXPECT_EQ(reader_.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(reader_.control(kControlEjectFront, out), IFD_SUCCESS);
    EXPECT_EQ(reader_.control(CM_IOCTL_GET_FEATURE_REQUEST, out), IFD_SUCCESS);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(reader_.control(SCARD_CTL_CODE(1), out), IFD_ERROR_NOT_SUPPORTED);
    for (int slot : {kSlotIcc, kSlotSam, kSlotContactless})
        EXPECT_EQ(reader_.power(slot, 12345, out), IFD_NOT_SUPPORTED);
}

TEST(ReaderOptions, EntryAndEjectFromDeviceName) {
    qsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(sim.control("reinsert off").substr(0, 2), "OK");
    std::vector<std::string> log;
    {
        Reader reader([&](int, const std::string &line) { log.push_back(line); });
        reader.setExchangeTimeouts(kWaits);
        ASSERT_EQ(reader.open(sim.slavePath() + ":entry=ic:eject=front"), IFD_SUCCESS);
        bool present = false;
        for (int poll = 0; poll < 20 && !present; ++poll)
            present = reader.presence(kSlotIcc) == IFD_ICC_PRESENT;
        EXPECT_TRUE(present) << sim.control("status");
        sim.clearReceivedCommands();
        reader.close();
        EXPECT_EQ(sim.receivedCommands(), std::vector<std::string>{"C30"});
        // Ejected by the driver, the card lies in the front mouth; a reader opened again
        // without the option leaves it there.
        ASSERT_EQ(reader.open(sim.slavePath()), IFD_SUCCESS);
        for (int poll = 0; poll < 5; ++poll)
            EXPECT_EQ(reader.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);
    }
    bool saidOptions = false;
    for (const auto &line : log)
        saidOptions = saidOptions || line.find("entry to the IC position") != std::string::npos;
    EXPECT_TRUE(saidOptions);
}

TEST(ReaderOpen, FailuresSayWhy) {
    qsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    std::vector<std::string> log;
    const auto sink = [&](int, const std::string &line) { log.push_back(line); };
    Reader holder(sink), second(sink);
    ASSERT_EQ(holder.open(sim.slavePath()), IFD_SUCCESS);
    struct Case {
        std::string name;
        RESPONSECODE result;
        const char *said;
    } cases[] = {
        {sim.slavePath(), IFD_COMMUNICATION_ERROR, "busy: another program holds the port"},
        {"/nonexistent/qm-reader", IFD_NO_SUCH_DEVICE, "no such device"},
        {sim.slavePath() + ":swallow", IFD_COMMUNICATION_ERROR,
         "': unknown DEVICENAME option 'swallow'"},
        {sim.slavePath() + ":baud=9600:baud=115200", IFD_COMMUNICATION_ERROR,
         "': repeated DEVICENAME option 'baud=115200'"},
        {sim.slavePath() + ":eject=front:eject=rear", IFD_COMMUNICATION_ERROR,
         "': repeated DEVICENAME option 'eject=rear'"},
        {"/dev/null", IFD_COMMUNICATION_ERROR, "not a serial port"},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(second.open(c.name), c.result) << c.name;
        ASSERT_FALSE(log.empty()) << c.name;
        EXPECT_NE(log.back().find(c.said), std::string::npos) << log.back();
        // Option errors share one line: the whole DEVICENAME, then what is wrong with it.
        if (c.name.find(':') != std::string::npos) {
            EXPECT_NE(log.back().find("cannot use DEVICENAME '" + c.name + "': "),
                      std::string::npos)
                << log.back();
        }
        EXPECT_EQ(second.presence(kSlotIcc), IFD_COMMUNICATION_ERROR);
    }
    // A network port's user part (a password, maybe) is refused and never written to the log.
    log.clear();
    EXPECT_EQ(second.open("rfc2217://user:secret@127.0.0.1:4001:baud=9600"),
              IFD_COMMUNICATION_ERROR);
    ASSERT_FALSE(log.empty());
    for (const auto &line : log)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_NE(log.back().find("cannot use DEVICENAME 'rfc2217://***@127.0.0.1:4001:baud=9600': "),
              std::string::npos)
        << log.back();
}

// trace=FILE: the line's bytes in a new file of its own; a file the trace may not write refuses
// the reader before its first exchange.
TEST(ReaderOpen, TraceFromDeviceName) {
    qsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    qmtest::ScratchDir scratch("qm-ifd-trace");
    const std::string target = scratch.write("target", "kept\n");
    const std::string link = scratch.file("link.trace");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::vector<std::string> log;
    Reader reader([&](int, const std::string &line) { log.push_back(line); });
    reader.setExchangeTimeouts(kWaits);
    sim.clearReceivedCommands();
    EXPECT_EQ(reader.open(sim.slavePath() + ":trace=" + link), IFD_COMMUNICATION_ERROR);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("cannot write the trace: " + link + ": a symbolic link, refused"),
              std::string::npos)
        << log.back();
    EXPECT_TRUE(sim.receivedCommands().empty());
    EXPECT_EQ(qmtest::ScratchDir::read(target), "kept\n");

    // A file another user made at the name first and keeps open gets nothing of the trace (the
    // keys of an APDU are on the line): the trace is a new file of pcscd's user, 0600.
    const std::string trace = scratch.write("reader.trace", "theirs\n");
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(trace.c_str(), 65534, 65534), 0);
    }
    const int theirs = ::open(trace.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(reader.open(sim.slavePath() + ":trace=" + trace), IFD_SUCCESS);
    reader.close();
    char held[16] = {};
    EXPECT_EQ(::pread(theirs, held, sizeof held, 0), 7);
    EXPECT_STREQ(held, "theirs\n");
    ::close(theirs);
    struct stat st {};
    ASSERT_EQ(::lstat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = qmtest::ScratchDir::read(trace);
    EXPECT_NE(text.find(" lnk  open " + sim.slavePath() + ": ok\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" H>R  STX 43 31 30 ETX 41 CR  \"C10\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" R>H  ACK CR\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" lnk  close\n"), std::string::npos) << text;
}

TEST(ReaderOpen, SilentReaderIsRefused) {
    qsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(sim.control("fault noack always").substr(0, 2), "OK");
    std::vector<std::string> log;
    Reader reader([&](int, const std::string &line) { log.push_back(line); });
    reader.setExchangeTimeouts({100, 100});
    EXPECT_EQ(reader.open(sim.slavePath()), IFD_COMMUNICATION_ERROR);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("does not answer"), std::string::npos) << log.back();
}

// Two readers in one process, each from its own thread, as the resource manager drives them.
TEST(ReaderPair, TwoReadersAtOnce) {
    qsim::Simulator simA, simB;
    ASSERT_TRUE(simA.start());
    ASSERT_TRUE(simB.start());
    Reader a(nullptr), b(nullptr);
    ASSERT_EQ(a.open(simA.slavePath()), IFD_SUCCESS);
    ASSERT_EQ(b.open(simB.slavePath()), IFD_SUCCESS);
    const auto run = [](Reader &reader, int *good) {
        std::vector<uint8_t> atr, response;
        if (reader.power(kSlotSam, IFD_POWER_UP, atr) != IFD_SUCCESS)
            return;
        for (int i = 0; i < 20; ++i)
            if (reader.transmit(kSlotSam, Bytes("0084000008"), response) == IFD_SUCCESS &&
                response.size() == 10)
                ++*good;
    };
    int goodA = 0, goodB = 0;
    std::thread threadA(run, std::ref(a), &goodA);
    run(b, &goodB);
    threadA.join();
    EXPECT_EQ(goodA, 20);
    EXPECT_EQ(goodB, 20);
}

} // namespace

namespace {

// The reader's line failing and coming back, seen through presence as the resource manager
// polls it: slot by slot as each call comes, or (param true) from the reader's own polling
// after a wait for a card event.
class ReaderLine : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        options_.linkPath = testing::TempDir() + "qm_ifd_line." + std::to_string(::getpid()) + "." +
                            std::to_string(reinterpret_cast<uintptr_t>(this));
        sim_ = std::make_unique<qsim::Simulator>(options_);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        reader_.setExchangeTimeouts(kWaits);
        reader_.setReconnectInterval(std::chrono::milliseconds(0));
        ASSERT_EQ(reader_.open(options_.linkPath + ":baud=115200"), IFD_SUCCESS) << logText();
    }
    void TearDown() override { reader_.close(); }

    bool events() const { return GetParam(); }

    // Polls as the resource manager does until the slot's presence reads wanted: every slot in
    // turn, or the one slot after each card event.
    bool becomes(int slot, RESPONSECODE wanted) {
        for (int poll = 0; poll < 40; ++poll) {
            if (events())
                (void)reader_.waitForChange(slot, 2000);
            for (int other = 0; other < kSlotCount && !events(); ++other)
                if (other != slot)
                    (void)reader_.presence(other);
            if (reader_.presence(slot) == wanted)
                return true;
        }
        return false;
    }

    bool logged(const std::string &text) const { return logText().find(text) != std::string::npos; }
    std::string logText() const {
        std::lock_guard lock(logMutex_);
        std::string text;
        for (const auto &line : log_)
            text += line + "\n";
        return text;
    }

    std::string send(int slot, std::string_view apdu) {
        std::vector<uint8_t> response;
        const RESPONSECODE result = reader_.transmit(slot, Bytes(apdu), response);
        return result == IFD_SUCCESS ? HexText(response) : "error " + std::to_string(result);
    }
    RESPONSECODE powerUp(int slot) {
        std::vector<uint8_t> atr;
        return reader_.power(slot, IFD_POWER_UP, atr);
    }

    qsim::SimOptions options_;
    std::unique_ptr<qsim::Simulator> sim_;
    mutable std::mutex logMutex_; // the polling thread logs too
    std::vector<std::string> log_;
    Reader reader_{[this](int, const std::string &line) {
        std::lock_guard lock(logMutex_);
        log_.push_back(line);
    }};
};

INSTANTIATE_TEST_SUITE_P(Polling, ReaderLine, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "OwnPolls" : "PollPerCall";
                         });

// The port goes away (the simulator ends, as an adapter pulled out): the slots have no card and
// calls fail at once; a reader on the same port name is opened again and the slots come back.
TEST_P(ReaderLine, LostPortComesBack) {
    ASSERT_TRUE(becomes(kSlotSam, IFD_ICC_PRESENT)) << logText();
    ASSERT_EQ(powerUp(kSlotSam), IFD_SUCCESS);
    sim_.reset();
    EXPECT_EQ(send(kSlotSam, "0084000008"), "error " + std::to_string(IFD_COMMUNICATION_ERROR));
    for (int slot : {kSlotIcc, kSlotSam, kSlotContactless})
        EXPECT_TRUE(becomes(slot, IFD_ICC_NOT_PRESENT)) << slot << "\n" << logText();
    EXPECT_TRUE(logged("the port went away")) << logText();
    EXPECT_EQ(powerUp(kSlotSam), IFD_COMMUNICATION_ERROR);

    sim_ = std::make_unique<qsim::Simulator>(options_);
    ASSERT_TRUE(sim_->start());
    EXPECT_TRUE(becomes(kSlotSam, IFD_ICC_PRESENT)) << logText();
    EXPECT_TRUE(logged("Reconnected to " + options_.linkPath + " after ")) << logText();
    ASSERT_EQ(powerUp(kSlotSam), IFD_SUCCESS);
    EXPECT_EQ(send(kSlotSam, "0084000008").substr(16), "9000");
}

// A reader that stops answering (stopped, hung): the exchange under way fails by its timeout,
// the slots report an error, and a call that would queue behind an exchange waiting out its
// timeout fails at once instead. Once the reader answers again, so does every slot.
TEST_P(ReaderLine, SilentReaderFailsFastAndComesBack) {
    ASSERT_TRUE(becomes(kSlotSam, IFD_ICC_PRESENT)) << logText();
    ASSERT_EQ(powerUp(kSlotSam), IFD_SUCCESS);
    ASSERT_EQ(sim_->control("fault noack always").substr(0, 2), "OK");
    EXPECT_EQ(send(kSlotSam, "0084000008"), "error " + std::to_string(IFD_COMMUNICATION_ERROR));
    EXPECT_TRUE(becomes(kSlotSam, IFD_COMMUNICATION_ERROR)) << logText();
    EXPECT_TRUE(logged("the reader does not answer")) << logText();
    if (!events()) {
        // One slot's poll asks the silent reader; an APDU to another slot meanwhile does not
        // wait for it, and sends nothing after it either.
        sim_->clearReceivedCommands();
        std::thread poll([&] { (void)reader_.presence(kSlotIcc); });
        for (int i = 0; i < 500 && sim_->receivedCommands().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(send(kSlotSam, "0084000008"), "error " + std::to_string(IFD_COMMUNICATION_ERROR));
        poll.join();
        EXPECT_EQ(sim_->receivedCommands(), std::vector<std::string>{"C10"});
    }
    ASSERT_EQ(sim_->control("fault clear").substr(0, 2), "OK");
    EXPECT_TRUE(becomes(kSlotSam, IFD_ICC_PRESENT)) << logText();
    EXPECT_TRUE(logged("the reader answers again")) << logText();
    ASSERT_EQ(powerUp(kSlotSam), IFD_SUCCESS);
    EXPECT_EQ(send(kSlotSam, "0084000008").substr(16), "9000");
}

// The reader's pseudo-terminal goes away and another program's terminal gets its number, while
// DEVICENAME names that number or a link left behind that still leads to it: the driver sends it
// nothing and leaves its settings alone, and says why once. Once the reader's program links the
// name anew, the reader is opened again.
TEST(ReaderLost, AnotherProgramsTerminalUnderTheOldNumberIsLeftAlone) {
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "a link left behind" : "the terminal's own name");
        qmtest::ScratchDir scratch("qm-ifd-pty");
        std::vector<std::string> log;
        std::mutex logMutex;
        Reader reader([&](int, const std::string &line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        });
        const auto logged = [&](const std::string &text) {
            std::lock_guard lock(logMutex);
            int lines = 0;
            for (const std::string &line : log)
                lines += line.find(text) != std::string::npos ? 1 : 0;
            return lines;
        };
        reader.setExchangeTimeouts(kWaits);
        reader.setReconnectInterval(std::chrono::milliseconds(0));

        test::OtherTerminal other;
        std::string name, freed;
        for (int attempt = 0; attempt < 3 && name.empty(); ++attempt) {
            auto sim = std::make_unique<qsim::Simulator>();
            ASSERT_TRUE(sim->start());
            freed = sim->slavePath();
            std::string tried = freed;
            if (throughLink) {
                tried = scratch.file("reader" + std::to_string(attempt));
                ASSERT_EQ(::symlink(freed.c_str(), tried.c_str()), 0);
            }
            ASSERT_EQ(reader.open(tried), IFD_SUCCESS);
            sim.reset(); // the simulator killed: its terminal and its number go
            for (int poll = 0; poll < 20 && logged("the port went away") == attempt; ++poll)
                (void)reader.presence(kSlotIcc);
            ASSERT_EQ(logged("the port went away"), attempt + 1);
            if (other.take(freed))
                name = tried;
            else
                reader.close();
        }
        if (name.empty())
            GTEST_SKIP() << "other processes took every freed terminal number first";

        for (int poll = 0; poll < 8; ++poll)
            EXPECT_EQ(reader.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);
        EXPECT_EQ(other.written(), "");
        EXPECT_TRUE(other.settingsKept());
        EXPECT_EQ(logged("Not reconnected: " + name +
                         " leads to a terminal that is not the "
                         "reader's"),
                  1);

        if (throughLink) {
            // The operator removes the stale link and the reader's program publishes its own.
            ASSERT_EQ(::unlink(name.c_str()), 0);
            qsim::SimOptions options;
            options.linkPath = name;
            qsim::Simulator sim(options);
            ASSERT_TRUE(sim.start());
            RESPONSECODE state = IFD_ICC_NOT_PRESENT;
            for (int poll = 0; poll < 20 && logged("Reconnected to ") == 0; ++poll)
                state = reader.presence(kSlotIcc);
            EXPECT_EQ(logged("Reconnected to " + name + " after "), 1) << state;
            EXPECT_EQ(other.written(), "");
            reader.close();
        }
    }
}

// The wait of a slot's polling thread ends when the slot's card comes or goes, when it is told
// to stop (also just before it begins), when the reader closes, and after its timeout.
TEST(ReaderEvents, WaitEndsOnChangeStopCloseOrTimeout) {
    qsim::Simulator sim;
    ASSERT_TRUE(sim.start());
    Reader reader(nullptr);
    reader.setExchangeTimeouts(kWaits);
    ASSERT_EQ(reader.open(sim.slavePath() + ":baud=115200"), IFD_SUCCESS);
    ASSERT_EQ(reader.presence(kSlotIcc), IFD_ICC_NOT_PRESENT); // the card is at the front gate
    EXPECT_EQ(reader.waitForChange(kSlotIcc, 1), IFD_SUCCESS); // nothing changes: the timeout
    EXPECT_EQ(reader.presence(kSlotIcc), IFD_ICC_NOT_PRESENT);

    const auto waitInThread = [&](int slot, RESPONSECODE *result) {
        return std::thread(
            [&reader, slot, result] { *result = reader.waitForChange(slot, 60'000); });
    };
    RESPONSECODE result = -1;
    std::thread waiter = waitInThread(kSlotIcc, &result);
    ASSERT_EQ(sim.control("card at ic").substr(0, 2), "OK");
    waiter.join();
    EXPECT_EQ(result, IFD_SUCCESS);
    EXPECT_EQ(reader.presence(kSlotIcc), IFD_ICC_PRESENT);
    EXPECT_EQ(reader.presence(kSlotContactless), IFD_ICC_PRESENT);

    waiter = waitInThread(kSlotSam, &result);
    reader.stopWaiting(kSlotSam);
    waiter.join();
    EXPECT_EQ(result, IFD_SUCCESS);
    reader.stopWaiting(kSlotContactless);
    EXPECT_EQ(reader.waitForChange(kSlotContactless, 60'000), IFD_SUCCESS);

    waiter = waitInThread(kSlotIcc, &result);
    reader.close();
    waiter.join();
    EXPECT_EQ(result, IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(reader.waitForChange(kSlotIcc, 60'000), IFD_COMMUNICATION_ERROR);
}

} // namespace
