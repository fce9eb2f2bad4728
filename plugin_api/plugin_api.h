/*
 * plugin_api.h - the C interface of a function plug-in.
 *
 * A plug-in is a shared library (<identifier>.dll on Windows, <identifier>.so
 * elsewhere) that supplies one numeric function to a host through four
 * C-linkage exports: init, eval, getLastError and return_test_yaml.
 *
 * Calling convention
 *   eval(functionName, argCount, inputs, reserved, pointCount, outputs)
 *   evaluates the function over a block of pointCount points.  inputs[k]
 *   points to pointCount doubles holding argument k at every point; outputs
 *   receives pointCount doubles.  All arrays belong to the host; the plug-in
 *   neither keeps nor frees them.  outputs may be the same array as one of
 *   the inputs.  reserved is never read.
 *
 *   eval checks, in this order:
 *     1. functionName equals the plug-in's identifier (strcmp, case matters);
 *     2. argCount equals the plug-in's argument count;
 *     3. pointCount <= 0 returns 1 at once, touching neither array;
 *     4. each point i = 0, 1, ... is computed and stored in outputs[i].
 *   It stops at the first failing point: outputs before it hold their
 *   values, outputs after it are untouched.  A point that fails the
 *   output check (NaN or infinite value) keeps its value in outputs[i].
 *
 * Result codes
 *   PLUGIN_OK (1) for success, PLUGIN_FAILED (0) for failure.
 *
 * Last error
 *   A failing eval stores a pointer to a constant message in a slot shared
 *   by all callers of the library; getLastError returns it.  The slot is
 *   null until the first failure, is never cleared (a successful call leaves
 *   an earlier message in place) and holds static strings only: never free
 *   them; they stay valid while the library is loaded.
 *
 * Threads
 *   eval keeps no state but the slot and may be called from many threads at
 *   once on separate arrays.  The slot is read and written as one atomic
 *   word: a reader sees null or a valid message, but after simultaneous
 *   failures it holds whichever message was stored last.
 *
 * Floating point
 *   Results are IEEE 754 double in round-to-nearest, with the platform C
 *   library's pow; a host running with flush-to-zero or another rounding
 *   mode gets other last bits.  eval raises no floating-point exception that
 *   the function's written formula does not raise itself.
 *
 * Functions
 *   Each function's identifier, arguments, messages and test-case
 *   identifier are in the descriptor.hpp of its folder (the shape of a
 *   descriptor is in plugin_descriptor.hpp); the README lists the family.
 */
#ifndef PLUGIN_API_H
#define PLUGIN_API_H

#if defined(_WIN32)
#define PLUGIN_API_EXPORT __declspec(dllexport)
#else
#define PLUGIN_API_EXPORT __attribute__((visibility("default")))
#endif

#define PLUGIN_OK 1
#define PLUGIN_FAILED 0

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1.  Has no effect; the argument is ignored and need not be passed. */
typedef int plugin_init_fn(void *ignored);

/* Evaluates the function over a block of points (see above). */
typedef int plugin_eval_fn(const char *functionName, int argCount, const double *const *inputs,
                           void *reserved, int pointCount, double *outputs);

/* The message of the most recent failing eval, or null before any failure. */
typedef const char *plugin_get_last_error_fn(void);

/* A constant string naming the plug-in's test description; never null. */
typedef const char *plugin_return_test_yaml_fn(void);

/* The exports, for the plug-ins' own definitions and for hosts that link
   directly.  Hosts that load at run time resolve these names and cast the
   result to a pointer to the matching typedef. */
#ifdef PLUGIN_API_DECLARE_EXPORTS
PLUGIN_API_EXPORT plugin_init_fn init;
PLUGIN_API_EXPORT plugin_eval_fn eval;
PLUGIN_API_EXPORT plugin_get_last_error_fn getLastError;
PLUGIN_API_EXPORT plugin_return_test_yaml_fn return_test_yaml;
#endif

#ifdef __cplusplus
}
#endif

#endif /* PLUGIN_API_H */
