#include "program_arguments.h"
#include "velmora_cli.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    bool outputHeldUp = false;
    const int status = RunCli(ProgramArguments(argc, argv), stdin, stdout, stderr, &outputHeldUp);
    // Standard output would block the exit's flush as it blocked the transcript: end without it.
    if (outputHeldUp) {
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
