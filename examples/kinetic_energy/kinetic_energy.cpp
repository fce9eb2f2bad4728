// The example plug-in: the descriptor's facts plus the computation at one
// point.  The frame supplies the four exports, the order of the checks and
// the output check.
#include "descriptor.hpp"
#include "plug_functions/plugin_frame.hpp"

#include <math.h>

namespace {

struct KineticEnergy : kinetic_energy::Descriptor {
  static const char *domainError(double mass, double /*speed*/) {
    return mass < 0 ? domainMessages[0] : nullptr;
  }

  // The written order, (0.5 * mass) * speed^2, with the square taken by the
  // C library's pow like every power of the family, never as speed * speed.
  static double compute(double mass, double speed) { return 0.5 * mass * pow(speed, 2); }
};

} // namespace

PLUGIN_DEFINE_EXPORTS(KineticEnergy)
