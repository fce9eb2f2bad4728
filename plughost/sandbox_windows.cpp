// The confinement on Windows is the parent's: the child starts in a job
// that allows it no further process and ends it with its handle, under a
// restricted token (child_process_windows.cpp).  Nothing is left for the
// child to do itself.
#include "sandbox.hpp"

namespace plughost::sandbox {

void storeLevel(const Level &level, Record &record); // sandbox.cpp

void protectParent() {}

void confineChild(bool enabled, Record *record) {
  Level level;
  level.state = enabled ? Level::confined : Level::disabled;
  if (record)
    storeLevel(level, *record);
}

void endDescendants() {}

} // namespace plughost::sandbox
