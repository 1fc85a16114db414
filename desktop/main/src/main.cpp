#include "agent_tessel_desktop_lib/run.hpp"

int main(int argc, char** argv) {
  return agent_tessel_desktop_lib::run(argc, argv);
}
