#pragma once
// The console program's start: the application object, its identity, registered defaults and the
// main window.
int runConsoleApplication(int argc, char** argv);
