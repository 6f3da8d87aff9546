#pragma once
#include <string>

namespace testsupport {

// Points HOME and the XDG folders at a fresh private folder so that tests never touch the
// real user's settings, logs or movies. Called by the test mains before Qt starts.
// The folder is removed at exit unless LUMAPHORE_KEEP_TEST_HOME is set.
void isolateHome();

// The private folder isolateHome() made (empty before it ran).
const std::string& testHome();

}  // namespace testsupport
