#pragma once

#include "FirmwareReceiver.h"

#include <cstdio>
#include <string>

namespace readersim {

// What the simulated reader is told on its command line.
struct Options {
    std::string dir;
    std::string name = "ttyACM0";
    std::string ending = "\r\n";
    std::string version = "2.10";
    std::string serial = "7001234";
    bool silent = false;
    double delay = 0;
    bool answerVersion = true;
    bool answerSerial = true;
    bool echo = false;
    bool stay = false;
    readersim::FirmwareOptions firmware;
};

// Prints the command line's help (to standard error unless told otherwise).
void usage(std::FILE* stream = stderr);
// Reads the command line into options; false (after a message) when it is wrong.
bool parseOptions(int argc, char** argv, Options& options);

} // namespace readersim
