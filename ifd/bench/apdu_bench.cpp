// The time of one APDU round trip through the link alone, to set beside the same APDU through
// pcscd and the driver: draws the card in to the IC position, powers it on and times count
// exchanges of GET CHALLENGE ("C90" + 0084000008). Prints the mean; no test.
//
//   apdu_bench PORT [COUNT]
#include "link/connection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Exchange(qlink::Connection &link, const std::string &command, std::string *reply) {
    const int sent = link.SendCommand(static_cast<uint32_t>(command.size()), command.data());
    if (sent != LINK_OK)
        return sent;
    char buffer[1100];
    const int received = link.ReceiveResponse(buffer);
    if (received > 0)
        reply->assign(buffer, static_cast<size_t>(received));
    return received;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: apdu_bench PORT [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    qlink::Connection link(qlink::MakePlatformPort());
    if (link.CommOpen(argv[1], 9600) != LINK_OK) {
        std::fprintf(stderr, "apdu_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    std::string reply;
    bool inPlace = Exchange(link, "C22", &reply) > 0;
    for (int poll = 0; inPlace && poll < 100; ++poll) {
        if (Exchange(link, "C10", &reply) < 5)
            inPlace = false;
        else if (reply[4] == '2')
            break;
    }
    if (!inPlace || Exchange(link, "C81", &reply) <= 0 || reply[0] != 'P') {
        std::fprintf(stderr, "apdu_bench: no card to power on\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (Exchange(link, "C900084000008", &reply) != 25) {
            std::fprintf(stderr, "apdu_bench: exchange %d failed\n", i);
            return 1;
        }
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    std::printf("round trip through the link alone: GET CHALLENGE %.3f ms (mean of %d)\n",
                elapsed.count() / count, count);
    return 0;
}
