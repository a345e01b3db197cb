#include "program_arguments.h"
#include "velmora_cli.h"

int main(int argc, char** argv)
{
    return RunCli(ProgramArguments(argc, argv), stdin, stdout, stderr);
}
