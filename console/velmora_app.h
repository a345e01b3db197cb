#pragma once

#include <QApplication>

struct ConsoleOptions;

// The application: names itself, starts the socket layer, runs the console modally and ends when it
// closes.
class CvelmoraApp : public QApplication {
    Q_OBJECT

public:
    CvelmoraApp(int& argc, char** argv);

    // Runs the whole program; returns false so that no message loop of the application's own follows.
    bool InitInstance(const ConsoleOptions& options);
};
