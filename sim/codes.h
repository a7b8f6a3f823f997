// Error codes of the simulated reader's refusals ("N", two command characters, two digits).
#pragma once

namespace qsim {

enum ReaderError : int {
    kErrUnknownCommand = 1, // no station owns the command text
    kErrBadParameter = 2,   // the command's parameters are malformed
    kErrNoCard = 10,        // the command needs a card in the reader and there is none
    kErrBadReply = 98,      // a station's reply could not be framed (it held an ETX)
    kErrRefused = 99,       // refused on demand (fault "refuse")
};

} // namespace qsim
