// cplhost: loads a Control Panel applet library by name and sends it the
// applet messages as Control Panel does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <platform/errors.h>
#include <platform/library.h>
#include <platform/text.h>
#include <ui/backend.h>
#include <ui/cpl.h>
#include <ui/resources.h>

namespace {

// parse fills these in. library stays empty until the first argument that is not an option.
struct Options {
    bool list = false;
    std::string ui = "fltk";
    std::string script;
    std::string transcript;
    std::string screenshots;
    std::string library;
    int applet = 0;
    std::vector<std::string> parameters;  // opens with CPL_STARTWPARMSW
};

// Printed to standard output for --help, and to standard error after a refused command line.
constexpr const char* kUsage =
    "usage: cplhost [--list] [--ui=headless|fltk] [--script FILE] [--transcript FILE]\n"
    "               [--screenshots DIR] [--applet N] LIBRARY [PARAMETERS...]\n"
    "       cplhost --help\n";

// What a headless script may say; the ids are the controls' ids, as `show`
// prints them.
constexpr const char* kHelp =
    "  --list            the applets the library holds\n"
    "  --ui=headless     no window: user actions come from --script, and what the\n"
    "                    user would see goes to --transcript (or standard output)\n"
    "  --ui=fltk         a window (the default)\n"
    "  --applet N        the library's applet N (default 0)\n"
    "  --screenshots DIR with --ui=fltk and a --script: save a PNG of each window\n"
    "                    as the script shows it (sheet-subsystems.png, ...) in DIR\n"
    "\n"
    "Headless script: one action a line on the window in front (a dialog opened\n"
    "by an action is in front until it closes); blank lines and lines that start\n"
    "with # are skipped. The transcript shows each action after \"> \" and\n"
    "\"(refused)\" after one that could not be done; a refused line makes the\n"
    "exit status 1.\n"
    "  show               describe the window: its tabs and each control with its id\n"
    "  click ID           press the button ID (1 is OK, 2 is Cancel)\n"
    "  type ID TEXT       replace the text of the edit control ID (the rest of the line)\n"
    "  select ID ROW      select row ROW (from 0) of the list ID\n"
    "  dblclick ID [ROW]  double-click the list ID (on row ROW)\n"
    "  tab N              show page N (from 0) of a property sheet\n"
    "  close              close the window as its close box does\n"
    "A message box is written to the transcript and answers OK by itself. When the\n"
    "script ends, the windows still open are closed.\n"
    "\n"
    "Exit status: 0 done; 1 the library or applet failed, or a script line was\n"
    "refused; 2 the command line was refused.\n";

// Accepts both "--ui=fltk" and "--ui fltk", advancing i past a separate value. A longer word that
// shares the prefix, such as "--uix", is rejected because the character after the name is neither
// '=' nor the end. A name given last, with nothing after it, returns false.
bool value_of(int argc, char** argv, int& i, const char* name, std::string& out) {
    const size_t n = std::strlen(name);
    if (std::strncmp(argv[i], name, n) != 0) return false;
    if (argv[i][n] == '=') {
        out = argv[i] + n + 1;
        return true;
    }
    if (argv[i][n] == 0 && i + 1 < argc) {
        out = argv[++i];
        return true;
    }
    return false;
}

// On refusal `fault` names what was wrong with the line.
bool parse(int argc, char** argv, Options& o, std::string& fault) {
    for (int i = 1; i < argc; ++i) {
        std::string applet;
        // Once LIBRARY is set, every later argument becomes a parameter, options included:
        // "cplhost lib.so --list" passes "--list" to the applet.
        if (!o.library.empty()) {
            o.parameters.emplace_back(argv[i]);
        } else if (std::strcmp(argv[i], "--list") == 0) {
            o.list = true;
        } else if (value_of(argc, argv, i, "--ui", o.ui) || value_of(argc, argv, i, "--script", o.script) ||
                   value_of(argc, argv, i, "--transcript", o.transcript) ||
                   value_of(argc, argv, i, "--screenshots", o.screenshots)) {
        } else if (value_of(argc, argv, i, "--applet", applet)) {
            char* end = nullptr;
            const long n = std::strtol(applet.c_str(), &end, 10);
            // Only whole decimal numbers from 0 to 255 pass: "3x" fails on *end and "-1" fails the
            // range check.
            if (applet.empty() || *end || n < 0 || n > 255) {
                fault = "--applet \"" + applet + "\" is not an applet number";
                return false;
            }
            o.applet = static_cast<int>(n);
        } else if (argv[i][0] == '-') {
            // For example, "--script" given last reaches this branch and is reported as needing a
            // value, while "--scriptx" is reported as an unknown option.
            const bool valued = std::strchr(argv[i], '=') == nullptr &&
                                (!std::strcmp(argv[i], "--ui") || !std::strcmp(argv[i], "--script") ||
                                 !std::strcmp(argv[i], "--transcript") || !std::strcmp(argv[i], "--screenshots") ||
                                 !std::strcmp(argv[i], "--applet"));
            fault = valued ? std::string(argv[i]) + " needs a value" : "unknown option \"" + std::string(argv[i]) + "\"";
            return false;
        } else {
            o.library = argv[i];
        }
    }
    // Checked after the loop, so when --ui appears more than once, the last value is the one that
    // counts.
    if (o.ui != "headless" && o.ui != "fltk") {
        fault = "--ui \"" + o.ui + "\" is not a user interface: give headless or fltk";
        return false;
    }
    if (o.library.empty()) {
        fault = "no LIBRARY given";
        return false;
    }
    return true;
}

std::string module_string(HMODULE module, int id) {
    const char16_t* text = ui::find_string(module, static_cast<UINT>(id));
    // An id the module has no string for gives an empty string.
    return text ? platform::wide_to_utf8_lossy(text) : std::string();
}


}  // namespace

int main(int argc, char** argv) {
    Options options;
    // --help is honored only as the sole argument; alongside other arguments, parse rejects it as
    // an unknown option and the exit status is 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::string fault; !parse(argc, argv, options, fault)) {
        std::fprintf(stderr, "cplhost: %s\n", fault.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The applet stays loaded until the host exits, as Control Panel keeps
    // it: the platform state inside it (COM, the transport to the service)
    // is made once per process and has no unload.
    const HMODULE module = LoadLibraryA(options.library.c_str());
    if (!module) {
        const DWORD error = GetLastError();
        // 126 is also what a library that exists but cannot be loaded gives: tell the two apart.
        std::error_code missing;
        // A name without '/' is looked up through the library path. For example, a missing
        // "./x.so" is reported as "no such file", and "libx.so" as "not found in the library
        // path". The error_code overload of exists does not throw.
        const bool named = options.library.find('/') != std::string::npos;
        const char* cause = !named ? "not found in the library path"
                            : !std::filesystem::exists(options.library, missing)
                                ? "no such file"
                                : "not a library this program can load, or a library it needs is missing";
        if (error == ERROR_MOD_NOT_FOUND)
            std::fprintf(stderr, "cplhost: cannot load %s: %s (%u)\n", options.library.c_str(), cause, error);
        else
            std::fprintf(stderr, "cplhost: cannot load %s (%u)\n", options.library.c_str(), error);
        return 1;
    }
    const auto applet = platform::get_proc<APPLET_PROC>(module, "CPlApplet");
    if (!applet) {
        std::fprintf(stderr, "cplhost: %s exports no CPlApplet\n", options.library.c_str());
        return 1;
    }
    // A zero answer to CPL_INIT means the applet failed to start.
    if (applet(nullptr, CPL_INIT, 0, 0) == 0) {
        std::fprintf(stderr, "cplhost: the applet refused to start\n");
        return 1;
    }
    const LONG count = applet(nullptr, CPL_GETCOUNT, 0, 0);
    // A negative count is treated as zero, so none of the loops over applets run.
    std::vector<CPLINFO> infos(count > 0 ? count : 0);
    // The applet fills in each CPLINFO; its lData is passed back later with CPL_DBLCLK and
    // CPL_STOP.
    for (LONG i = 0; i < count; ++i) applet(nullptr, CPL_INQUIRE, i, reinterpret_cast<LPARAM>(&infos[i]));

    int status = 0;
    if (options.list) {
        for (LONG i = 0; i < count; ++i)
            std::printf("%d\ticon %d\t%s\t%s\n", i, infos[i].idIcon, module_string(module, infos[i].idName).c_str(),
                        module_string(module, infos[i].idInfo).c_str());
    } else if (options.applet < 0 || options.applet >= count) {
        std::fprintf(stderr, "cplhost: the library holds no applet %d\n", options.applet);
        status = 1;
    } else {
        std::ifstream scriptFile;
        std::istringstream noScript;
        std::ofstream transcriptFile;
        if (!options.script.empty()) {
            scriptFile.open(options.script);
            if (!scriptFile) {
                std::fprintf(stderr, "cplhost: cannot read %s\n", options.script.c_str());
                return 1;
            }
        }
        if (!options.transcript.empty()) transcriptFile.open(options.transcript);
        // Without a script, an empty stream stands in, so the headless backend receives no user
        // actions.
        std::istream& script = options.script.empty() ? static_cast<std::istream&>(noScript) : scriptFile;
        std::ostream& transcript = options.transcript.empty() ? std::cout : transcriptFile;

        // The fltk backend gets the script only when one was named. A null backend means no window
        // could be opened.
        std::unique_ptr<ui::Backend> backend = options.ui == "fltk" ? ui::make_fltk_backend(options.screenshots, options.script.empty() ? nullptr : &script)
                                                                    : ui::make_headless_backend(script, transcript);
        if (!backend) {
            std::fprintf(stderr, "cplhost: cannot open a window on the display\n");
            status = 1;
        } else {
            // The backend is installed only while the applet's message runs, and cleared right
            // after it returns.
            ui::set_backend(std::move(backend));
            const LONG_PTR data = infos[options.applet].lData;
            LONG result;
            if (options.parameters.empty()) {
                result = applet(nullptr, CPL_DBLCLK, options.applet, data);
            } else {
                std::string joined;
                // Parameters are joined with single spaces, so {"a", "b c"} becomes "a b c" and
                // the original argument boundaries are lost.
                for (const auto& p : options.parameters) joined += (joined.empty() ? "" : " ") + p;
                const std::u16string wide = platform::utf8_to_wide_lossy(joined);
                // wide stays alive until the call returns, which keeps the pointer passed as
                // lParam valid for the applet.
                result = applet(nullptr, CPL_STARTWPARMSW, options.applet, reinterpret_cast<LPARAM>(wide.c_str()));
            }
            ui::set_backend(nullptr);
            // Any nonzero answer counts as failure and is printed as eight hexadecimal digits.
            if (result != 0) {
                std::fprintf(stderr, "cplhost: the applet answered %08X\n", static_cast<unsigned>(result));
                status = 1;
            }
            // A script that could not be played as written did not do what it says.
            if (const int refused = ui::refused_script_actions(); refused > 0) {
                std::fprintf(stderr, "cplhost: %d script line%s refused\n", refused, refused == 1 ? " was" : "s were");
                status = 1;
            }
        }
    }
    // Every applet is sent CPL_STOP with its own lData before the single CPL_EXIT. This also
    // happens after --list and after an applet number that is out of range.
    for (LONG i = 0; i < count; ++i) applet(nullptr, CPL_STOP, i, infos[i].lData);
    applet(nullptr, CPL_EXIT, 0, 0);
    return status;
}
