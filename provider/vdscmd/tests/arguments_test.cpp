// vdsctl's command line: what runs, with which values; what is refused, and
// that the refusal names the command, the value and the command's usage line;
// help and version; and the sizes it takes.
#include <vdscmd/arguments.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using vdscmd::CommandLine;
using Line = std::vector<std::string>;

namespace {

// Wraps each argument in brackets so failure messages keep empty arguments and embedded spaces
// visible: {"mask-lun", "lun0", ""} prints as "[mask-lun][lun0][]", where a plain join would hide
// the empty third value.
std::string Show(const Line& line) {
    std::string text;
    for (const std::string& arg : line) text += "[" + arg + "]";
    return text;
}

}  // namespace

// Each case gives a whole line and every field ParseCommandLine must fill for it. Columns left
// empty or unset must come back that way, so a value leaking from one option into another field
// fails too. Provider names match without regard to case, as a short name or as the full
// registered name: "FC" and the FCP display name both give "fc". After "--", "--odd-name" is taken
// as a positional value, not an option.
TEST(VdsArguments, LinesThatRunCarryTheirCheckedValues) {
    const struct {
        Line line;
        std::string command, provider, subsystem;
        // Size is in bytes after the unit is applied: "1G" and "1Gi" both give 1 << 30, "32MiB"
        // gives 32 << 20 = 33554432, and a bare "512" stays 512.
        std::optional<uint64_t> size;
        // Type and policy hold the number whether the value was given by name or by digits:
        // "Parity" gives 14, "Round-Robin" gives 2, and "2" or "4" stay as written. The policy
        // word is also kept in positional.
        std::optional<uint32_t> type, policy;
        // Seconds is 0 when watch has no argument. "60" gives 60, and the text is also kept in
        // positional.
        uint32_t seconds;
        Line positional;
    } cases[] = {
        {{"--json", "--subsystem", "zarvo-a", "rename-lun", "lun0", "new"}, "rename-lun", "", "zarvo-a", {}, {}, {}, 0, {"lun0", "new"}},
        {{"luns", "--subsystem=zarvo-b"}, "luns", "", "zarvo-b", {}, {}, {}, 0, {}},
        {{"--provider=FC", "luns"}, "luns", "fc", "", {}, {}, {}, 0, {}},
        {{"--provider", "iSCSI", "luns"}, "luns", "iscsi", "", {}, {}, {}, 0, {}},
        {{"--provider", "Zarvo VDS Hardware Provider (FCP)", "luns"}, "luns", "fc", "", {}, {}, {}, 0, {}},
        {{"luns", "--provider=zarvo vds hardware provider (iscsi)"}, "luns", "iscsi", "", {}, {}, {}, 0, {}},
        {{"create-lun", "--size", "1G", "--type", "Parity"}, "create-lun", "", "", 1ull << 30, 14, {}, 0, {}},
        {{"create-lun", "--size=512", "--type=2"}, "create-lun", "", "", 512, 2, {}, 0, {}},
        {{"create-lun", "--size", "1Gi"}, "create-lun", "", "", 1ull << 30, {}, {}, 0, {}},
        {{"extend-lun", "lun0", "--size", "32MiB"}, "extend-lun", "", "", 32ull << 20, {}, {}, 0, {"lun0"}},
        {{"set-lb-policy", "lun0", "Round-Robin"}, "set-lb-policy", "", "", {}, {}, 2, 0, {"lun0", "Round-Robin"}},
        {{"set-lb-policy", "lun0", "4"}, "set-lb-policy", "", "", {}, {}, 4, 0, {"lun0", "4"}},
        {{"watch"}, "watch", "", "", {}, {}, {}, 0, {}},
        {{"watch", "60"}, "watch", "", "", {}, {}, {}, 60, {"60"}},
        {{"mask-lun", "lun0", ""}, "mask-lun", "", "", {}, {}, {}, 0, {"lun0", ""}},
        {{"--subsystem", "zarvo-\u00e9", "set-alias", "r\u00e9-\U0001F600"}, "set-alias", "", "zarvo-\u00e9", {}, {}, {}, 0, {"r\u00e9-\U0001F600"}},
        {{"rename-lun", "lun0", "--", "--odd-name"}, "rename-lun", "", "", {}, {}, {}, 0, {"lun0", "--odd-name"}},
        {{"set-chap"}, "set-chap", "", "", {}, {}, {}, 0, {}},
        {{"set-chap", "iqn.1991-05.com.example:host-1"}, "set-chap", "", "", {}, {}, {}, 0, {"iqn.1991-05.com.example:host-1"}},
        {{"set-chap", "EUI.02004567A425678D"}, "set-chap", "", "", {}, {}, {}, 0, {"EUI.02004567A425678D"}},
        {{"set-chap", "naa.52004567ba64678d"}, "set-chap", "", "", {}, {}, {}, 0, {"naa.52004567ba64678d"}},
        {{"set-chap", "naa.62004567ba64678d0123456789abcdef"}, "set-chap", "", "", {}, {}, {}, 0, {"naa.62004567ba64678d0123456789abcdef"}},
    };
    // ASSERT_EQ on the kind returns from the whole test, so the first line that is not run stops
    // the remaining cases. The parser's text is printed with it, so a refusal shows its own
    // message.
    for (const auto& c : cases) {
        const CommandLine parsed = vdscmd::ParseCommandLine(c.line);
        ASSERT_EQ(CommandLine::Kind::Run, parsed.kind) << Show(c.line) << ": " << parsed.text;
        EXPECT_EQ(c.command, parsed.args.command) << Show(c.line);
        EXPECT_EQ(c.provider, parsed.args.provider) << Show(c.line);
        EXPECT_EQ(c.subsystem, parsed.args.subsystem) << Show(c.line);
        EXPECT_EQ(c.size, parsed.args.size) << Show(c.line);
        EXPECT_EQ(c.type, parsed.args.type) << Show(c.line);
        EXPECT_EQ(c.policy, parsed.args.policy) << Show(c.line);
        EXPECT_EQ(c.seconds, parsed.args.seconds) << Show(c.line);
        EXPECT_EQ(c.positional, parsed.args.positional) << Show(c.line);
    }
    // The secret file and the bytes flag lie outside the table's columns, so they are checked on
    // their own. The "=" form of --secret-file is accepted after the positional initiator.
    const CommandLine chap = vdscmd::ParseCommandLine({"set-chap", "iqn.1991-05.com.example:h", "--secret-file=/run/s"});
    EXPECT_EQ("/run/s", chap.args.secretFile);
    EXPECT_TRUE(vdscmd::ParseCommandLine({"--json", "--bytes", "luns"}).args.output.bytes);
}

// Each refusal names what was wrong and, for a known command, ends with that
// command's usage line.
TEST(VdsArguments, RefusedLinesNameTheCommandAndTheValue) {
    // Each entry in said is a fragment that must appear somewhere in the refusal, not the whole
    // text. Wording around the fragments may change without breaking the test.
    const struct {
        Line line;
        std::vector<std::string> said;
    } cases[] = {
        {{}, {"no command given", "vdsctl --help"}},
        {{"xyz"}, {"unknown command \"xyz\""}},
        {{"--json"}, {"no command given"}},
        {{"luns", "--frob"}, {"luns: unknown option \"--frob\"", "usage: vdsctl [OPTIONS] luns [NAME]\n"}},
        {{"--frob=1", "luns"}, {"unknown option \"--frob\""}},
        {{"-x", "luns"}, {"unknown option \"-x\""}},
        {{"--json=yes", "luns"}, {"--json takes no value"}},
        {{"luns", "--provider"}, {"luns: --provider needs a value"}},
        {{"create-lun", "--size"}, {"create-lun: --size needs a value", "usage: vdsctl [OPTIONS] create-lun --size"}},
        {{"--frob"}, {"unknown option \"--frob\"", "(vdsctl --help lists the commands)"}},
        {{"--provider", "xyz", "luns"}, {"luns: --provider \"xyz\" is not a provider", "usage: vdsctl [OPTIONS] luns [NAME]\n"}},
        {{"--provider", "fcp", "luns"}, {"--provider \"fcp\""}},
        {{"--provider", "", "luns"}, {"--provider \"\""}},
        {{"--provider=", "refresh"}, {"refresh: --provider \"\""}},
        {{"--subsystem=", "luns"}, {"luns: --subsystem \"\" is empty"}},
        {{"luns", "one", "two"}, {"luns: unexpected argument \"two\""}},
        {{"luns", "--size", "1G"}, {"luns: --size does not apply to luns"}},
        {{"delete-lun", "lun0", "--type", "simple"}, {"--type does not apply to delete-lun"}},
        {{"create-lun"}, {"create-lun: --size SIZE is missing", "usage: vdsctl [OPTIONS] create-lun --size SIZE"}},
        {{"create-lun", "--size", "1", "--type", "raid7"}, {"--type \"raid7\" is not a LUN type", "parity (14)"}},
        // The interface's other types: the appliance creates none of them.
        {{"create-lun", "--size", "1", "--type", "simple"}, {"--type \"simple\" is not a LUN type the provider creates: give default (1), fault-tolerant (2) or parity (14)"}},
        {{"create-lun", "--size", "1", "--type", "13"}, {"--type \"13\""}},
        {{"create-lun", "--size", "1", "--type", "4"}, {"--type \"4\" is not a LUN type"}},
        {{"create-lun", "--size", "1", "--type="}, {"--type \"\" is not a LUN type"}},
        {{"extend-lun", "--size", "1G"}, {"extend-lun: LUN is missing", "usage: vdsctl [OPTIONS] extend-lun LUN --size SIZE"}},
        {{"extend-lun", "lun0"}, {"extend-lun: --size SIZE is missing"}},
        {{"rename-lun", "lun0"}, {"rename-lun: NAME is missing"}},
        {{"mask-lun", "lun0"}, {"mask-lun: INITIATORS is missing"}},
        {{"delete-lun", "a", "b"}, {"delete-lun: unexpected argument \"b\""}},
        {{"query-lun"}, {"query-lun: DEVICE is missing", "usage: vdsctl [OPTIONS] query-lun DEVICE\n"}},
        {{"move-portal", "10.0.0.1"}, {"move-portal: GROUP is missing"}},
        {{"set-alias"}, {"set-alias: ALIAS is missing"}},
        {{"rename-subsystem"}, {"rename-subsystem: NAME is missing"}},
        {{"set-chap", "a", "b"}, {"set-chap: unexpected argument \"b\""}},
        {{"set-chap", "--secret-file="}, {"set-chap: --secret-file \"\" is empty"}},
        // Refused before anything reaches the appliance.
        {{"set-chap", "not-an-iqn"}, {"set-chap: INITIATOR \"not-an-iqn\" is not an iSCSI name"}},
        {{"set-chap", "iqn.x"}, {"INITIATOR \"iqn.x\""}},
        {{"set-chap", "iqn.2001-4.com.example"}, {"INITIATOR \"iqn.2001-4.com.example\""}},
        {{"set-chap", "iqn.2001-04.com.ex ample"}, {"INITIATOR \"iqn.2001-04.com.ex ample\""}},
        {{"set-chap", "eui.02004567A425678"}, {"INITIATOR \"eui.02004567A425678\""}},
        {{"set-chap", "naa.52004567ba64678dff"}, {"INITIATOR \"naa.52004567ba64678dff\""}},
        {{"set-chap", "eui.02004567A425678G"}, {"INITIATOR \"eui.02004567A425678G\""}},
        {{"rename-subsystem", ""}, {"rename-subsystem: NAME \"\" is empty"}},
        {{"rename-lun", "lun0", ""}, {"rename-lun: NAME \"\" is empty"}},
        // Text that is not UTF-8 (or that a NUL would cut short) would reach
        // the appliance changed: refused wherever it stands, shown escaped.
        {{"set-alias", "r5\xff\xfe" "bad\xc3\x28"}, {"set-alias: ALIAS \"r5\\xff\\xfebad\\xc3(\" is not UTF-8 text"}},
        {{"rename-subsystem", "\xc0\xaf"}, {"rename-subsystem: NAME \"\\xc0\\xaf\" is not UTF-8 text"}},
        {{"mask-lun", "lun0", "iqn.1991-05.com.example:h\xed\xa0\x80"}, {"mask-lun: INITIATORS", "is not UTF-8 text"}},
        {{"create-lun", "--size", "1G", "--mask", "\xff"}, {"create-lun: --mask \"\\xff\" is not UTF-8 text"}},
        {{"rename-lun", "lun\xe9", "x"}, {"rename-lun: LUN \"lun\\xe9\" is not UTF-8 text"}},
        {{"--subsystem", "zarvo\xff", "luns"}, {"luns: --subsystem \"zarvo\\xff\""}},
        {{"luns", "lun\x80"}, {"luns: NAME \"lun\\x80\""}},
        {{"set-alias", std::string("a\0b", 3)}, {"set-alias: ALIAS \"a\\x00b\" holds a NUL byte"}},
        // One value an option: the second is not silently taken.
        {{"--provider", "fc", "luns", "--provider", "iscsi"}, {"luns: --provider is given more than once"}},
        {{"create-lun", "--size=1G", "--size", "2G"}, {"create-lun: --size is given more than once"}},
        {{"--subsystem", "a", "--subsystem=a", "luns"}, {"--subsystem is given more than once"}},
        {{"--json", "--json", "luns"}, {"luns: --json is given more than once"}},
        {{"luns", "--bytes", "--json", "--bytes"}, {"luns: --bytes is given more than once"}},
        {{"--version", "--version"}, {"--version is given more than once"}},
        {{"luns", "--help", "-h"}, {"luns: -h is given more than once"}},
        {{"set-lb-policy", "lun0", "fastest"}, {"set-lb-policy: POLICY \"fastest\" is not a policy", "round-robin (2)"}},
        {{"set-lb-policy", "lun0", "0"}, {"POLICY \"0\""}},
        {{"set-lb-policy", "lun0", "8"}, {"POLICY \"8\""}},
        {{"watch", "abc"}, {"watch: SECONDS \"abc\" is not a whole number", "usage: vdsctl [OPTIONS] watch [SECONDS]"}},
        {{"watch", "-5"}, {"SECONDS \"-5\""}},
        {{"watch", "1.5"}, {"SECONDS \"1.5\""}},
        {{"watch", "4294967296"}, {"SECONDS \"4294967296\""}},
        {{"watch", "1", "2"}, {"watch: unexpected argument \"2\""}},
        {{"help", "nosuch"}, {"unknown command \"nosuch\""}},
        {{"help", "luns", "more"}, {"unexpected argument \"more\""}},
    };
    // Every refusal must start with "vdsctl: " and contain a usage line. This holds even where no
    // command is known, as with an empty line or "xyz", because the check does not depend on the
    // case.
    for (const auto& c : cases) {
        const CommandLine parsed = vdscmd::ParseCommandLine(c.line);
        ASSERT_EQ(CommandLine::Kind::Refused, parsed.kind) << Show(c.line);
        // rfind from position 0 can match only at the start, so a result of 0 means the text
        // begins with the prefix.
        EXPECT_EQ(0u, parsed.text.rfind("vdsctl: ", 0)) << parsed.text;
        EXPECT_NE(std::string::npos, parsed.text.find("usage: vdsctl")) << parsed.text;
        for (const std::string& part : c.said) EXPECT_NE(std::string::npos, parsed.text.find(part)) << Show(c.line) << "\n" << parsed.text;
    }
}

// Each size refusal says why and which forms are taken.
TEST(VdsArguments, SizesAreWholeNumbersWithAUnitAndNothingElse) {
    // This is 18446744073709551615, the largest size accepted. "16E" (16 << 60 = 2^64) and
    // "18446744073709551616" are one past it and must be refused as too large, not wrapped to
    // zero.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Units are powers of 1024 and ignore case, with an optional "i" and "B": "3ki" = 3 × 1024 =
    // 3072, "2TI" = 2 << 40. Leading zeros are accepted ("007M" = 7 << 20). Signs, spaces,
    // fractions, hex, exponents, doubled units and a unit without digits are all refused.
    const struct {
        const char* text;
        std::optional<uint64_t> bytes;
        // The reason ParseSize writes: it must be empty when a size is returned, and exactly this
        // phrase otherwise. "0" and "0M" are "is zero" rather than "is not a size", and "-1" is
        // "is negative".
        const char* why;
    } cases[] = {
        {"1", 1, ""}, {"1B", 1, ""}, {"1b", 1, ""}, {"1k", 1024, ""}, {"1KB", 1024, ""}, {"1KiB", 1024, ""},
        {"64M", 64ull << 20, ""}, {"64mib", 64ull << 20, ""}, {"1g", 1ull << 30, ""}, {"2T", 2ull << 40, ""},
        {"1P", 1ull << 50, ""}, {"15E", 15ull << 60, ""}, {"1Gi", 1ull << 30, ""}, {"3ki", 3072, ""}, {"2TI", 2ull << 40, ""}, {"007M", 7ull << 20, ""}, {"18446744073709551615", kMax, ""},
        {"", {}, "is not a size"}, {"0", {}, "is zero"}, {"0M", {}, "is zero"}, {"-1", {}, "is negative"},
        {"-1G", {}, "is negative"}, {"+1G", {}, "is not a size"}, {"1Gxyz", {}, "is not a size"},
        {"0x10M", {}, "is not a size"}, {"1e3M", {}, "is not a size"}, {"nan", {}, "is not a size"},
        {"inf", {}, "is not a size"}, {"1.5G", {}, "is not a size"}, {" 1G", {}, "is not a size"},
        {"1 G", {}, "is not a size"}, {"1GG", {}, "is not a size"}, {"G", {}, "is not a size"},
        {"16E", {}, "is too large"}, {"18446744073709551616", {}, "is too large"},
        {"99999999999999999999999K", {}, "is too large"}, {"17179869184G", {}, "is too large"},
    };
    // A case like "17179869184G" is 2^34 × 2^30 = 2^64, so the overflow must be caught when the
    // unit is multiplied in. "99999999999999999999999K" overflows while the digits are still being
    // read.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(c.bytes, vdscmd::ParseSize(c.text, why)) << "\"" << c.text << "\"";
        EXPECT_EQ(std::string(c.why), why) << "\"" << c.text << "\"";
    }
    // Through ParseCommandLine, the same reason gains the command name, the option and the quoted
    // value, then a hint naming the accepted units.
    const CommandLine refused = vdscmd::ParseCommandLine({"create-lun", "--size", "1Gxyz"});
    EXPECT_NE(std::string::npos, refused.text.find("create-lun: --size \"1Gxyz\" is not a size: give a whole number"))
        << refused.text;
    EXPECT_NE(std::string::npos, refused.text.find("B, K, M, G, T, P or E")) << refused.text;
}

// Help wins over the rest of the line. "create-lun --size bad -h" is answered with create-lun's
// usage, not a refusal of "bad", and "--json --help" gives the general help.
TEST(VdsArguments, HelpAndVersionAreAnsweredWithoutACommandRunning) {
    const struct {
        Line line;
        std::vector<std::string> said;
    } cases[] = {
        {{"--help"}, {"usage: vdsctl [OPTIONS] COMMAND", "create-lun --size SIZE", "parity (14)", "round-robin (2)",
                      "  providers | subsystems | controllers | ports | drives | luns | plexes | extents | targets | "
                      "portal-groups | portals\n\nLUNs:\n", "  query-lun DEVICE\n", "  --provider fc|iscsi   only that provider", "  -h, --help  ", "  --version   ",
                      "Exit status: 0 done; 1 the operation failed", "2 the command line was refused"}},
        {{"-h"}, {"usage: vdsctl [OPTIONS] COMMAND"}},
        {{"help"}, {"usage: vdsctl [OPTIONS] COMMAND"}},
        {{"--json", "--help"}, {"usage: vdsctl [OPTIONS] COMMAND"}},
        {{"create-lun", "--help"}, {"usage: vdsctl [OPTIONS] create-lun --size SIZE [--mask INITIATORS] [--type TYPE]",
                                   "TYPE: default (1)", "SIZE: a whole number"}},
        {{"create-lun", "--size", "bad", "-h"}, {"usage: vdsctl [OPTIONS] create-lun"}},
        {{"help", "set-lb-policy"}, {"usage: vdsctl [OPTIONS] set-lb-policy LUN POLICY", "POLICY: failover (1)"}},
        {{"set-chap", "--help"}, {"An empty secret clears the initiator's secret"}},
        {{"watch", "--help"}, {"Exits 3 when sanprovd stops"}},
    };
    // The parser's text is printed with the kind, so a line refused instead of answered shows why.
    for (const auto& c : cases) {
        const CommandLine parsed = vdscmd::ParseCommandLine(c.line);
        ASSERT_EQ(CommandLine::Kind::Help, parsed.kind) << Show(c.line) << ": " << parsed.text;
        for (const std::string& part : c.said) EXPECT_NE(std::string::npos, parsed.text.find(part)) << Show(c.line) << "\n" << parsed.text;
    }
    // A lone --version gives the Version kind. Its text is not checked here.
    EXPECT_EQ(CommandLine::Kind::Version, vdscmd::ParseCommandLine({"--version"}).kind);
    const std::string help = vdscmd::ParseCommandLine({"--help"}).text;
    // The general help must not contain "simple" anywhere. This matches the refusal of "--type
    // simple", which lists only default, fault-tolerant and parity.
    EXPECT_EQ(std::string::npos, help.find("simple")) << "the help names only the types the provider creates";
    // --help takes no value, so "--help=1" is refused rather than answered, like "--json=yes"
    // above.
    EXPECT_EQ(CommandLine::Kind::Refused, vdscmd::ParseCommandLine({"luns", "--help=1"}).kind);
}

// Each command's refusal of a missing argument names a word of the usage line
// printed under it, and its help opens with that same line: the three come
// from one description.
TEST(VdsArguments, RefusalsHelpAndSynopsisAgreeForEveryCommand) {
    // Each of these commands lacks a required argument when given alone. Each must be refused with
    // "NAME is missing" followed by its own usage line.
    for (const char* command : {"extend-lun", "mask-lun", "rename-lun", "delete-lun", "set-lb-policy", "query-lun",
                                "move-portal", "set-alias", "rename-subsystem", "create-lun"}) {
        const CommandLine refused = vdscmd::ParseCommandLine({command});
        ASSERT_EQ(CommandLine::Kind::Refused, refused.kind) << command;
        const std::string prefix = std::string("vdsctl: ") + command + ": ";
        ASSERT_EQ(0u, refused.text.rfind(prefix, 0)) << refused.text;
        // The reason must end in " is missing\n", which is 12 characters, so end + 12 below starts
        // at the usage line.
        const size_t end = refused.text.find(" is missing\n");
        ASSERT_NE(std::string::npos, end) << refused.text;
        // Missing is the word between the prefix and " is missing", for example "DEVICE" for
        // query-lun or "--size SIZE" for create-lun. It must appear in the usage after a space, so
        // the refusal names a word the usage really has.
        const std::string missing = refused.text.substr(prefix.size(), end - prefix.size());
        const std::string usage = refused.text.substr(end + 12);
        EXPECT_NE(std::string::npos, usage.find(" " + missing)) << usage;
        // The command's help must begin with the whole remainder of the refusal, so the two print
        // the same usage text.
        const std::string help = vdscmd::ParseCommandLine({"help", command}).text;
        EXPECT_EQ(0u, help.rfind(usage, 0)) << help;
        // The general command list must hold the same synopsis, indented two spaces, with the
        // "usage: vdsctl [OPTIONS] " prefix removed, as in "  query-lun DEVICE".
        EXPECT_NE(std::string::npos, vdscmd::UsageText().find("  " + usage.substr(std::string("usage: vdsctl [OPTIONS] ").size())))
            << usage;
    }
}
