#include <memory>

#include "agent_tessel_desktop_lib/run.hpp"

// JavaScriptCore (built without RTTI) releases its own shared_ptr control blocks through
// the out-of-line part of libstdc++'s release, _M_release_last_use_cold. The executable
// provides that function to every library, so under UBSan's vptr check the copy an
// instrumented file emitted would find JavaScriptCore's blocks of no known type and end the
// process (when the page's shared script context is released, idle for 10 seconds). This
// file is built without the vptr check and links first: its copy of the class's out-of-line
// members is the one the program keeps.
template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;

int main(int argc, char** argv) {
  return agent_tessel_desktop_lib::run(argc, argv);
}
