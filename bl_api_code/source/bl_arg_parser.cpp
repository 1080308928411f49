/*
 * Splits a command line into records, each an option code with its argument text; code 0 marks a
 * plain argument. The constructors do all the work: they look at the next word and hand it to the
 * long or short option parser, which appends to data and moves argind past the words it used. A
 * parser that fails leaves its message in error_, and the constructor then drops the records. The
 * accessors only read the finished list.
 */
#include "libbasic/bl_arg_parser.h"

#include <cstring>

namespace bl {

BlArgParser::BlArgParser(int argc, const char* const* argv, const Option* options, bool in_order) {
    if (argc < 2 || argv == nullptr || options == nullptr) return;
    // Word 0 is the program name and is skipped. A null entry ends the list early, even when argc
    // claims more words.
    int count = 1;
    while (count < argc && argv[count] != nullptr) ++count;

    std::vector<std::string> non_options;
    int argind = 1;
    while (argind < count) {
        const char* current = argv[argind];
        const char* next = argind + 1 < count ? argv[argind + 1] : nullptr;
        // A lone "-" fails this test and counts as a plain argument.
        if (current[0] == '-' && current[1] != '\0') {
            if (current[1] == '-') {
                if (current[2] == '\0') {  // "--": the options end here
                    ++argind;
                    break;
                }
                if (!parse_long_option(current, next, options, argind)) break;
            } else if (!parse_short_option(current, next, options, argind)) {
                break;
            }
        } else {
            if (in_order) {
                data.push_back(Record(0));
                data.back().argument = current;
            } else {
                non_options.push_back(current);
            }
            ++argind;
        }
    }

    if (!error_.empty()) {
        data.clear();
        return;
    }
    // Without in_order the plain words come after the options: "a -x b", with x taking no
    // argument, gives x, a, b.
    for (size_t i = 0; i < non_options.size(); ++i) {
        data.push_back(Record(0));
        data.back().argument = non_options[i];
    }
    // Only words behind "--" are left here, and they stay plain even when they begin with '-'.
    for (; argind < count; ++argind) {
        data.push_back(Record(0));
        data.back().argument = argv[argind];
    }
}

BlArgParser::BlArgParser(const char* opt, const char* arg, const Option* options) {
    if (opt == nullptr || opt[0] == '\0' || options == nullptr) return;
    if (opt[0] == '-' && opt[1] != '\0') {
        int argind = 1;
        if (opt[1] == '-') {
            if (opt[2] == '\0') return;
            parse_long_option(opt, arg, options, argind);
        } else {
            parse_short_option(opt, arg, options, argind);
        }
        if (!error_.empty()) data.clear();
        return;
    }
    data.push_back(Record(0));
    data.back().argument = opt;
}

BlArgParser::~BlArgParser() {}

int BlArgParser::code(int i) const {
    if (i < 0 || i >= arguments()) return 0;
    return data[static_cast<size_t>(i)].code;
}

// An index out of range yields error_, which is empty after a successful parse.
const std::string& BlArgParser::argument(int i) const {
    if (i < 0 || i >= arguments()) return error_;
    return data[static_cast<size_t>(i)].argument;
}

bool BlArgParser::parse_long_option(const char* opt, const char* arg, const Option* options, int& argind) {
    const char* typed = opt + 2;
    // For "--out=x" len is 3, so typed[len] is '='; without a value it is the terminating null.
    const size_t len = std::strcspn(typed, "=");
    int index = -1;
    bool exact = false;
    bool ambiguous = false;

    for (int i = 0; options[i].code != 0; ++i) {
        const char* name = options[i].name;
        if (name == nullptr || std::strncmp(name, typed, len) != 0) continue;
        // An exact name wins over any abbreviation, so "--out" is found even when "output" stands
        // earlier in the table.
        if (std::strlen(name) == len) {
            index = i;
            exact = true;
            break;
        }
        if (index < 0) {
            index = i;
        } else if (options[index].code != options[i].code || options[index].has_arg != options[i].has_arg) {
            // Prefixes of one option listed twice in the same way are no conflict.
            ambiguous = true;
        }
    }

    if (ambiguous && !exact) {
        error_ = std::string("option '") + opt + "' is ambiguous";
        return false;
    }
    if (index < 0) {
        error_ = std::string("unrecognized option '") + opt + "'";
        return false;
    }

    const Option& option = options[index];
    ++argind;
    data.push_back(Record(option.code));

    if (typed[len] == '=') {
        const char* value = typed + len + 1;
        if (option.has_arg == no) {
            error_ = std::string("option '--") + option.name + "' doesn't allow an argument";
            return false;
        }
        if (option.has_arg == yes && value[0] == '\0') {
            error_ = std::string("option '--") + option.name + "' requires an argument";
            return false;
        }
        data.back().argument = value;
        return true;
    }

    // Only a required argument is taken from the next word; an optional one has to be attached
    // with '='. An empty next word counts as missing.
    if (option.has_arg == yes) {
        if (arg == nullptr || arg[0] == '\0') {
            error_ = std::string("option '--") + option.name + "' requires an argument";
            return false;
        }
        ++argind;
        data.back().argument = arg;
    }
    return true;
}

// Walks a cluster of letters: "-abfile", where a takes no argument and b does, gives a, then b
// with "file".
bool BlArgParser::parse_short_option(const char* opt, const char* arg, const Option* options, int& argind) {
    int cind = 1;  // index of the character in opt; 0 once opt is used up
    while (cind > 0) {
        const unsigned char c = static_cast<unsigned char>(opt[cind]);
        int index = -1;
        for (int i = 0; options[i].code != 0; ++i) {
            if (options[i].code == c) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            error_ = "invalid option -- ";
            error_ += static_cast<char>(c);
            return false;
        }

        data.push_back(Record(c));
        // The word is used up at its last letter; cind 0 then tells the test below that no text is
        // left for an attached argument.
        if (opt[++cind] == '\0') {
            ++argind;
            cind = 0;
        }

        const Has_arg has_arg = options[index].has_arg;
        if (has_arg != no && cind > 0) {
            // The rest of this text is the argument.
            data.back().argument = opt + cind;
            ++argind;
            cind = 0;
        } else if (has_arg == yes) {
            if (arg == nullptr || arg[0] == '\0') {
                error_ = "option requires an argument -- ";
                error_ += static_cast<char>(c);
                return false;
            }
            data.back().argument = arg;
            ++argind;
        }
    }
    return true;
}

}  // namespace bl
