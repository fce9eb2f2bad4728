// The interface header used from C++: the typedefs match the exports'
// declarations, so a host's function pointers cannot drift from them.
#define PLUGIN_API_DECLARE_EXPORTS
#include "plugin_api.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(eval), plugin_eval_fn>);
static_assert(std::is_same_v<decltype(init), plugin_init_fn>);
static_assert(std::is_same_v<decltype(getLastError), plugin_get_last_error_fn>);
static_assert(std::is_same_v<decltype(return_test_yaml), plugin_return_test_yaml_fn>);
static_assert(std::is_same_v<plugin_eval_fn,
                             int(const char *, int, const double *const *, void *, int, double *)>);

int main() { return PLUGIN_OK == 1 && PLUGIN_FAILED == 0 ? 0 : 1; }
