#include "velmora_app.h"

#include <clocale>

int main(int argc, char** argv)
{
    // The hex converters work in the locale's character set.
    std::setlocale(LC_ALL, "");
    CvelmoraApp app(argc, argv);
    app.InitInstance();
    return 0;
}
