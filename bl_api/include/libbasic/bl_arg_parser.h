// Command-line parser in the POSIX and GNU style: short options and clusters
// of them, long options abbreviated to any unambiguous prefix, option
// arguments attached or separate, and "--" to end the options. The whole parse
// happens in the constructor and yields either the records or one error text.
#ifndef LIBBASIC_BL_ARG_PARSER_H
#define LIBBASIC_BL_ARG_PARSER_H

#include <string>
#include <vector>

namespace bl {

class BlArgParser {
public:
    enum Has_arg { no = 0, yes = 1, maybe = 2 };

    // One entry of the caller's table; an entry with code 0 ends the table.
    // A short option's code is its character; a code above 255 is reachable
    // only through its long name. name: without the leading "--", or null.
    struct Option {
        int code;
        const char* name;
        Has_arg has_arg;
    };

    // code 0: a non-option argument, held in argument.
    struct Record {
        int code;
        std::string argument;

        explicit Record(int c = 0) : code(c) {}
        Record(Record&& other) noexcept : code(other.code), argument(std::move(other.argument)) {}
        Record(const Record& other) = default;
        Record& operator=(const Record& other) = default;
        Record& operator=(Record&& other) = default;
        ~Record() {}
    };

    // Parses argv[1] .. argv[argc - 1] (a null entry ends the vector early).
    // in_order false moves the non-option arguments behind the options.
    BlArgParser(int argc, const char* const* argv, const Option* options, bool in_order);
    // Parses one option text with arg as the command-line text after it.
    BlArgParser(const char* opt, const char* arg, const Option* options);
    ~BlArgParser();

    const std::string& error() const { return error_; }
    int arguments() const { return static_cast<int>(data.size()); }
    // 0 for an index out of range.
    int code(int i) const;
    // The error text (empty after a successful parse) for an index out of range.
    const std::string& argument(int i) const;

private:
    // Each takes the option text, the next command-line text (or null), the
    // table and the index of the current argument, which it advances.
    bool parse_long_option(const char* opt, const char* arg, const Option* options, int& argind);
    bool parse_short_option(const char* opt, const char* arg, const Option* options, int& argind);

    std::string error_;
    std::vector<Record> data;
};

}  // namespace bl

#endif  // LIBBASIC_BL_ARG_PARSER_H
