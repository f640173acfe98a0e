/*
 * Reads the simulator's command line into Options and prints its help. parseOptions() starts from
 * the OMBRIX_DEVICE_DIR default, then takes the arguments left to right, so a later option
 * overrides an earlier one. An option that needs a value takes the next argument through the value
 * lambda, and the firmware options go to parseFirmwareOption() with the same lambda. It returns
 * false after a message, or ends the process for --version and --help.
 */
#include "Options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace readersim {

void usage(std::FILE* stream)
{
    // The firmware options' lines from kFirmwareUsage go in at the %s, between the simulator's own
    // options and the text about standard input.
    std::fprintf(stream,
                 "usage: ombrix-reader-sim [options]\n"
                 "  --dir DIR          where the device link is made (default $OMBRIX_DEVICE_DIR, else .)\n"
                 "  --name NAME        name of the link (default ttyACM0)\n"
                 "  --ending E         line ending after each scan: none, cr, lf, crlf (default crlf)\n"
                 "  --firmware-version V  firmware version answered to $VERSION? (default 2.10)\n"
                 "  --serial S         serial number answered to $SERIAL? (default 7001234)\n"
                 "  --silent           never answer anything (not a reader)\n"
                 "  --delay SECONDS    answer every request this late\n"
                 "  --only version|serial  answer only one of the two device-information requests\n"
                 "  --echo             send back every line received\n"
                 "  --stay             keep running after standard input ends\n"
                 "  --version          print the simulator's own version and exit\n"
                 "  --help             print this help and exit\n"
                 "%s"
                 "standard input: a line is a scan; /unplug, /plug, /quit, /help are commands;\n"
                 "  /picture [half] [FILE] sends an in-band picture (FILE: raw 768x768 grey bytes)\n",
                 readersim::kFirmwareUsage);
}

bool parseOptions(int argc, char** argv, Options& options)
{
    const char* envDir = std::getenv("OMBRIX_DEVICE_DIR");
    // An unset and an empty variable both mean the current directory; --dir below still overrides
    // it.
    options.dir = envDir && *envDir ? envDir : ".";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it; false when arg is the last one. It is
        // called inside the branch conditions, so most options missing their value match no branch
        // and end at "unknown or incomplete option".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--dir" && value(v)) {
            options.dir = v;
        } else if (arg == "--name" && value(v)) {
            // The link is made at dir + "/" + name, so a slash would put it in another directory.
            if (v.empty() || v.find('/') != std::string::npos) {
                std::fprintf(stderr, "ombrix-reader-sim: --name must be a plain file name\n");
                return false;
            }
            options.name = v;
        } else if (arg == "--ending" && value(v)) {
            if (v == "none")
                options.ending.clear();
            else if (v == "cr")
                options.ending = "\r";
            else if (v == "lf")
                options.ending = "\n";
            else if (v == "crlf")
                options.ending = "\r\n";
            else {
                std::fprintf(stderr, "ombrix-reader-sim: unknown ending '%s'\n", v.c_str());
                return false;
            }
        } else if (arg == "--firmware-version" && value(v)) {
            options.version = v;
        } else if (arg == "--version" && i + 1 < argc && argv[i + 1][0] != '-') {
            // The older spelling of --firmware-version, still read so that existing scripts work.
            options.version = argv[++i];
            std::fprintf(stderr, "ombrix-reader-sim: --version %s is read as --firmware-version %s\n",
                         options.version.c_str(), options.version.c_str());
        } else if (arg == "--version") {
            // Reached only when --version is last or is followed by an argument starting with '-';
            // "--version 3.00" is taken by the branch above instead.
            std::printf("ombrix-reader-sim %s\n", OMBRIX_VERSION);
            std::exit(0);
        } else if (arg == "--serial" && value(v)) {
            options.serial = v;
        } else if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--delay" && value(v)) {
            char* end = nullptr;
            options.delay = std::strtod(v.c_str(), &end);
            // The whole text must be a number of seconds, not negative, as --restart-delay also
            // requires.
            if (end == v.c_str() || *end || options.delay < 0) {
                std::fprintf(stderr, "ombrix-reader-sim: --delay needs a number of seconds\n");
                return false;
            }
        } else if (arg == "--only" && value(v)) {
            if (v != "version" && v != "serial") {
                std::fprintf(stderr, "ombrix-reader-sim: --only takes version or serial\n");
                return false;
            }
            // Exactly one of the two requests is answered; a second --only replaces the first.
            options.answerVersion = v == "version";
            options.answerSerial = v == "serial";
        } else if (arg == "--echo") {
            options.echo = true;
        } else if (arg == "--stay") {
            options.stay = true;
        } else if (bool ok = true; readersim::parseFirmwareOption(arg, value, options.firmware, ok)) {
            // parseFirmwareOption() has already printed the message; a recognised firmware option
            // with a bad value ends the parse.
            if (!ok)
                return false;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "ombrix-reader-sim: unknown or incomplete option '%s'\n", arg.c_str());
            // The help goes to standard error here, after the complaint.
            usage();
            return false;
        }
    }
    return true;
}

} // namespace readersim
