// Lumaphore Control: the console that drives a grid of recorders.
#include "console/console_application.h"

int main(int argc, char** argv) { return runConsoleApplication(argc, argv); }
