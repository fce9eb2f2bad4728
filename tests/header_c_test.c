/* The interface header must compile as plain C, both for hosts and with the
   export declarations that the plug-ins use. */
#define PLUGIN_API_DECLARE_EXPORTS
#include "plugin_api.h"

#include <stddef.h>

static plugin_eval_fn *evalPointer = NULL;
static plugin_init_fn *initPointer = NULL;
static plugin_get_last_error_fn *lastErrorPointer = NULL;
static plugin_return_test_yaml_fn *testYamlPointer = NULL;

int main(void) {
  return (evalPointer || initPointer || lastErrorPointer || testYamlPointer || PLUGIN_OK != 1 ||
          PLUGIN_FAILED != 0);
}
