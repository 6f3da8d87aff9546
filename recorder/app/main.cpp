// Lumaphore: the recorder. One program, installed under the name of each instance.
#include "recorder/app/lumaphore_application.h"

int main(int argc, char** argv) { return app::runLumaphoreApplication(argc, argv); }
