// The confinement on Windows is the parent's: the child starts in a job
// that allows it no further process and ends it with its handle, under a
// restricted token (child_process_windows.cpp).  Nothing is left for the
// child to do itself.
#include "sandbox.hpp"

namespace plughost::sandbox {

namespace {
Level level;
} // namespace

void protectParent() {}

void confineChild(bool enabled) { level.state = enabled ? Level::confined : Level::disabled; }

Level reached() { return level; }

std::uint32_t deniedSoFar() { return 0; }

void endDescendants() {}

} // namespace plughost::sandbox
