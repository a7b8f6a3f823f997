// A port's address read once where it enters a program: a local name taken as it is, a network
// name split into its parts or refused with the network port's own reason.
#include "link/port.h"
#include "link/port_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qlink::PortAddress;
using namespace std::string_literals;

TEST(PortAddress, TakesALocalNameSplitsANetworkOneOrRefusesItWithTheNetworkPortsReason) {
    const struct {
        std::string name;
        bool network;
        bool telnet;
        const char *host;
        const char *port;
    } taken[] = {
        {"/dev/ttyUSB0", false, false, "", ""},
        {"COM3", false, false, "", ""},
        {"rfc2217:/host:4001", false, false, "", ""}, // one slash: a local path
        {"rfc2217://reader-1.lab:4001", true, true, "reader-1.lab", "4001"},
        {"RFC2217://Reader:4001", true, true, "Reader", "4001"},
        {"socket://[::1]:04002", true, false, "::1", "4002"},
        {"Socket://10.0.0.7:65535", true, false, "10.0.0.7", "65535"},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(c.name);
        std::string why;
        const std::optional<PortAddress> address = PortAddress::Parse(c.name, &why);
        ASSERT_TRUE(address) << why;
        EXPECT_EQ(address->name(), c.name);
        EXPECT_EQ(address->isNetwork(), c.network);
        EXPECT_EQ(address->kind(),
                  c.network ? PortAddress::Kind::Network : PortAddress::Kind::Local);
        ASSERT_EQ(address->network() != nullptr, c.network);
        if (c.network) {
            EXPECT_EQ(address->network()->telnet, c.telnet);
            EXPECT_EQ(address->network()->host, c.host);
            EXPECT_EQ(address->network()->port, c.port);
        }
    }

    const struct {
        std::string name;
        const char *why;
    } refused[] = {
        {"rfc2217://host", "no port number: "},
        {"socket://host:", "the port number must be 1 to 65535"},
        {"rfc2217://host:65536", "the port number must be 1 to 65535"},
        {"rfc2217://user:secret@host:4001", "a user name or password (before '@') is not taken"},
        {"rfc2217://host:4001/path", "nothing may follow the port number"},
        {"socket://::1:4002", "an IPv6 address goes in brackets"},
        {"socket://:4002", "no valid host name: "},
        {"rfc2217://host:4001\0/dev/ttyS0"s, "a port name holds no NUL character"},
        {"/dev/ttyS0\0x"s, "a port name holds no NUL character"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(PortAddress::Parse(c.name, &why));
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        EXPECT_EQ(why.find("secret"), std::string::npos) << why;
        // The network port's open gives the same reason for the same name.
        qlink::NetworkPortName parts;
        std::string openWhy;
        if (c.name.find('\0') == std::string::npos) {
            EXPECT_FALSE(qlink::ParseNetworkPortName(c.name.c_str(), &parts, &openWhy));
            EXPECT_EQ(openWhy, why);
        }
    }
}

// Where a program takes a name it shows (the user part masked), a masked user part is left to
// the open, which refuses it with its reason; every other fault of a network name is refused at
// once.
TEST(PortAddress, AShownNameIsCheckedBeforeAnythingOpens) {
    const struct {
        const char *shown;
        bool usable;
    } cases[] = {
        {"/dev/ttyS0", true},
        {"rfc2217://host:4001", true},
        {"rfc2217://***@host:4001", true},
        {"rfc2217://host", false},
        {"socket://host:99999", false},
        {"socket://host:4001?timeout=3", false},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(qlink::CheckShownPortName(c.shown, &why), c.usable) << c.shown;
        EXPECT_EQ(why.empty(), c.usable) << c.shown << ": " << why;
    }
}

} // namespace
