/*
 * Turns the tool's argument vector into a CommandLine: a checked Run, a Help or Version request,
 * or a Refused line that carries its message and a usage line. One table of CommandSpec entries
 * drives the parse, each command's help and the full usage text, so all three come from the same
 * Argument entries and their Value kinds. Parser first sorts every word into options, the command
 * and positionals, holding the first option fault until the command is known. Parse then settles
 * version and help, and CheckCommand checks which options apply, counts the arguments, checks each
 * value and stores what it means into Arguments. ParseSize, ParseCommandLine, Changes and
 * UsageText are the functions outside the anonymous namespace.
 */
#include <vdscmd/arguments.h>

#include <platform/text.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

namespace vdscmd {
namespace {

// What an argument's value may be; each kind has one parser and one line of
// help, so the synopsis, the help and the checks cannot drift apart.
enum class Value {
    Text,       // anything, empty too
    Name,       // any text but empty
    Size,       // bytes: a whole number and a unit
    LunType,    // a VDS_LUN_TYPE the provider creates
    Policy,     // a VDS_LOADBALANCE_POLICY_ENUM
    Seconds,    // a whole number of seconds
    IscsiName,  // an iSCSI node name
    Provider,   // fc, iscsi or a provider's registered name
    Flag,       // an option without a value
};

// One argument of a command: a positional one ("LUN") or an option
// ("--size", whose value is called "SIZE").
struct Argument {
    // A leading '-' makes it an option; this string is what FindOption, TakeOption and
    // CheckCommand match, so options of one name in two commands are one option to the parser.
    const char* name;
    const char* metavar;  // an option's value; null for a positional argument or a flag
    // For a positional, the command line must hold at least as many words as this one's position;
    // for an option, the option must have been given.
    bool required;
    Value value;
    const char* where = nullptr;  // what the help says it is, beyond the kind
    // Only the first character counts, so "-h" is an option as much as "--size".
    bool Option() const { return name[0] == '-'; }
    // How the value is called in the synopsis and the messages.
    std::string Label() const { return metavar ? metavar : name; }
};

// group heads a section of UsageText, and the group "Listing" marks the commands that Changes
// reports as changing nothing.
struct CommandSpec {
    const char* group;
    const char* name;
    std::vector<Argument> arguments;  // positional ones in order, optional ones last; then options
    const char* help;                 // what COMMAND --help says beyond the usage line
};

// A word the user may type and the enum number it stands for; ParseNamed accepts either one.
struct NamedValue {
    const char* name;
    uint32_t value;
};

// The VDS_LUN_TYPE values the provider creates; the appliance refuses the
// other types of the interface (non-fault-tolerant, simple, span, stripe,
// mirror), and so does the line, before anything is sent.
const NamedValue kLunTypes[] = {{"default", 1}, {"fault-tolerant", 2}, {"parity", 14}};

// VDS_LOADBALANCE_POLICY_ENUM values a policy can be set to.
const NamedValue kPolicies[] = {
    {"failover", 1},           {"round-robin", 2},    {"round-robin-with-subset", 3}, {"least-queue-depth", 4},
    {"weighted-paths", 5},     {"least-blocks", 6},   {"vendor-specific", 7},
};

// --provider: the two kinds, and the names the providers register (and
// `vdsctl providers` prints).
const std::pair<const char*, const char*> kProviders[] = {
    {"fc", "fc"},
    {"iscsi", "iscsi"},
    {"Zarvo VDS Hardware Provider (FCP)", "fc"},
    {"Zarvo VDS Hardware Provider (iSCSI)", "iscsi"},
};

// Follows "give" in a size refusal and appears in the help, so it lists every unit kUnits in
// ParseSize accepts.
const char* const kSizeForms =
    "a whole number of bytes with an optional unit B, K, M, G, T, P or E (powers of 1024; KB, KiB and Ki alike)";
const char* const kIscsiForms = "an iSCSI name: iqn.YYYY-MM.NAMING-AUTHORITY[:NAME], eui. and 16 hex digits, or naa. "
                                "and 16 or 32 hex digits";

// The optional filter of the listings; UsageText treats a group as a listing when every argument
// of its commands matches this name, optionality and kind.
const Argument kNameFilter{"NAME", nullptr, false, Value::Text};

// The options every command takes.
const Argument kGlobalOptions[] = {
    {"--provider", "fc|iscsi", false, Value::Provider,
     "only that provider (any case, or a name 'vdsctl providers' prints)"},
    {"--subsystem", "NAME|ID", false, Value::Name, "only that subsystem"},
    {"--json", nullptr, false, Value::Flag, "JSON for scripts, one document per line"},
    {"--bytes", nullptr, false, Value::Flag, "sizes in bytes"},
    {"--help", nullptr, false, Value::Flag, "this help; after a command, what that command does"},
    {"-h", nullptr, false, Value::Flag},
    {"--version", nullptr, false, Value::Flag, "the providers' version"},
};

// The table is a function-local static built on the first call, so the pointers FindCommand and
// FindOption return stay valid for the whole run. lun and size are copied into each spec that uses
// them. The order of the entries is the order of the help, and each group's commands must be
// adjacent for UsageText's headings.
const std::vector<CommandSpec>& Commands() {
    const Argument lun{"LUN", nullptr, true, Value::Name};
    const Argument size{"--size", "SIZE", true, Value::Size};
    static const std::vector<CommandSpec> commands = {
        {"Listing", "providers", {}, "The registered providers, their version and whether they loaded."},
        {"Listing", "subsystems", {kNameFilter}, "One subsystem per appliance the providers read."},
        {"Listing", "controllers", {kNameFilter}, "The subsystems' controllers."},
        {"Listing", "ports", {kNameFilter}, "The controllers' ports."},
        {"Listing", "drives", {kNameFilter}, "The appliances' disks."},
        {"Listing", "luns", {kNameFilter}, "The LUNs with their size, status and mask."},
        {"Listing", "plexes", {kNameFilter}, "The LUNs' plexes."},
        {"Listing", "extents", {kNameFilter}, "The drives' extents and the LUNs that use them."},
        {"Listing", "targets", {kNameFilter}, "The iSCSI targets."},
        {"Listing", "portal-groups", {kNameFilter}, "The iSCSI targets' portal groups."},
        {"Listing", "portals", {kNameFilter}, "The iSCSI portals."},
        {"LUNs", "create-lun",
         {size, {"--mask", "INITIATORS", false, Value::Text}, {"--type", "TYPE", false, Value::LunType}},
         "Creates a LUN of SIZE on the one subsystem chosen (--subsystem, --provider), unmasked to INITIATORS\n"
         "(';'-separated port WWNs or iSCSI names)."},
        {"LUNs", "extend-lun", {lun, size}, "Grows the LUN by SIZE."},
        {"LUNs", "mask-lun", {lun, {"INITIATORS", nullptr, true, Value::Text}},
         "Sets the initiators the LUN is unmasked to (';'-separated; '' masks it from every host)."},
        {"LUNs", "rename-lun", {lun, {"NAME", nullptr, true, Value::Name}}, "Gives the LUN a new name."},
        {"LUNs", "delete-lun", {lun}, "Deletes the LUN."},
        {"LUNs", "set-lb-policy", {lun, {"POLICY", nullptr, true, Value::Policy}},
         "Sets the LUN's multipath load-balance policy (needs the host's MPIO)."},
        {"LUNs", "query-lun", {{"DEVICE", nullptr, true, Value::Name, "a disk of this host, e.g. /dev/sdb"}},
         "Finds the LUN of a host disk."},
        {"iSCSI", "create-portal-group", {}, "Creates a portal group on the subsystem's target."},
        {"iSCSI", "move-portal",
         {{"PORTAL", nullptr, true, Value::Name, "an address or id"}, {"GROUP", nullptr, true, Value::Name, "a tag or id"}},
         "Moves a portal into a portal group."},
        {"iSCSI", "set-alias", {{"ALIAS", nullptr, true, Value::Text}}, "Sets the target's alias."},
        {"iSCSI", "set-chap",
         {{"INITIATOR", nullptr, false, Value::IscsiName}, {"--secret-file", "FILE", false, Value::Name}},
         "Sets the CHAP secret the target expects from INITIATOR (default: this host's initiator). The secret is\n"
         "read from FILE, else from standard input (at a terminal it is asked for, unechoed; one trailing line\n"
         "end dropped), never from the command line: at most 500 bytes, none of them zero (the most the appliance\n"
         "takes whole). An empty secret clears the initiator's secret."},
        {"Subsystems and providers", "rename-subsystem", {{"NAME", nullptr, true, Value::Name}},
         "Gives the subsystem a new name."},
        {"Subsystems and providers", "reenumerate", {},
         "Reads the stored appliance list again: added appliances arrive, removed ones depart."},
        {"Subsystems and providers", "refresh", {}, "Reads every appliance again."},
        {"Subsystems and providers", "watch", {{"SECONDS", nullptr, false, Value::Seconds}},
         "Prints every notification the providers send, for SECONDS (0 or none: until interrupted).\n"
         "Exits 3 when sanprovd stops meanwhile."},
        {"Subsystems and providers", "register", {}, "Registers both providers."},
        {"Subsystems and providers", "unregister", {}, "Unregisters both providers."},
    };
    return commands;
}

// Exact, case-sensitive match; an empty or unknown name gives nullptr.
const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& spec : Commands())
        if (name == spec.name) return &spec;
    return nullptr;
}

// The cast to unsigned char keeps bytes past 0x7f from reaching std::tolower as negative values;
// those bytes come out unchanged in the C locale.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Whether a value can reach an object's name as it was typed: UTF-8 (the
// wide conversion would otherwise put U+FFFD in its place) and no NUL (which
// would cut it short). Either may arrive in a frame from any local client.
bool IsText(std::string_view value) {
    return value.find('\0') == std::string_view::npos && platform::utf8_to_wide(value).has_value();
}

// A value as a message shows it: control bytes, and every byte past ASCII of
// a value that is not UTF-8, as \xNN, so the message itself stays text.
std::string Quoted(std::string_view value) {
    // Decided once for the whole value: a valid UTF-8 value keeps its multibyte characters, while
    // one bad byte makes every byte past ASCII shown escaped.
    const bool utf8 = platform::utf8_to_wide(value).has_value();
    std::string shown = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes are always escaped, UTF-8 or not: "a\tb" shows as "a\x09b".
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
            static constexpr char kHex[] = "0123456789abcdef";
            // High nibble first, then low: byte 0x1b becomes \x1b.
            shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

// Joins a table the way help and refusals list it; kLunTypes gives "default (1), fault-tolerant
// (2) or parity (14)".
template <size_t N>
std::string Names(const NamedValue (&values)[N]) {
    std::string text;
    for (size_t i = 0; i < N; ++i)
        text += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + values[i].name + " (" +
                std::to_string(values[i].value) + ")";
    return text;
}

// The values one kind takes, as the help and a refusal say them.
std::string ValueForms(Value value) {
    // Text, Name and Flag have no form worth telling and yield "", which CommandHelp and UsageText
    // take as nothing to print.
    switch (value) {
    case Value::Size: return kSizeForms + std::string(", e.g. 512M");
    case Value::LunType: return Names(kLunTypes) + ", the types the provider creates";
    case Value::Policy: return Names(kPolicies);
    case Value::Seconds: return "a whole number of seconds";
    case Value::IscsiName: return kIscsiForms;
    case Value::Provider: return "fc, iscsi or a name that 'vdsctl providers' prints";
    case Value::Text:
    case Value::Name:
    case Value::Flag: break;
    }
    return "";
}

// Each argument in spec order, an option as name and metavar, optional ones in brackets;
// create-lun gives " --size SIZE [--mask INITIATORS] [--type TYPE]". Each word starts with a
// space, so callers append the result to the command name.
std::string Synopsis(const CommandSpec& spec) {
    std::string text;
    for (const Argument& a : spec.arguments) {
        std::string word = a.Option() ? std::string(a.name) + " " + a.metavar : a.name;
        text += " " + (a.required ? word : "[" + word + "]");
    }
    return text;
}

std::string UsageLine(const CommandSpec& spec) { return "usage: vdsctl [OPTIONS] " + std::string(spec.name) + Synopsis(spec) + "\n"; }

// The usage line, what the command does and the values it takes.
std::string CommandHelp(const CommandSpec& spec) {
    // Arguments of kinds with no forms add no line, so delete-lun's help is only its usage line
    // and its one sentence.
    std::string text = UsageLine(spec) + spec.help + "\n";
    for (const Argument& a : spec.arguments) {
        // where, when set, replaces the kind's forms; query-lun's DEVICE shows "a disk of this
        // host, e.g. /dev/sdb".
        const std::string forms = a.where ? a.where : ValueForms(a.value);
        if (!forms.empty()) text += a.Label() + ": " + forms + ".\n";
    }
    return text;
}

// The usage line a refusal carries when no command is known.
const char* const kShortUsage = "usage: vdsctl [OPTIONS] COMMAND [ARGS]   (vdsctl --help lists the commands)\n";

// A whole decimal number, without sign or spaces, within 32 bits.
std::optional<uint32_t> ParseWhole(std::string_view text) {
    // Ten digits keep the value below 2^64, so the uint64_t sum cannot overflow and the 32-bit
    // limit is tested after: "4294967296" passes the length check and fails the max test.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// A name of the table (any case) or one of its numbers.
template <size_t N>
std::optional<uint32_t> ParseNamed(const NamedValue (&values)[N], std::string_view text) {
    // The name is matched lowered, but the number is parsed from the text as given, since digits
    // have no case. With kPolicies, "2" and "ROUND-ROBIN" both give 2; 8 is in no row and is
    // refused.
    const std::string lower = Lower(text);
    const auto number = ParseWhole(text);
    for (const NamedValue& v : values)
        if (lower == v.name || (number && *number == v.value)) return v.value;
    return std::nullopt;
}

bool AllHex(std::string_view text) {
    // True for empty text, so callers test the length first.
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An iSCSI node name in one of its three forms, at most 223 bytes.
bool IsIscsiName(std::string_view text) {
    // Lowered first, so a prefix such as "IQN." and hex digits in either case pass.
    const std::string lower = Lower(text);
    if (lower.size() > 223) return false;
    // The part after the four-byte prefix; the clamp makes a text shorter than four bytes give an
    // empty rest, where a plain substr would throw.
    const std::string_view rest = std::string_view(lower).substr(std::min<size_t>(4, lower.size()));
    if (lower.rfind("eui.", 0) == 0) return rest.size() == 16 && AllHex(rest);
    if (lower.rfind("naa.", 0) == 0) return (rest.size() == 16 || rest.size() == 32) && AllHex(rest);
    if (lower.rfind("iqn.", 0) != 0) return false;
    // iqn.YYYY-MM.authority, then anything of the name's alphabet.
    const auto digits = [&](size_t from, size_t n) {
        return rest.size() >= from + n && std::all_of(rest.begin() + from, rest.begin() + from + n,
                                                       [](char c) { return c >= '0' && c <= '9'; });
    };
    // rest must begin with four digits, '-', two digits and '.', and be at least 9 bytes long, so
    // at least one authority byte follows: "iqn.1234-56.a" passes, while "iqn.1234-56." is too
    // short.
    if (!digits(0, 4) || rest.size() < 9 || rest[4] != '-' || !digits(5, 2) || rest[7] != '.') return false;
    // ':' is in the alphabet, so the optional :NAME part passes the same test as the authority.
    return std::all_of(rest.begin() + 8, rest.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    });
}

// One Parser per command line: Parse fills m_line as it goes and returns a copy of it. m_argv is a
// reference, so the vector must outlive the Parser, as it does in ParseCommandLine.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& argv) : m_argv(argv) {}
    CommandLine Parse();

private:
    // An option as typed: the Argument it matched, which may be another command's of the same
    // name, and its raw value, checked only in CheckCommand.
    struct Given {
        const Argument* argument;
        std::string value;
    };
    void ReadOptions();
    void TakeOption(const std::string& arg, size_t& i);
    const Argument* FindOption(const std::string& name) const;
    bool CheckCommand(const CommandSpec& spec);
    bool CheckValue(const CommandSpec& spec, const Argument& argument, const std::string& value);
    void Store(const Argument& argument, const std::string& value, uint32_t number);
    // Marks the line Refused with "vdsctl: ", the command's name when known, the message, then the
    // command's usage line or the short usage. It returns the line so Parse can return it as it
    // is.
    CommandLine Refuse(const std::string& message, const CommandSpec* spec) {
        m_line.kind = CommandLine::Kind::Refused;
        m_line.text = "vdsctl: " + (spec ? std::string(spec->name) + ": " : std::string()) + message + "\n" +
                      (spec ? UsageLine(*spec) : kShortUsage);
        return m_line;
    }
    // The same for the checks that return bool: false tells the caller that m_line already holds
    // the refusal.
    bool Fail(const std::string& message, const CommandSpec* spec) {
        Refuse(message, spec);
        return false;
    }
    // An option's fault is told once the command (and its usage line) is known.
    void OptionFault(const std::string& message) {
        // Only the first fault is kept, so the message names the earliest bad option.
        if (m_optionFault.empty()) m_optionFault = message;
    }

    const std::vector<std::string>& m_argv;
    CommandLine m_line;
    // Set by --help, -h or the help command.
    bool m_help = false;
    // Set by --version; when --help is given too, the help wins.
    bool m_version = false;
    // Empty while every option read so far was right.
    std::string m_optionFault;
    std::vector<Given> m_options;  // the valued options, in the order given
};

CommandLine Parser::Parse() {
    ReadOptions();
    Arguments& args = m_line.args;
    // An option fault outranks everything, --help too; a command word read so far supplies the
    // usage line, and FindCommand gives null for an unknown one.
    if (!m_optionFault.empty()) return Refuse(m_optionFault, FindCommand(args.command));
    if (m_version && !m_help) {
        m_line.kind = CommandLine::Kind::Version;
        return m_line;
    }
    std::string topic = args.command;
    // "help luns" is the same as "luns --help"; a second word after help is refused.
    if (args.command == "help") {
        if (args.positional.size() > 1) return Refuse("unexpected argument " + Quoted(args.positional[1]), nullptr);
        topic = args.positional.empty() ? "" : args.positional[0];
        m_help = true;
    }
    const CommandSpec* spec = topic.empty() ? nullptr : FindCommand(topic);
    // An unknown topic is refused even when help was asked for.
    if (!topic.empty() && !spec) return Refuse("unknown command " + Quoted(topic), nullptr);
    if (m_help) {
        m_line.kind = CommandLine::Kind::Help;
        // No topic at all gives the full usage text.
        m_line.text = spec ? CommandHelp(*spec) : UsageText();
        return m_line;
    }
    // Reached only when there was no command word, since an unknown one was refused above.
    if (!spec) return Refuse("no command given", nullptr);
    // On false, CheckCommand has already put its refusal in m_line.
    if (!CheckCommand(*spec)) return m_line;
    m_line.kind = CommandLine::Kind::Run;
    return m_line;
}

void Parser::ReadOptions() {
    // After "--" every word is the command or a positional, even one that starts with '-'.
    bool optionsEnd = false;
    for (size_t i = 0; i < m_argv.size(); ++i) {
        const std::string& arg = m_argv[i];
        // "-5" is a (bad) value, not an option: the check of that value names it.
        const bool option = !optionsEnd && arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
        // Only the first "--" ends the options; once optionsEnd is set, a later "--" is not an
        // option and becomes a positional.
        if (option && arg == "--") {
            optionsEnd = true;
        } else if (option) {
            TakeOption(arg, i);
        } else if (m_line.args.command.empty()) {
            m_line.args.command = arg;
        } else {
            m_line.args.positional.push_back(arg);
        }
    }
}

// Every option any command takes; which command takes it is checked once the
// command is known.
const Argument* Parser::FindOption(const std::string& name) const {
    for (const Argument& option : kGlobalOptions)
        if (name == option.name) return &option;
    // The first spec with the name wins. That is enough because CheckCommand compares command
    // options by name, not by pointer.
    for (const CommandSpec& spec : Commands())
        for (const Argument& a : spec.arguments)
            if (a.Option() && name == a.name) return &a;
    return nullptr;
}

// One option, "--name value" or "--name=value".
void Parser::TakeOption(const std::string& arg, size_t& i) {
    // Only a long option splits at '=': "-h=x" is looked up whole and is unknown. The first '='
    // splits, so "--mask=a=b" has the value "a=b".
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    const Argument* option = FindOption(name);
    // OptionFault is void: it records the fault and the reading goes on.
    if (!option) return OptionFault("unknown option " + Quoted(name));
    if (option->value == Value::Flag) {
        // "--json=1" is refused instead of being read as true.
        if (equals != std::string::npos) return OptionFault(name + " takes no value");
        // std::exchange sets the flag and returns its old value. A second --json is a fault, and
        // so is -h after --help, since both point at m_help.
        const std::pair<const char*, bool*> flags[] = {{"--json", &m_line.args.output.json},
                                                       {"--bytes", &m_line.args.output.bytes},
                                                       {"--version", &m_version}, {"--help", &m_help}, {"-h", &m_help}};
        // Given twice, as any option may not be (-h and --help are one).
        for (const auto& [flag, to] : flags)
            if (name == flag && std::exchange(*to, true)) return OptionFault(name + " is given more than once");
        return;
    }
    // A valued option that is the last word has no value to take.
    if (equals == std::string::npos && i + 1 >= m_argv.size()) return OptionFault(name + " needs a value");
    // The separate form takes the next word whatever it is, so "--mask --json" gives --mask the
    // value "--json".
    const std::string value = equals != std::string::npos ? arg.substr(equals + 1) : m_argv[++i];
    // Two values for one option: which one was meant is not ours to guess.
    for (const Given& given : m_options)
        if (std::string_view(given.argument->name) == option->name) return OptionFault(name + " is given more than once");
    // The value stays raw; it is checked once the command is known.
    m_options.push_back({option, value});
}

bool Parser::CheckCommand(const CommandSpec& spec) {
    // A global option applies by identity and a command's option by name, since FindOption may
    // have returned another command's Argument of the same name, such as create-lun's --size for
    // extend-lun.
    const auto applies = [&](const Argument* option) {
        return std::any_of(std::begin(kGlobalOptions), std::end(kGlobalOptions), [&](const Argument& g) { return &g == option; }) ||
               std::any_of(spec.arguments.begin(), spec.arguments.end(), [&](const Argument& a) { return std::string_view(a.name) == option->name; });
    };
    for (const Given& given : m_options)
        if (!applies(given.argument)) return Fail(std::string(given.argument->name) + " does not apply to " + spec.name, &spec);
    // What is missing or too much first, then each value.
    const auto& positional = m_line.args.positional;
    // The positional Arguments in order. As each one is added, a required one past the words given
    // is reported missing. Optional positionals come last, so they never stand before a required
    // one.
    std::vector<const Argument*> takes;
    for (const Argument& a : spec.arguments) {
        if (!a.Option()) {
            takes.push_back(&a);
            // "mask-lun 7" is refused as "INITIATORS is missing".
            if (a.required && takes.size() > positional.size()) return Fail(a.Label() + " is missing", &spec);
        } else if (a.required && std::none_of(m_options.begin(), m_options.end(),
                                              [&](const Given& g) { return std::string_view(g.argument->name) == a.name; })) {
            return Fail(std::string(a.name) + " " + a.metavar + " is missing", &spec);
        }
    }
    // Words beyond the positionals: the first extra one is named, so "delete-lun 7 8" refuses "8".
    if (positional.size() > takes.size()) return Fail("unexpected argument " + Quoted(positional[takes.size()]), &spec);
    // Positionals are checked before options, and the first bad value ends the check.
    for (size_t i = 0; i < positional.size(); ++i)
        if (!CheckValue(spec, *takes[i], positional[i])) return false;
    for (const Given& given : m_options)
        if (!CheckValue(spec, *given.argument, given.value)) return false;
    return true;
}

// Checks one value by its kind and stores what it means.
bool Parser::CheckValue(const CommandSpec& spec, const Argument& argument, const std::string& value) {
    // Names the value in its message: an option by its name, a positional by its label, as in
    // SECONDS "x".
    const std::string said = (argument.Option() ? std::string(argument.name) : argument.Label()) + " " + Quoted(value);
    uint32_t number = 0;
    // Every kind, Text included, must pass IsText; the message tells a NUL byte from bad UTF-8.
    if (!IsText(value))
        return Fail(said + (value.find('\0') != std::string::npos ? " holds a NUL byte" : " is not UTF-8 text"), &spec);
    switch (argument.value) {
    // Any text passes, the empty one too, so an empty INITIATORS for mask-lun is taken.
    case Value::Text:
    case Value::Flag: break;
    case Value::Name:
        if (value.empty()) return Fail(said + " is empty", &spec);
        break;
    case Value::Size: {
        std::string why;
        const auto size = ParseSize(value, why);
        if (!size) return Fail(said + " " + why + ": give " + ValueForms(argument.value), &spec);
        // The bytes go straight into args.size; Store has nothing to add for a size.
        m_line.args.size = size;
        break;
    }
    case Value::LunType:
    case Value::Policy: {
        // LunType and Policy share one parse and differ only in their table and wording.
        const bool type = argument.value == Value::LunType;
        const auto parsed = type ? ParseNamed(kLunTypes, value) : ParseNamed(kPolicies, value);
        if (!parsed)
            return Fail(said + (type ? " is not a LUN type the provider creates" : " is not a policy") + ": give " +
                        (type ? Names(kLunTypes) : Names(kPolicies)), &spec);
        number = *parsed;
        break;
    }
    case Value::Seconds: {
        // "watch 0" gives 0, which the help tells as until interrupted. "-5" reaches here as a
        // positional, since ReadOptions does not take it for an option, and is refused as not a
        // whole number.
        const auto seconds = ParseWhole(value);
        if (!seconds) return Fail(said + " is not a whole number of seconds", &spec);
        number = *seconds;
        break;
    }
    case Value::IscsiName:
        if (!IsIscsiName(value)) return Fail(said + " is not " + kIscsiForms, &spec);
        break;
    case Value::Provider: {
        // Any case, against both the kind words and the registered names. The second of the pair,
        // "fc" or "iscsi", is stored, so a registered name and its kind give the same
        // args.provider.
        const std::string lower = Lower(value);
        const auto known = std::find_if(std::begin(kProviders), std::end(kProviders),
                                        [&](const auto& p) { return Lower(p.first) == lower; });
        if (known == std::end(kProviders)) return Fail(said + " is not a provider: give " + ValueForms(argument.value), &spec);
        m_line.args.provider = known->second;
        break;
    }
    }
    // Reached only for an accepted value; number stays 0 for the kinds that parse none.
    Store(argument, value, number);
    return true;
}

// By option name for the three text options and by kind for the numbers. Positional values such as
// LUN stay in args.positional, and a size or provider was already set by CheckValue.
void Parser::Store(const Argument& argument, const std::string& value, uint32_t number) {
    Arguments& args = m_line.args;
    const std::string name = argument.name;
    if (name == "--subsystem") args.subsystem = value;
    if (name == "--mask") args.mask = value;
    if (name == "--secret-file") args.secretFile = value;
    if (argument.value == Value::LunType) args.type = number;
    if (argument.value == Value::Policy) args.policy = number;
    if (argument.value == Value::Seconds) args.seconds = number;
}

}  // namespace

// Leading digits, then a unit of any case that kUnits maps to a power-of-two shift: "512M" is 512
// << 20 = 536870912 bytes.
std::optional<uint64_t> ParseSize(std::string_view text, std::string& why) {
    static const std::pair<const char*, unsigned> kUnits[] = {
        {"", 0},    {"b", 0},   {"k", 10},  {"kb", 10}, {"ki", 10}, {"kib", 10}, {"m", 20},  {"mb", 20},
        {"mi", 20}, {"mib", 20}, {"g", 30}, {"gb", 30}, {"gi", 30}, {"gib", 30}, {"t", 40},  {"tb", 40},
        {"ti", 40}, {"tib", 40}, {"p", 50}, {"pb", 50}, {"pi", 50}, {"pib", 50}, {"e", 60},  {"eb", 60},
        {"ei", 60}, {"eib", 60},
    };
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string unit = Lower(text.substr(digits));
    const auto found = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return unit == u.first; });
    // A leading '-' gets its own reason instead of "is not a size".
    if (!text.empty() && text[0] == '-') {
        why = "is negative";
        return std::nullopt;
    }
    // No digit or an unknown unit: "M", "12X" and "" are all refused as not sizes.
    if (digits == 0 || found == std::end(kUnits)) {
        why = "is not a size";
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Stops before value * 10 + digit would pass 2^64 - 1, however many digits there are;
        // twenty nines are too large.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            why = "is too large";
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // The shift must not lose bits; with E (shift 60) the largest number is 15, since 16 << 60 is
    // 2^64.
    if (value > (std::numeric_limits<uint64_t>::max() >> found->second)) {
        why = "is too large";
        return std::nullopt;
    }
    // Zero in any unit, "0K" too, is refused.
    if (value == 0) {
        why = "is zero";
        return std::nullopt;
    }
    return value << found->second;
}

// A new Parser for each call, so nothing carries over from one command line to the next.
CommandLine ParseCommandLine(const std::vector<std::string>& argv) { return Parser(argv).Parse(); }

bool Changes(const std::string& command) {
    const CommandSpec* spec = FindCommand(command);
    // Every known command outside the Listing group except query-lun and watch; an unknown name
    // gives false.
    return spec && std::string_view(spec->group) != "Listing" && command != "query-lun" && command != "watch";
}

const std::string& UsageText() {
    // Built once, on the first call, from the same tables the parse uses.
    static const std::string text = [] {
        std::string usage =
            "usage: vdsctl [OPTIONS] COMMAND [ARGS]\n"
            "       vdsctl COMMAND --help | vdsctl help [COMMAND] | vdsctl --version\n"
            "\n"
            "A listing takes an optional NAME or id that narrows its rows.\n"
            "\n"
            "Options (before or after the command; --opt=value or --opt value):\n";
        for (size_t i = 0; i < std::size(kGlobalOptions); ++i) {
            const Argument& o = kGlobalOptions[i];
            // An option without help text, such as -h, gets no line of its own.
            if (!o.where) continue;
            std::string names = o.name;
            // A short form (listed right after its long one) goes before it.
            if (i + 1 < std::size(kGlobalOptions) && !kGlobalOptions[i + 1].where)
                names = std::string(kGlobalOptions[i + 1].name) + ", " + names;
            if (o.metavar) names += std::string(" ") + o.metavar;
            // Pads the names to 22 columns and always leaves at least one space; "--subsystem
            // NAME|ID" is 19 characters and gets 3 spaces.
            names.resize(std::max<size_t>(names.size() + 1, 22), ' ');
            usage += "  " + names + o.where + "\n";
        }
        const auto& commands = Commands();
        for (size_t i = 0; i < commands.size(); ++i) {
            const CommandSpec& spec = commands[i];
            // A heading is printed where the group changes, so a group whose commands were not
            // adjacent would be headed twice.
            const bool first = i == 0 || std::string(commands[i - 1].group) != spec.group;
            const bool last = i + 1 == commands.size() || std::string(commands[i + 1].group) != spec.group;
            if (first) usage += "\n" + std::string(spec.group) + ":\n";
            // A group whose commands take nothing but the optional filter is one line.
            const bool listing = std::all_of(commands.begin(), commands.end(), [&](const CommandSpec& other) {
                return std::string(other.group) != spec.group ||
                       std::all_of(other.arguments.begin(), other.arguments.end(),
                                   [](const Argument& a) { return std::string(a.name) == kNameFilter.name && !a.required && a.value == Value::Text; });
            });
            if (listing) {
                usage += (first ? "  " : " | ") + std::string(spec.name) + (last ? "\n" : "");
                continue;
            }
            // Other groups get one line per command with its synopsis.
            usage += "  " + std::string(spec.name) + Synopsis(spec) + "\n";
        }
        usage += "\n";
        // Each kind of value the commands take, once.
        std::vector<std::string> told;
        for (const CommandSpec& spec : commands)
            for (const Argument& a : spec.arguments) {
                const std::string forms = a.where ? a.where : ValueForms(a.value);
                const std::string line = a.Label() + " is " + forms + ".\n";
                // Lines are kept unique by their whole text, so SIZE, taken by create-lun and
                // extend-lun, is told once; Text and Name arguments without a where have no forms
                // and print nothing.
                if (forms.empty() || std::find(told.begin(), told.end(), line) != told.end()) continue;
                told.push_back(line);
                usage += line;
            }
        usage +=
            "extend-lun adds SIZE. LUN is an id or a name. Ids are the service's: they hold until sanprovd\n"
            "stops or the providers are unregistered. A name that matches more than one object is refused;\n"
            "--subsystem narrows it. set-chap reads the secret from --secret-file FILE, else from standard\n"
            "input (asked for at a terminal); an empty secret clears the initiator's secret.\n"
            "\n"
            "Exit status: 0 done; 1 the operation failed (or a provider could not read every stored appliance);\n"
            "2 the command line was refused (nothing was sent); 3 sanprovd could not be reached or went away;\n"
            "130 interrupted (Ctrl-C) during a change: it goes on in sanprovd, and 'vdsctl watch' follows it.\n";
        return usage;
    }();
    return text;
}

}  // namespace vdscmd
