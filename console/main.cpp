#include "velmora_app.h"

int main(int argc, char** argv)
{
    CvelmoraApp app(argc, argv);
    app.InitInstance();
    return 0;
}
