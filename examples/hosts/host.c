/* A C host: loads PLUG_ratioStep_v1 from the folder given, evaluates three
   points and one that fails.
   cc -I PREFIX/include host.c -ldl -o host && ./host PREFIX/lib/plug_functions/plugins */
#include <plug_functions/plugin_api.h>

#include <dlfcn.h>
#include <math.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN_FOLDER\n", argv[0]);
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/PLUG_ratioStep_v1.so", argv[1]);
  /* RTLD_LOCAL: every plug-in exports the same four names. */
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  plugin_eval_fn *eval = (plugin_eval_fn *)dlsym(lib, "eval");
  plugin_get_last_error_fn *lastError = (plugin_get_last_error_fn *)dlsym(lib, "getLastError");
  if (!eval || !lastError) {
    fprintf(stderr, "%s lacks eval or getLastError\n", path);
    return 1;
  }

  /* One array per argument: reference, then value. */
  const double reference[] = {2.0, 1.0, 0.0};
  const double value[] = {1.0, 0.25, 0.0};
  const double *inputs[] = {reference, value};
  double out[3];
  if (eval("PLUG_ratioStep_v1", 2, inputs, NULL, 3, out) != PLUGIN_OK) {
    fprintf(stderr, "eval failed: %s\n", lastError());
    return 1;
  }
  printf("%.17g %.17g %.17g\n", out[0], out[1], out[2]);

  /* A failing point: the result code says so, then getLastError why. */
  const double one[] = {1.0}, nan[] = {NAN};
  const double *failing[] = {one, nan};
  double result;
  if (eval("PLUG_ratioStep_v1", 2, failing, NULL, 1, &result) != PLUGIN_OK)
    printf("failed: %s\n", lastError());
  dlclose(lib);
  return 0;
}
