// The confinement on Windows is the parent's: the child starts in a job of
// its own that allows it no further process and ends it with plughost,
// under a token without privileges at low integrity
// (child_process_windows.cpp).  The child only says which token it got:
// a system may accept such a token and start the child with the user's.
#include "sandbox.hpp"

#include <windows.h>

#include <vector>

namespace plughost::sandbox {

namespace {

Level level;
bool parentConfines = false;

// The integrity level of this process's token and whether it holds any
// privilege beyond the one every token has (passing through folders).
void observeToken(Level &seen) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return;
  std::vector<unsigned char> buffer(4096);
  DWORD size = 0;
  if (GetTokenInformation(token, TokenIntegrityLevel, buffer.data(),
                          static_cast<DWORD>(buffer.size()), &size)) {
    const auto *label = reinterpret_cast<const TOKEN_MANDATORY_LABEL *>(buffer.data());
    const UCHAR count = *GetSidSubAuthorityCount(label->Label.Sid);
    seen.lowIntegrity = count > 0 && *GetSidSubAuthority(label->Label.Sid, count - 1U) <=
                                         SECURITY_MANDATORY_LOW_RID;
  }
  if (GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &size)) {
    const auto *privileges = reinterpret_cast<const TOKEN_PRIVILEGES *>(buffer.data());
    seen.noPrivileges = privileges->PrivilegeCount <= 1;
  }
  CloseHandle(token);
}

} // namespace

void protectParent() { parentConfines = true; }

bool childrenConfined() { return parentConfines; }

void confineChild(bool enabled) {
  level.state = enabled ? Level::confined : Level::disabled;
  if (enabled)
    observeToken(level);
}

Level reached() { return level; }

std::uint32_t deniedSoFar() { return 0; }

void endDescendants() {}

} // namespace plughost::sandbox
