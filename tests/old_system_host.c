/* A minimal C host, compiled on the system under test with that system's
   compiler and C library: loads each plug-in given with dlopen, as a
   modelling program written in C would, and prints every result as its
   bits, so that runs on two systems can be compared with diff.
   Usage: old_system_host PLUGIN_DIR */
#include "plug_functions/plugin_api.h"

#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define MAX_ARGS 6
#define POINTS 8

struct Case {
  const char *identifier;
  int argCount;
  double inputs[MAX_ARGS][POINTS];
};

/* Ordinary points and edges; the last point of the first two blocks fails
   (a negative temperature, a NaN with a zero reference), so the stop and
   the message are compared too. */
static const struct Case cases[] = {
    {"PLUG_heliumHeatCap_v1", 1, {{0.0, 1.5, 2.1768, 2.5, 4.3, 15.0, 299.9, -1.0}}},
    {"PLUG_ratioStep_v1",
     2,
     {{2.0, 2.0, -4.0, 1e-300, 3.0, -0.0, 7.0, 0.0},
      {0.5, 1.0, 3.0, 1e-301, -2.9999999999999996, 0.0, 1e308, NAN}}},
    {"PLUG_bandRelax_v1",
     6,
     {{0.0, 1.0, 2.5, -3.0, 1e-310, 4.0, 100.0, -0.0},
      {1.0, 0.0, 2.0, 0.0, 0.0, 4.5, -1.0, 0.0},
      {0.5, 2.0, 0.0, -1.0, 1.0, 3.0, 99.0, 0.0},
      {0.25, 0.5, 1.0, 0.75, 2.0, 0.0, 0.5, 1.0},
      {0.1, 0.0, 1.0, 0.3, 0.0, 0.5, 0.9, 0.0},
      {0.9, 1.0, 0.0, 0.7, 1.0, 0.5, 0.1, 1.0}}},
};

static uint64_t bits(double value) {
  uint64_t word;
  memcpy(&word, &value, sizeof word);
  return word;
}

static int run(const char *dir, const struct Case *c) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.so", dir, c->identifier);
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    printf("%s: dlopen failed: %s\n", c->identifier, dlerror());
    return 1;
  }
  /* Through a union: ISO C has no conversion from void * to a function pointer. */
  union {
    void *object;
    plugin_eval_fn *eval;
    plugin_get_last_error_fn *getLastError;
  } eval, lastError;
  eval.object = dlsym(library, "eval");
  lastError.object = dlsym(library, "getLastError");
  if (!eval.object || !lastError.object) {
    printf("%s: an export is missing\n", c->identifier);
    return 1;
  }
  const double *inputs[MAX_ARGS];
  for (int k = 0; k < c->argCount; ++k)
    inputs[k] = c->inputs[k];
  double outputs[POINTS];
  for (int i = 0; i < POINTS; ++i)
    outputs[i] = -1.0; /* what an untouched element holds */
  const int ok = eval.eval(c->identifier, c->argCount, inputs, NULL, POINTS, outputs);
  const char *message = lastError.getLastError();
  printf("%s: eval %d, last error %s\n", c->identifier, ok, message ? message : "(none)");
  for (int i = 0; i < POINTS; ++i)
    printf("  %d %016llx %.17g\n", i, (unsigned long long)bits(outputs[i]), outputs[i]);
  dlclose(library);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PLUGIN_DIR\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    status |= run(argv[1], &cases[i]);
  return status;
}
