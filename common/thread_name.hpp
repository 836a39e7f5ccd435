#pragma once
// Names the calling thread as ps, top and /proc/<pid>/task/*/comm show it, so a busy or stuck
// thread says what it does. Linux keeps 15 bytes: a longer name is cut there. Names are ASCII.
#include <string_view>

namespace qiv::common {

void name_this_thread(std::string_view name);

}  // namespace qiv::common
