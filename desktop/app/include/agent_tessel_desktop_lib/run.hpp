#pragma once

namespace agent_tessel_desktop_lib {

// Builds the application and runs it until its loop ends; returns the exit status.
int run(int argc, char** argv);

// Whether any argument, the program path included, is exactly "--background".
bool started_in_background(int argc, char** argv);

}  // namespace agent_tessel_desktop_lib
