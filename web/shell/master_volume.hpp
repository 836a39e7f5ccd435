#pragma once
// The console's master volume on the system mixer: amixer through the PulseAudio control first,
// then pactl, then the plain ALSA mixer, then the volume stored in type.txt.
#include <string>

namespace qiv::web::shell {

// The fixed amixer of the console (/usr/bin/amixer); QIV_AMIXER_PATH replaces it (tests).
std::string fixed_amixer_path();

// 0..100; never fails (50 when nothing can be read).
int get_volume();
// Clamps to 0..100 as a whole number and sets it; true when the mixer reads back within 2.
// The read-back value is stored in type.txt. False with `error` otherwise.
bool set_volume(double value, std::string* error = nullptr);

}  // namespace qiv::web::shell
