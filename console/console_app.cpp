/*
 * Binds the shared application class to the console: log messages go to the system log, and bundle
 * information comes from the main bundle.
 */
#include "console/console_app.h"

#include "platform/foundation/log_sink.h"

LumaphoreControllApp::LumaphoreControllApp(int& argc, char** argv) : support::QuorvanApplication(argc, argv, false) {}

void LumaphoreControllApp::writeStringToLog(const std::string& message) { platform::writeToSystemLog(message); }

platform::BundleInfo LumaphoreControllApp::applicationMainBundle() const { return platform::mainBundleInfo(); }
