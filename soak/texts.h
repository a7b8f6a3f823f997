// Texts the console must show, written here from the reply bytes without the console's helpers.
#pragma once

#include "soak/outcome.h"

#include <QString>
#include <string>

QString HostOut(const std::string &command);
QString HostIn(const Outcome &o);
// The status poll's reply says the card is at a station.
bool InPlace(const Outcome &o);
// The reply's data from position 5 in pairs of characters, each followed by a space.
QString Pairs(const std::string &reply);
// The 32 characters of a block read's data in pairs, as the data field shows them.
QString BlockText(const std::string &reply);
