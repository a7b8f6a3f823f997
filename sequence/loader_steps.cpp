// Compiling a sequence's steps, each by concern: its command, how its reply is judged, its
// captures, its repeat, its lines, its follow-up; its branches are in loader_branches.cpp. The
// parts are read in a fixed order: problems that share a place are listed in it.
#include "sequence/loader_internal.h"

#include "link/link.h"

#include <algorithm>

namespace sequence {

using autotest::Step;

namespace {

// A status word pattern: four hex digits, 'x' for any.
bool ValidStatusWord(std::string_view sw) {
    if (sw.size() != 4)
        return false;
    // TOML strings may hold UTF-8 bytes, which are negative where char is signed; std::isxdigit is
    // undefined for those, hence the cast.
    for (const char c : sw)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != 'x' && c != 'X')
            return false;
    return true;
}

} // namespace

// Fills the entries at number in steps and data, which load() has sized, and needs stepNames_
// complete. command() comes before the other parts because it tells whether the step has an
// 'apdu', which judging() needs, and sets s.command, which the check below relies on.
void Loader::step(const toml::table &t, size_t number) {
    knownKeys(t, {"name",         "send",         "apdu",       "to",          "expect",
                  "expect-start", "sw",           "data",       "capture",     "repeat",
                  "wait-ms",      "begins-cycle", "host-lines", "result-line", "start-line",
                  "show",         "follow-up",    "on-success", "on-negative", "on-failure"},
              "step '" + stepNames_[number] + "'");
    Step &s = seq_->steps[number];
    Sequence::StepData &d = seq_->data[number];
    s.number = int(number);
    s.name = keep(stepNames_[number]);
    s.command = autotest::Command::None;
    // The parts below each add their bits to work with |=, so it has to start at zero.
    s.work = 0;

    const bool apdu = command(t, s, d);
    judging(t, apdu, d);
    captures(t, d);
    repeat(t, s, d);
    d.waitMs = int(integer(t, "wait-ms", 0, kMaxWaitMs).value_or(0));
    if (boolean(t, "begins-cycle").value_or(false))
        s.work |= autotest::kNewCycle;
    lines(t, s);
    show(t, s);
    followUp(t, s);
    if (s.command == autotest::Command::None) {
        // A step without a command has no reply, so keys that deal with one are refused. 'to',
        // 'sw' and 'data' are not in the list because apduPrefix(), statusWords() and judging()
        // already refuse them without an 'apdu'. 'on-success' stays allowed: it says where such a
        // step goes next.
        for (const char *key : {"expect", "expect-start", "capture", "repeat", "host-lines",
                                "result-line", "show", "follow-up", "on-negative", "on-failure"})
            if (t.get(key))
                problem(*t.get(key),
                        Quoted(key) + " needs a command ('send' or 'apdu') in its step");
    }
    // Called even when the key is absent, since branch() then fills in the defaults. It may keep a
    // pointer to the branch's next until resolve(), so s must be the entry in seq_->steps and not
    // a copy.
    branch(t, "on-success", number, true, &s.positive);
    branch(t, "on-negative", number, false, &s.negative);
    branch(t, "on-failure", number, false, &s.failed);
}

// The result says whether 'apdu' is present, even if 'send' is there too; in that case 'send' is
// the one compiled, after the problem is noted. With neither key s.command stays None, which
// step() tests afterwards.
bool Loader::command(const toml::table &t, Step &s, Sequence::StepData &d) {
    const std::optional<std::string> send = text(t, "send");
    const std::optional<std::string> apdu = text(t, "apdu");
    if (send && apdu)
        problem(*t.get("apdu"), "a step has 'send' or 'apdu', not both");
    // Read even without an 'apdu', so that a stray 'to' is reported.
    d.prefix = apduPrefix(t, apdu.has_value());
    if (send || apdu) {
        d.apdu = !send;
        compileCommand(*t.get(send ? "send" : "apdu"), send ? *send : *apdu, s, d);
    }
    return apdu.has_value();
}

// The reader command an APDU goes behind: "C90" for the IC card (the default), "C91" for the SAM.
std::string Loader::apduPrefix(const toml::table &t, bool apdu) {
    const std::optional<std::string> to = text(t, "to", 16);
    if (!to)
        return "C90";
    if (!apdu)
        problem(*t.get("to"), "'to' goes with 'apdu'");
    else if (*to != "icc" && *to != "sam")
        problem(*t.get("to"), "'to' is \"icc\" (the IC card) or \"sam\"");
    return *to == "sam" ? "C91" : "C90";
}

void Loader::compileCommand(const toml::node &where, const std::string &source, Step &s,
                            Sequence::StepData &d) {
    compile(where, source, &d.command, &d.secret);
    // Decided by the parts and not by looking for '$': "A$$1" is constant and stands for "A$1". An
    // empty template counts as constant too, because all_of is true for no parts. compile() joins
    // neighbouring literals, so a constant command has at most one part and front() is the whole
    // of it.
    const bool constant = std::all_of(d.command.begin(), d.command.end(),
                                      [](const Sequence::Part &p) { return p.variable == -1; });
    std::string literal = constant && !d.command.empty() ? d.command.front().literal : "";
    if (constant && d.apdu) {
        std::string wrapped;
        if (!ApduCommand(d.prefix, literal, false, wrapped))
            problem(where, "'apdu' is hex digits, two a byte (spaces, commas or colons "
                           "between them)");
        // From here literal is the command with its reader prefix, so the length checks below
        // measure what is sent and not the hex text of the file.
        literal = wrapped;
    }
    // With variables in it the command's text is not known yet and literal is empty, so neither
    // this check nor the length check below says anything about it.
    if (constant && literal.empty())
        problem(where, "the command is empty");
    if (literal.size() > LINK_MAX_COMMAND)
        problem(where, "the command is longer than a frame takes (" +
                           std::to_string(LINK_MAX_COMMAND) + " bytes)");
    // A constant command that fits the engine's command buffer is sent as the built-in
    // tests send theirs; anything else is built per exchange.
    if (constant && !literal.empty() && literal.size() < 256 &&
        literal.find('\0') == std::string::npos) {
        // s.text is a C string: a NUL byte would cut the command short, so a command with one
        // takes the other way, as does one of 256 bytes or more. The longest fixed command has 255
        // bytes.
        s.command = autotest::Command::Fixed;
        s.text = keep(literal);
    } else {
        s.command = autotest::Command::Program;
        // This is the text as the file has it, with its ${name} references unfilled and no APDU
        // prefix. The parts to build the command from are in d.command, d.prefix and d.apdu.
        s.text = keep(source);
        d.program = true;
    }
}

void Loader::judging(const toml::table &t, bool apdu, Sequence::StepData &d) {
    d.expect = regex(t, "expect");
    d.expectStart = text(t, "expect-start").value_or("");
    if (const toml::node *node = t.get("sw"))
        statusWords(*node, apdu, d);
    // The list is never empty after this, also for a 'send' step or when all the entries of 'sw'
    // were refused.
    if (d.statusWords.empty())
        d.statusWords.push_back("9000");
    d.data = regex(t, "data");
    if (d.data && !apdu)
        problem(*t.get("data"), "'data' goes with 'apdu'");
    // A 'send' step is judged by 'expect' and 'expect-start', an APDU step by its status word and
    // data; the two ways do not mix.
    if (apdu && (d.expect || !d.expectStart.empty()))
        problem(*t.get(d.expect ? "expect" : "expect-start"),
                "an APDU step expects 'sw' and 'data'");
}

// 'sw': one status word pattern or a list of them.
void Loader::statusWords(const toml::node &node, bool apdu, Sequence::StepData &d) {
    if (!apdu)
        problem(node, "'sw' goes with 'apdu'");
    // Each faulty entry is reported at its own place and the others are still added. An array
    // inside the list is not a string and is refused like any other wrong type.
    auto add = [&](const toml::node &n) {
        const auto *s = n.as_string();
        if (!s || !ValidStatusWord(s->get()))
            problem(n, "a status word is four hex digits, 'x' for any (\"9000\", \"61xx\")");
        else
            d.statusWords.push_back(s->get());
    };
    if (const auto *a = node.as_array()) {
        for (const toml::node &n : *a)
            add(n);
        if (a->empty())
            problem(node, "'sw' lists at least one status word");
    } else {
        add(node);
    }
}

void Loader::captures(const toml::table &t, Sequence::StepData &d) {
    const toml::node *node = t.get("capture");
    if (!node)
        return;
    const toml::table *captures = node->as_table();
    if (!captures) {
        problem(*node, "'capture' must be a table of NAME = { ... }");
        return;
    }
    // A toml++ table is sorted by key, so the captures are added in the order of their names and
    // not in that of the file.
    for (auto &&[key, value] : *captures)
        capture(key, value, d);
}

// NAME = { regex = "..." } or NAME = { slice = [FROM, LENGTH] }: the variable a reply sets.
void Loader::capture(const toml::key &key, const toml::node &value, Sequence::StepData &d) {
    const std::string name(key.str());
    const toml::table *c = value.as_table();
    if (!ValidName(name) || name == "cycle" || !c) {
        problem(key.source(), "a capture is NAME = { regex = \"...\" } or "
                              "NAME = { slice = [FROM, LENGTH] }");
        return;
    }
    knownKeys(*c, {"regex", "slice"}, "capture '" + name + "'");
    // captureNames() has already entered the name, so the index is negative only if the limit on
    // variables stopped it.
    Sequence::StepData::Capture capture{seq_->variableIndex(name), nullptr};
    capture.regex = regex(*c, "regex");
    if (const toml::node *slice = c->get("slice")) {
        const toml::array *a = slice->as_array();
        // The elements are fetched only when there are exactly two. For slice = [4, 8] from is 4
        // and length 8. The two numbers are bounded one by one, not their sum, and a reply can be
        // shorter than FROM + LENGTH.
        const auto *from = a && a->size() == 2 ? a->get(0)->as_integer() : nullptr;
        const auto *length = a && a->size() == 2 ? a->get(1)->as_integer() : nullptr;
        if (!from || !length || from->get() < 0 || from->get() >= int64_t(autotest::kReplyBytes) ||
            length->get() < 1 || length->get() > int64_t(kMaxValueBytes)) {
            problem(*slice, "'slice' is [FROM, LENGTH]: FROM 0 to 511, LENGTH 1 to " +
                                std::to_string(kMaxValueBytes));
            return;
        }
        capture.from = int(from->get());
        capture.length = int(length->get());
        if (capture.regex)
            problem(*slice, "a capture has 'regex' or 'slice', not both");
    } else if (!capture.regex && !c->get("regex")) {
        // Reached only when neither key is there. A 'regex' that was refused has its problem
        // already and is not reported a second time.
        problem(value, "a capture needs 'regex' or 'slice'");
        return;
    }
    // A capture is kept only if its variable exists and it has a way to find the value; one whose
    // 'regex' was refused has none.
    if (capture.variable >= 0 && (capture.regex || c->get("slice")))
        d.captures.push_back(std::move(capture));
}

// repeat = { until = "...", limit = N }: the step polls until a reply matches, N replies at most.
void Loader::repeat(const toml::table &t, Step &s, Sequence::StepData &d) {
    const toml::node *node = t.get("repeat");
    if (!node)
        return;
    const toml::table *r = node->as_table();
    if (!r) {
        problem(*node, "'repeat' must be a table { until = \"...\", limit = N }");
        return;
    }
    knownKeys(*r, {"until", "limit"}, "'repeat'");
    // Null for a missing 'until' as well as for a refused one, so the check below looks for the
    // key itself and adds a message only when it is absent. 'limit' is treated in the same way.
    d.until = regex(*r, "until");
    if (!r->get("until"))
        problem(*node, "a repeat needs 'until', the regular expression of the reply "
                       "that ends it");
    if (const auto limit = integer(*r, "limit", 1, kMaxRepeat))
        d.limit = int(*limit);
    else if (!r->get("limit"))
        problem(*node,
                "a repeat needs a 'limit' (1 to " + std::to_string(kMaxRepeat) + " replies)");
    s.work |= autotest::kPoll;
}

void Loader::lines(const toml::table &t, Step &s) {
    if (boolean(t, "host-lines").value_or(false))
        s.work |= autotest::kHostLines;
    // In a step 'start-line' is true or false, while the key of that name in the top table is a
    // text.
    if (boolean(t, "start-line").value_or(false))
        s.work |= autotest::kStartLine;
    // The result line's label is a line of its own: its variables filled when it is written.
    if (t.get("result-line")) {
        // line() returns null for a refused value, so kResultLine is never set without a label.
        if (const char *label = line(t, "result-line")) {
            s.work |= autotest::kResultLine;
            s.label = label;
        }
    }
}

// 'show': what of the reply the step's line shows.
void Loader::show(const toml::table &t, Step &s) {
    const std::optional<std::string> show = text(t, "show", 32);
    if (!show)
        return;
    // One text selects one bit, so a step shows at most one of these three.
    if (*show == "tracks")
        s.work |= autotest::kTracks;
    else if (*show == "reply-data")
        s.work |= autotest::kAnswerToReset;
    else if (*show == "block-data")
        s.work |= autotest::kReadData;
    else
        problem(*t.get("show"), "'show' is \"tracks\", \"reply-data\" or \"block-data\"");
}

// follow-up = { name = "...", send = "..." }: a fixed second command after the step's own.
void Loader::followUp(const toml::table &t, Step &s) {
    const toml::node *node = t.get("follow-up");
    if (!node)
        return;
    const toml::table *f = node->as_table();
    if (!f) {
        problem(*node, "'follow-up' must be a table { name = \"...\", send = \"...\" }");
        return;
    }
    knownKeys(*f, {"name", "send", "reply-bytes", "show"}, "'follow-up'");
    const std::string name = text(*f, "name", kMaxNameBytes).value_or("");
    // The command is not passed through compile(), so "${name}" in it is sent as it stands and '$'
    // needs no doubling. The limit of 255 bytes is the same as for a step's own fixed command.
    const std::string command = text(*f, "send", 255).value_or("");
    // A missing or refused 'name' or 'send' has become the empty string and is caught here. A NUL
    // is refused because the command is kept as a C string.
    if (!ValidName(name) || command.empty() || command.find('\0') != std::string::npos)
        problem(*node, "a follow-up needs a 'name' and a fixed 'send' command");
    s.second.name = keep(name);
    s.second.text = keep(command);
    // Without 'reply-bytes' the size is kReplyBytes, which is also the largest value allowed.
    s.second.replyBytes = size_t(
        integer(*f, "reply-bytes", 1, autotest::kReplyBytes).value_or(autotest::kReplyBytes));
    if (const auto show = text(*f, "show", 32)) {
        if (*show == "feed-speed")
            s.work |= autotest::kFeedSpeed;
        else
            problem(*f->get("show"), "a follow-up's 'show' is \"feed-speed\"");
    }
}

} // namespace sequence
