#include "velmora_cli.h"

int main(int argc, char** argv)
{
    return RunCli(std::vector<std::string>(argv + 1, argv + argc), stdin, stdout, stderr);
}
