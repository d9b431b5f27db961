/*
 * Turns the launcher's arguments into an Options value, or into an exit status with the text to
 * show. One table drives both the parser and the usage listing, so the two can't disagree on which
 * options exist. Arguments are read left to right, a repeated option overwrites its earlier value,
 * and the first one that can't be used ends parsing with an error. What follows the options is
 * kept in order in rest.
 */
#include "launcher/app/options.h"

#include <optional>

#include "launcher/base/error.h"
#include "launcher/base/settings.h"
#include "launcher/manifest/channel.h"

namespace quillhaven {

namespace {

// Each option names the field it sets: a text, or else an on/off.
struct OptionDef {
    std::string_view name;
    // One of the two pointers must be set in each entry: parseOptions tests onOff and otherwise
    // writes through text without a check.
    std::string Options::*text;
    bool Options::*onOff;
    std::string_view usage;
};

// Sorted by name: the usage listing follows this order.
constexpr OptionDef kOptions[] = {
    {"channel", &Options::channel, nullptr,
     "the update channel to follow from now on, remembered for later starts (\"default\" goes back); its "
     "manifest is the default one's with \"-<channel>\" before \".json\""},
    {"console", nullptr, &Options::console, "progress in the terminal, no window"},
    {"dir", &Options::dir, nullptr, "where the game is kept (default: the player's data folder)"},
    {"manifest", &Options::manifest, nullptr, "where the manifest is"},
    {"no-install", nullptr, &Options::noInstall,
     "run from where it is, without copying itself into the data folder"},
    {"repair", nullptr, &Options::repair,
     "check the installed game against its index, fetch what differs, then start it"},
    {"updated", nullptr, &Options::updated,
     "(given by a launcher that just replaced itself: no second self-update)"},
    {"version", nullptr, &Options::version, "print the launcher's version and exit"},
};

const OptionDef* findOption(std::string_view name) {
    for (const OptionDef& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// Takes the spellings Go's strconv.ParseBool takes; anything else, "yes" or an empty text
// included, gives nullopt.
std::optional<bool> parseBool(std::string_view s) {
    for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == on) return true;
    for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == off) return false;
    return std::nullopt;
}

}  // namespace

std::string usage(std::string_view program) {
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const OptionDef& o : kOptions) {
        out += "  -" + std::string(o.name);
        if (o.text) out += " string";
        out += "\n    \t" + std::string(o.usage);
        // The same constant parseOptions starts from, so the listing shows the value really used.
        if (o.name == "manifest") out += " (default " + quote(kDefaultManifestUrl) + ")";
        out += "\n";
    }
    return out;
}

std::variant<Options, ExitWith> parseOptions(std::string_view program, const std::vector<std::string>& args) {
    Options opts;
    opts.manifest = kDefaultManifestUrl;
    auto error = [&](const std::string& line) { return ExitWith{2, line + "\n" + usage(program)}; };

    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" is an ordinary argument: it ends the options and stays in rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) {  // "--" ends the options and is dropped
                ++i;
                break;
            }
            dashes = 2;
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
        // Moved on before the value is looked for, so that args[i] is then the argument after the
        // option.
        ++i;

        std::optional<std::string_view> value;
        // Only the first "=" splits: "-manifest=a=b" gives the value "a=b".
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionDef* option = findOption(name);
        if (!option) {
            // Looked at only after the table has no match, so an entry named "h" or "help" would
            // take precedence.
            if (name == "h" || name == "help") return ExitWith{0, usage(program)};
            return error("flag provided but not defined: -" + std::string(name));
        }
        if (option->onOff) {
            // The next argument is never taken as the value: "-console false" turns console on,
            // and "false" becomes the first entry of rest.
            std::optional<bool> on = value ? parseBool(*value) : true;
            if (!on)
                return error("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                             ": parse error");
            opts.*(option->onOff) = *on;
            continue;
        }
        // A text option takes the next argument whatever it looks like.
        if (!value) {
            if (i == args.size()) return error("flag needs an argument: -" + std::string(name));
            value = args[i++];
        }
        if (option->text == &Options::channel && !isChannelName(*value))
            return error("invalid value " + quote(*value) + " for -channel: " + std::string(kChannelNameRule));
        opts.*(option->text) = std::string(*value);
    }
    // Here i is at the first argument not consumed, past a "--" if there was one: "-console -- -x"
    // leaves just "-x".
    opts.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return opts;
}

}  // namespace quillhaven
