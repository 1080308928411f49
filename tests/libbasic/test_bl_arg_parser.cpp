/*
 * Runs the command-line parser over tables of arguments and compares the complete list of records
 * and the error text. Most cases go through ExpectParses, which builds an argument vector as main
 * would receive it; the others use the constructor for one option with its possible value, or pass
 * incomplete input directly. A parse gives either records or an error, so the cases with an error
 * expect an empty list.
 */
#include "libbasic/bl_arg_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using bl::BlArgParser;

namespace {

// One record is an option's code with its value, or code 0 with a plain argument. An option
// without a value has an empty string.
typedef std::vector<std::pair<int, std::string>> Records;

// 256 does not fit in one byte, so no single character can match it and the option has only its
// long form.
const int kVerbose = 256;

// The entry with code 0 ends the table, since the parser is given no count.
const BlArgParser::Option kOptions[] = {
    {'b', "daemon", BlArgParser::no},
    {'d', "directory", BlArgParser::yes},
    {'f', "file", BlArgParser::yes},
    {kVerbose, "verbose", BlArgParser::maybe},
    {0, nullptr, BlArgParser::no},
};

Records RecordsOf(const BlArgParser& p) {
    Records r;
    for (int i = 0; i < p.arguments(); ++i) r.push_back(std::make_pair(p.code(i), p.argument(i)));
    return r;
}

struct ParseCase {
    std::vector<const char*> args;  // after the program name
    // When false, plain arguments move behind the options: "x -b y" gives b, x, y. When true, the
    // order of the command line is kept: x, b, y.
    bool in_order;
    std::string error;
    Records records;
};

void ExpectParses(const BlArgParser::Option* options, const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        std::vector<const char*> argv(1, "prog");
        std::string shown = "prog";
        for (const char* a : c.args) {
            argv.push_back(a);
            shown += std::string(" [") + a + "]";
        }
        // main's vector ends in a null pointer that argc leaves out, hence the minus one in the
        // next call.
        argv.push_back(nullptr);
        const BlArgParser p(static_cast<int>(argv.size()) - 1, argv.data(), options, c.in_order);
        // The command line is part of the message because all cases share this one line.
        EXPECT_EQ(p.error(), c.error) << shown << (c.in_order ? " (in order)" : "");
        EXPECT_EQ(RecordsOf(p), c.records) << shown << (c.in_order ? " (in order)" : "");
    }
}

}  // namespace

TEST(BlArgParser, CommonCommandLines) {
    const std::string none;
    // A long name may be shortened while it stays unique: "--dir" can only be "directory", but
    // "--d" also fits "daemon". An option that needs a value takes the next word even if it looks
    // like an option, so "-f -b" gives f the value "-b".
    ExpectParses(kOptions, {
        {{}, false, none, {}},
        {{"-bd", "/etc/", "x"}, false, none, {{'b', ""}, {'d', "/etc/"}, {0, "x"}}},
        {{"x", "-b", "y"}, false, none, {{'b', ""}, {0, "x"}, {0, "y"}}},
        {{"x", "-b", "y"}, true, none, {{0, "x"}, {'b', ""}, {0, "y"}}},
        {{"--dir=/opt"}, false, none, {{'d', "/opt"}}},
        {{"--d"}, false, "option '--d' is ambiguous", {}},
        {{"--daemon=1"}, false, "option '--daemon' doesn't allow an argument", {}},
        {{"--file"}, false, "option '--file' requires an argument", {}},
        {{"-f"}, false, "option requires an argument -- f", {}},
        {{"-q"}, false, "invalid option -- q", {}},
        {{"--quiet"}, false, "unrecognized option '--quiet'", {}},
        {{"-f", "-b"}, false, none, {{'f', "-b"}}},
        {{"--verbose"}, false, none, {{kVerbose, ""}}},
        {{"--verbose="}, false, none, {{kVerbose, ""}}},
        {{"--", "-b"}, false, none, {{0, "-b"}}},
        {{"-"}, false, none, {{0, "-"}}},
    });
}

TEST(BlArgParser, FurtherForms) {
    const std::string none;
    // An empty value counts as missing where one is required. An option that may have a value
    // takes it only after '=', so in "--verbose y" the y is a plain argument. Messages give the
    // full name, "--daemon", even if "--da" was typed.
    ExpectParses(kOptions, {
        // Clusters and attached arguments.
        {{"-bfname"}, false, none, {{'b', ""}, {'f', "name"}}},
        {{"-fb"}, false, none, {{'f', "b"}}},
        {{"-bb"}, false, none, {{'b', ""}, {'b', ""}}},
        {{"-bq"}, false, "invalid option -- q", {}},
        // Separate and '=' arguments, empty ones, and a value holding '='.
        {{"--file", "a=b"}, false, none, {{'f', "a=b"}}},
        {{"--file=a=b"}, false, none, {{'f', "a=b"}}},
        {{"--file="}, false, "option '--file' requires an argument", {}},
        {{"--file", ""}, false, "option '--file' requires an argument", {}},
        {{"-f", ""}, false, "option requires an argument -- f", {}},
        {{"--verbose=x", "y"}, false, none, {{kVerbose, "x"}, {0, "y"}}},
        {{"--verbose", "y"}, false, none, {{kVerbose, ""}, {0, "y"}}},
        {{"--ver"}, false, none, {{kVerbose, ""}}},
        {{"--da=1"}, false, "option '--daemon' doesn't allow an argument", {}},
        // The first error ends the parse and removes every record.
        {{"x", "-b", "--nope", "-d", "/a"}, true, "unrecognized option '--nope'", {}},
        // Everything after "--" is an argument, also a second "--".
        {{"-b", "--", "--", "-d"}, false, none, {{'b', ""}, {0, "--"}, {0, "-d"}}},
        {{"x", "--", "-b"}, true, none, {{0, "x"}, {0, "-b"}}},
        {{"x", "--", "y", "-b"}, false, none, {{0, "x"}, {0, "y"}, {0, "-b"}}},
        {{""}, false, none, {{0, ""}}},
    });
}

// A shortened name is ambiguous only if it fits entries with different codes. "--config f" fits
// two entries, but both have code 'f', so it is accepted, while plain "--config" also fits 'd'.
// The byte 0xE9 is negative where char is signed, so it matches its table entry only if it is read
// as unsigned.
TEST(BlArgParser, LongNamesWithBlanksAndRepeatedOptions) {
    // Long names with blanks, and one option reachable under two names.
    const BlArgParser::Option options[] = {
        {'h', "help", BlArgParser::no},
        {'b', "run as daemon", BlArgParser::no},
        {'d', "config directory", BlArgParser::yes},
        {'f', "config file name", BlArgParser::yes},
        {'f', "config files", BlArgParser::yes},
        {'n', "name", BlArgParser::no},
        {'N', "names", BlArgParser::no},
        {0xE9, nullptr, BlArgParser::no},  // a short option beyond ASCII, no long form
        {0, nullptr, BlArgParser::no},
    };
    const std::string none;
    ExpectParses(options, {
        {{"--run"}, false, none, {{'b', ""}}},
        {{"--config d", "/etc/"}, false, none, {{'d', "/etc/"}}},
        {{"--config f=x.conf"}, false, none, {{'f', "x.conf"}}},
        {{"--config"}, false, "option '--config' is ambiguous", {}},
        {{"--name"}, false, none, {{'n', ""}}},  // exact beats a longer name
        {{"--nam"}, false, "option '--nam' is ambiguous", {}},
        {{"--daemon"}, false, "unrecognized option '--daemon'", {}},
        {{"-\xe9h"}, false, none, {{0xE9, ""}, {'h', ""}}},
    });
}

TEST(BlArgParser, MissingInputGivesNothingAndIndexesOutOfRangeAreSafe) {
    // Leaves out one input at a time: a count that covers the program name alone, a null vector
    // and a null table. Each gives an empty list and no error.
    const char* argv[] = {"prog", "-b", nullptr};
    const BlArgParser no_args(1, argv, kOptions, false);
    const BlArgParser no_argv(2, nullptr, kOptions, false);
    const BlArgParser no_table(2, argv, nullptr, false);
    for (const BlArgParser* p : {&no_args, &no_argv, &no_table}) {
        EXPECT_EQ(p->arguments(), 0);
        EXPECT_EQ(p->error(), "");
        EXPECT_EQ(p->code(0), 0);
        EXPECT_EQ(p->argument(0), "");
    }

    // An argument count past the vector's end stops at its null entry.
    const BlArgParser overlong(5, argv, kOptions, false);
    EXPECT_EQ(RecordsOf(overlong), (Records{{'b', ""}}));

    const char* bad[] = {"prog", "-q", nullptr};
    const BlArgParser failed(2, bad, kOptions, false);
    EXPECT_EQ(failed.arguments(), 0);
    EXPECT_EQ(failed.code(-1), 0);
    EXPECT_EQ(failed.code(1), 0);
    // For an index out of range argument() returns the error text, which is empty after a good
    // parse, while code() returns 0.
    EXPECT_EQ(failed.argument(-1), "invalid option -- q");
    EXPECT_EQ(failed.argument(0), "invalid option -- q");
}

TEST(BlArgParser, SingleOptionForm) {
    // This form looks at one option and the word that may follow it. The word is used only if the
    // option requires a value and has none attached, so "-d/x" ignores it, as do "-b" and
    // "--verbose". A plain word gives a record of its own and the second word is left out.
    const struct {
        const char* opt;
        const char* arg;
        std::string error;
        Records records;
    } cases[] = {
        {"-d", "/x", "", {{'d', "/x"}}},
        {"-d/x", "unused", "", {{'d', "/x"}}},
        {"--directory", "/x", "", {{'d', "/x"}}},
        {"--verbose", "y", "", {{kVerbose, ""}}},
        {"-b", "y", "", {{'b', ""}}},
        {"--file", nullptr, "option '--file' requires an argument", {}},
        {"-f", nullptr, "option requires an argument -- f", {}},
        {"-bq", nullptr, "invalid option -- q", {}},
        {"--", "x", "", {}},
        {"", "x", "", {}},
        {nullptr, "x", "", {}},
        {"x", "y", "", {{0, "x"}}},
        {"-", "y", "", {{0, "-"}}},
    };
    for (const auto& c : cases) {
        const BlArgParser p(c.opt, c.arg, kOptions);
        // A null pointer must not be added to a string, so the null case gets a name for the
        // messages.
        const std::string shown = c.opt != nullptr ? c.opt : "(null)";
        EXPECT_EQ(p.error(), c.error) << shown;
        EXPECT_EQ(RecordsOf(p), c.records) << shown;
    }
    const BlArgParser no_table("-b", nullptr, nullptr);
    // Without a table even a well-formed option gives no record.
    EXPECT_EQ(no_table.arguments(), 0);
}
