#pragma once

#include <cstdio>
#include <string>

// One line of the simulator's own output, which the tests wait for ("reader-sim: ready").
inline void say(const std::string& line)
{
    std::fprintf(stdout, "reader-sim: %s\n", line.c_str());
    std::fflush(stdout);
}
