/*
 * Copies argv's arguments into owned strings.
 */
#include "program_arguments.h"

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    // Needs argc >= 1; 1 gives an empty list.
    return std::vector<std::string>(argv + 1, argv + argc);
}
