// The block kernels, each on its own: the vector kernels of ratio step and
// band relax, and helium's chunked blocks (its pows first, then the rest of
// the arithmetic row by row) with its short blocks and single points.  The plug-ins' kernel objects
// (helium's from its header) are linked into this program and run inside the plug-ins' eval frame,
// every kernel this CPU supports (not only the one the dispatcher picks) against the frame's point
// loop and the plain transcription.  Every comparison covers the whole memory the call could touch,
// so a written sentinel, a missed point or a store that overtakes an aliased input shows, and the
// result, the message and the floating-point flags must match too, in every rounding mode with
// every combination of the denormal controls (fp_environment.hpp); where traps fire, a kernel traps
// exactly where the point loop does, with each exception unmasked on its own.
#include "band_relax/band_relax.hpp"
#include "call_block.hpp"
#include "fp_environment.hpp"
#include "helium_heat_cap/helium_heat_cap.hpp"
#include "plugin_frame.hpp"
#include "ratio_step/ratio_step.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double denormMin = std::numeric_limits<double>::denorm_min();
const double &sentinel = plughost::untouched;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
using reference::sameBits;

// ---- The functions, in the frame, with and without a kernel ---------------

template <typename Function> struct WithKernel : Function {
  static inline plugin::BlockKernel kernel = nullptr;
  static int computeBlock(const double *const *columns, int pointCount, double *outputs) {
    return kernel(columns, pointCount, outputs);
  }
};

using EvalFn = int (*)(const double *const *inputs, int pointCount, double *outputs);

struct Subject {
  const char *name;
  const reference::Row *row;
  const plugin::VectorKernels *kernels;
  EvalFn scalar;
  EvalFn vector;
  const char *(*scalarError)();
  const char *(*vectorError)();
  void (*useKernel)(plugin::BlockKernel);
  plugin::BlockKernel block = nullptr; // a kernel for every CPU (path "block")
};

template <typename Function, typename VectorFunction = WithKernel<Function>>
Subject subject(const char *name, const reference::Row &row, const plugin::VectorKernels &kernels,
                plugin::BlockKernel block = nullptr) {
  using Scalar = plugin::Frame<Function>;
  using Vector = plugin::Frame<VectorFunction>;
  return {name,
          &row,
          &kernels,
          [](const double *const *inputs, int n, double *out) {
            return Scalar::eval(Function::identifier, Function::argCount, inputs, n, out);
          },
          [](const double *const *inputs, int n, double *out) {
            return Vector::eval(Function::identifier, Function::argCount, inputs, n, out);
          },
          Scalar::lastError,
          Vector::lastError,
          [](plugin::BlockKernel kernel) { WithKernel<Function>::kernel = kernel; },
          block};
}

const Subject ratioStep =
    subject<ratio_step::Function>("ratio_step", reference::ratio, ratio_step::kernels);
const Subject bandRelax =
    subject<band_relax::Function>("band_relax", reference::band, band_relax::kernels);
constexpr plugin::VectorKernels noVectorKernels{};
// Helium as the plug-in runs it: blocks from 16 points through the chunks,
// shorter ones and single points through shortBlock.
struct HeliumAsPlugin : WithKernel<helium_heat_cap::Function> {
  static constexpr int smallestBlock = helium_heat_cap::Chunks::shortest;
  static constexpr plugin::BlockKernel computeShortBlock = helium_heat_cap::shortBlock;
};
const Subject helium = subject<helium_heat_cap::Function, HeliumAsPlugin>(
    "helium", reference::helium, noVectorKernels, helium_heat_cap::Chunks::block);

struct Path {
  const char *name;
  plugin::VectorUnit unit;
};
constexpr Path paths[] = {{"sse2", plugin::VectorUnit::sse2},
                          {"avx2", plugin::VectorUnit::avx2},
                          {"avx512", plugin::VectorUnit::avx512},
                          {"neon", plugin::VectorUnit::neon},
                          {"block", plugin::VectorUnit::none}};

// ---- Floating-point modes ------------------------------------------------

using fp_environment::flagNames;
using fp_environment::Mode;
using fp_environment::modes;
using fp_environment::Outcome;
using fp_environment::runInMode;

// ---- Blocks laid out in one arena ----------------------------------------

using Points = std::vector<std::vector<double>>; // one row of arguments per point

// The arguments of a block in columns of one arena, with sentinels around
// every column and around the output.  `output` places the output: its own
// column, or at `offset` elements from column `aliased`.
struct Layout {
  int aliased = -1;
  int offset = 0;
};

class Arena {
public:
  Arena(const Points &points, int argCount, Layout layout)
      : columns_(static_cast<std::size_t>(argCount)), count_(points.size()), layout_(layout),
        stride_(count_ + 2 * margin), memory_((columns_ + 1) * stride_, sentinel) {
    for (std::size_t i = 0; i < count_; ++i)
      for (std::size_t k = 0; k < columns_; ++k)
        memory_[k * stride_ + margin + i] = points[i][k];
  }

  // Allocates nothing: a trap test may abandon the call midway.
  int eval(EvalFn fn) {
    std::array<const double *, reference::maxArgCount> inputs{};
    for (std::size_t k = 0; k < columns_; ++k)
      inputs[k] = column(k);
    double *output = layout_.aliased < 0
                         ? column(columns_)
                         : column(static_cast<std::size_t>(layout_.aliased)) + layout_.offset;
    return fn(inputs.data(), static_cast<int>(count_), output);
  }

  [[nodiscard]] const std::vector<double> &memory() const { return memory_; }
  [[nodiscard]] double output(int i) const { return memory_[columns_ * stride_ + margin + i]; }

private:
  static constexpr std::size_t margin = 8;
  double *column(std::size_t k) { return memory_.data() + k * stride_ + margin; }

  std::size_t columns_;
  std::size_t count_;
  Layout layout_;
  std::size_t stride_;
  std::vector<double> memory_;
};

std::string describe(const Points &points, std::size_t i) {
  std::ostringstream text;
  text << "point " << i << " (argument bits";
  if (i < points.size())
    for (double arg : points[i])
      text << ' ' << bits(arg);
  text << ')';
  return text.str();
}

// ---- The fixture ------------------------------------------------------------

// The modes a test compares in: all of them, or the four roundings under
// one setting of the denormal controls (`controls`, counted in modes()).
constexpr std::size_t everyControl = SIZE_MAX;
constexpr std::size_t roundingCount = 4;

struct Param {
  const Subject *subject;
  Path path;
  std::size_t controls = everyControl;
};

void PrintTo(const Param &param, std::ostream *os) {
  *os << param.subject->name << '/' << param.path.name;
}

class Kernel : public ::testing::TestWithParam<Param> {
protected:
  void SetUp() override {
    const Param &param = GetParam();
    const plugin::BlockKernel kernel = param.path.unit == plugin::VectorUnit::none
                                           ? param.subject->block
                                           : (*param.subject->kernels)[param.path.unit];
    if (!kernel)
      GTEST_SKIP() << param.path.name << " kernels are not built for this target";
    if (!plugin::cpuSupports(param.path.unit))
      GTEST_SKIP() << "this CPU has no " << param.path.name;
    param.subject->useKernel(kernel);
  }

  const Subject &subject() const { return *GetParam().subject; }
  std::span<const Mode> testedModes() const {
    const std::span<const Mode> all = modes();
    const std::size_t controls = GetParam().controls;
    return controls == everyControl ? all : all.subspan(controls * roundingCount, roundingCount);
  }
  int argCount() const { return subject().row->argCount; }

  // One block through the kernel and through the point loop, on identical
  // arenas: same result, message, flags and every bit of the arena; with
  // separate outputs also the transcription's values in the same mode.
  void compare(const Points &points, Layout layout = {}, const Mode &mode = modes()[0]) {
    Arena vectorArena(points, argCount(), layout);
    Arena scalarArena(points, argCount(), layout);
    const Outcome vector =
        runInMode(mode, [&] { return evalAfterPresetFlags(vectorArena, subject().vector); });
    const Outcome scalar =
        runInMode(mode, [&] { return evalAfterPresetFlags(scalarArena, subject().scalar); });
    ++comparedBlocks;
    comparedPoints += static_cast<long long>(points.size());
    ASSERT_EQ(vector.result, scalar.result) << mode.name;
    if (vector.result == 0) {
      ASSERT_STREQ(subject().vectorError(), subject().scalarError()) << mode.name;
    }
    ASSERT_EQ(flagNames(vector.flags), flagNames(scalar.flags))
        << mode.name << ", flags of the block of " << points.size() << ", " << describe(points, 0);
    const std::vector<double> &v = vectorArena.memory();
    const std::vector<double> &s = scalarArena.memory();
    const auto differs = std::mismatch(v.begin(), v.end(), s.begin(), sameBits);
    ASSERT_TRUE(differs.first == v.end())
        << mode.name << ": arena element " << (differs.first - v.begin()) << " is "
        << *differs.first << " through the kernel, " << *differs.second
        << " through the point loop; block of " << points.size();
    if (layout.aliased < 0)
      compareWithTranscription(points, vectorArena, vector.result, mode);
  }

  // The flags a host that never clears them left raised before the call
  // (compare() starts from them): the call must add the point loop's.
  unsigned presetFlags = 0;
  int evalAfterPresetFlags(Arena &arena, EvalFn fn) const {
    if (presetFlags != 0)
      plughost::setFpState({plughost::currentFpControl(), presetFlags});
    return arena.eval(fn);
  }

  void compareWithTranscription(const Points &points, const Arena &arena, int result,
                                const Mode &mode) {
    std::vector<std::vector<double>> columns(static_cast<std::size_t>(argCount()));
    for (const auto &point : points)
      for (std::size_t k = 0; k < columns.size(); ++k)
        columns[k].push_back(point[k]);
    std::vector<double> expected(points.size(), sentinel);
    reference::Outcome outcome;
    runInMode(mode, [&] {
      outcome = reference::eval(*subject().row, subject().row->identifier, argCount(), columns,
                                static_cast<int>(points.size()), expected.data());
      return outcome.result;
    });
    ASSERT_EQ(result, outcome.result) << mode.name;
    for (std::size_t i = 0; i < points.size(); ++i)
      ASSERT_TRUE(sameBits(arena.output(static_cast<int>(i)), expected[i]))
          << mode.name << ", " << describe(points, i) << ": kernel "
          << bits(arena.output(static_cast<int>(i))) << ", transcription " << bits(expected[i]);
  }

  void compareInEveryMode(const Points &points) {
    for (const Mode &mode : testedModes()) {
      compare(points, {}, mode);
      if (HasFatalFailure())
        return;
    }
  }

  // The points a kernel computes before it stores any of them (0: not
  // known, the helium block kernel's chunks).
  std::size_t groupWidth() const {
    switch (GetParam().path.unit) {
    case plugin::VectorUnit::sse2:
    case plugin::VectorUnit::neon:
      return 2;
    case plugin::VectorUnit::avx2:
      // Ratio step's takes two groups under one screen.
      return &subject() == &ratioStep ? 8 : 4;
    case plugin::VectorUnit::avx512:
      return 8;
    default:
      return 0;
    }
  }

#if FP_ENVIRONMENT_TRAPS
  // A host that leaves the call from the trap handler finds every point
  // before the trapping one stored but for fewer than a group.
  void expectAtMostAGroupUntouched(const Arena &vector, const Arena &scalar, const Points &points,
                                   const Mode &mode, const fp_environment::Trap &trap) const {
    const std::size_t width = groupWidth();
    if (width == 0)
      return;
    const auto untouched = [](const Arena &arena, std::size_t i) {
      return std::bit_cast<std::uint64_t>(arena.output(static_cast<int>(i))) ==
             std::bit_cast<std::uint64_t>(sentinel);
    };
    std::size_t trappedAt = 0;
    while (trappedAt < points.size() && !untouched(scalar, trappedAt))
      ++trappedAt;
    std::size_t unstored = 0;
    for (std::size_t i = 0; i < trappedAt; ++i)
      unstored += untouched(vector, i) ? 1 : 0;
    EXPECT_LT(unstored, width) << mode.name << ", " << trap.name << " unmasked: " << unstored
                               << " points before the trapping one " << trappedAt
                               << " are not stored; block of " << points.size() << ", "
                               << describe(points, trappedAt);
  }
#endif

  // With each exception unmasked on its own, in every mode: the kernel
  // traps if and only if the point loop does.
  void compareTraps(const Points &points) {
#if FP_ENVIRONMENT_TRAPS
    if (!fp_environment::trapsFire())
      return;
    for (const Mode &mode : modes())
      for (const fp_environment::Trap &trap : fp_environment::traps) {
        Arena vectorArena(points, argCount(), {});
        Arena scalarArena(points, argCount(), {});
        const bool vector = fp_environment::trapsIn(
            mode, trap.flag, [&] { return vectorArena.eval(subject().vector); });
        const bool scalar = fp_environment::trapsIn(
            mode, trap.flag, [&] { return scalarArena.eval(subject().scalar); });
        ++comparedTraps;
        ASSERT_EQ(vector, scalar) << mode.name << ", " << trap.name << " unmasked: the kernel "
                                  << (vector ? "traps" : "does not") << ", the point loop "
                                  << (scalar ? "does" : "does not") << "; block of "
                                  << points.size() << ", " << describe(points, 0);
        if (vector)
          expectAtMostAGroupUntouched(vectorArena, scalarArena, points, mode, trap);
      }
#else
    static_cast<void>(points);
#endif
  }

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
  double randomSign(double x) { return std::bernoulli_distribution(0.5)(rng) ? x : -x; }
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }

  // An ordinary point of the function, one that passes every check.
  std::vector<double> ordinary() {
    if (&subject() == &helium) {
      // Each row of the fits alike, so that a block mixes them.
      constexpr double edges[] = {0.0, 2.17, 2.5, 4.3, 15.0, 300.0};
      const std::size_t row = below(5);
      return {uniform(edges[row], edges[row + 1])};
    }
    if (&subject() == &ratioStep) {
      const double reference = randomSign(logUniform(1e-3, 1e3));
      return {reference, reference * uniform(-2, 2)};
    }
    return {uniform(-10, 10), uniform(-10, 10), uniform(-10, 10),
            uniform(-1, 6),   uniform(0, 1),    uniform(0, 1)};
  }
  Points ordinaryBlock(std::size_t n) {
    Points points;
    for (std::size_t i = 0; i < n; ++i)
      points.push_back(ordinary());
    return points;
  }
  // Each kind of point of part `part` of `parts` of the kinds at each
  // chunk edge of a long block (below): from raised flags and in every
  // output layout, and behind an overflow in the same chunk or an earlier one.
  void fromRaisedFlagsAndInEveryLayout(std::size_t part, std::size_t parts);
  void behindAnOverflow(bool sameChunk, std::size_t part, std::size_t parts);

  std::mt19937_64 rng{20261218};
  long long comparedBlocks = 0;
  long long comparedPoints = 0;
  long long comparedTraps = 0;
};

// Values where the formulas have their edges, and the doubles next to them.
std::vector<double> specials() {
  std::vector<double> values = {0.0,
                                -0.0,
                                denormMin,
                                -denormMin,
                                DBL_MIN - denormMin,
                                DBL_MIN,
                                -DBL_MIN,
                                0.5,
                                1.0,
                                -1.0,
                                2.0,
                                3.0,
                                1e-300,
                                1e300,
                                DBL_MAX,
                                -DBL_MAX,
                                inf,
                                -inf,
                                nan,
                                -nan,
                                std::bit_cast<double>(std::uint64_t{0x7ff80000deadbeefULL}),
                                std::numeric_limits<double>::signaling_NaN()};
  for (double v : {1.0, 2.0, DBL_MIN})
    values.insert(values.end(), {std::nextafter(v, 0.0), std::nextafter(v, inf)});
  return values;
}

// ---- Tests ---------------------------------------------------------------------

// Ratio step's kinds of point: each one that changes a kernel's path or
// mask, and the edges of the screens on both sides.
struct RatioStepKind {
  const char *name;
  double reference;
  double value;
  bool fails; // the value is NaN: the block stops there
};
const RatioStepKind ratioStepKinds[] = {
    {"all normal", 1.5, 0.75, false},
    {"largest reference", DBL_MAX, 1.0, false},
    {"smallest normal reference", DBL_MIN, DBL_MIN, false},
    {"largest finite value", 1.0, -DBL_MAX, false},
    {"zero value", -2.0, 0.0, false},
    {"denormal value", 2.0, denormMin, false},
    {"zero reference", 0.0, 1.0, false},
    {"negative zero reference", -0.0, 0.0, false},
    {"denormal reference", -denormMin, 1e-320, false},
    {"largest denormal reference", DBL_MIN - denormMin, DBL_MIN, false},
    {"infinite reference", -inf, 3.0, false},
    {"infinite value", 3.0, inf, false},
    {"both infinite", inf, -inf, true},
    {"NaN value", 2.0, nan, true},
    {"NaN reference", nan, 1.0, true},
    {"NaN value, zero reference", 0.0, -nan, true},
    {"NaN value, infinite reference", -inf, nan, true},
    {"infinite value, zero reference", -0.0, -inf, false},
    {"denormal value, zero reference", 0.0, -denormMin, false},
    {"overflowing quotient", -1e-300, 1e300, false},
    {"underflowing quotient", 1e300, -1e-300, false},
    {"signalling NaN value", 2.0, std::numeric_limits<double>::signaling_NaN(), true},
};

// The edge values' blocks are many and every mode switch is dear where the C
// library's floating-point environment functions ask the CPU what it has
// (MinGW's run cpuid, a trap to the hypervisor in a virtual machine): one
// test for each setting of the denormal controls, with its four roundings.
class KernelEdges : public Kernel {};

// Every pair of special values, at every position of a block long enough
// for two vectors of the widest unit and a tail that takes a narrower one, in every mode: for ratio
// step a NaN or two infinities fail there, with the points before written and those after
// untouched.
TEST_P(KernelEdges, EdgeValuesAtEveryPosition) {
  const std::vector<double> values = specials();
  constexpr std::size_t blockLength = 21;
  if (&subject() == &helium) {
    // The rows' edges and the end of the ordinary temperatures, at every
    // position of a block longer than a chunk.
    std::vector<double> temperatures = values;
    for (double edge : {1e-20, 2.17, 2.5, 4.3, 15.0, 1e150, 1e154, 1.3407807929942596e154})
      temperatures.insert(temperatures.end(),
                          {std::nextafter(edge, 0.0), edge, std::nextafter(edge, inf)});
    for (double T : temperatures)
      for (std::size_t at = 0; at < 37; ++at) {
        Points points = ordinaryBlock(37);
        points[at] = {T};
        compareInEveryMode(points);
        if (HasFatalFailure())
          return;
      }
    return;
  }
  if (&subject() == &ratioStep) {
    for (double reference : values)
      for (double value : values)
        for (std::size_t at = 0; at < blockLength; ++at) {
          Points points = ordinaryBlock(blockLength);
          points[at] = {reference, value};
          compareInEveryMode(points);
          if (HasFatalFailure())
            return;
        }
    return;
  }
  // Band relax: the band arguments over all specials, the clamp's edge
  // (halfWidth exactly |x - prev| and its neighbours), three blends, in
  // one block (nothing stops it), then specials sprinkled on every argument.
  Points points;
  const double blends[][3] = {{0.0, 1.0, 1.0}, {0.25, 0.0, 1.0}, {-1.0, 1.0, 0.0}};
  for (double x : values)
    for (double prev : values) {
      const double edge = std::fabs(x - prev);
      for (double halfWidth : {0.0, -0.0, 0.5, -0.5, inf, nan, denormMin, edge,
                               std::nextafter(edge, 0.0), std::nextafter(edge, inf)})
        for (const auto &blend : blends)
          points.push_back({x, blend[0], prev, halfWidth, blend[1], blend[2]});
    }
  compareInEveryMode(points);
  for (int block = 0; block < 20 && !HasFatalFailure(); ++block) {
    Points sprinkled = ordinaryBlock(1000);
    for (auto &point : sprinkled)
      for (double &arg : point)
        if (below(4) == 0)
          arg = values[below(values.size())];
    compareInEveryMode(sprinkled);
  }
}

// Ratio step's SSE2 and AVX2 kernels take a group of ordinary points (every
// reference normal and finite, every value finite) by a path of its own and
// any other group by the general one, and the AVX-512 kernel decides each
// lane by its masks and stops before a failing point: each kind of point
// that changes the path or the mask, and the edges of the screen on both
// sides, at every lane of two groups and the tail, alone in an ordinary
// block and filling a whole block, in every mode.
TEST_P(Kernel, EachGroupKindAtEveryLane) {
  if (&subject() != &ratioStep)
    GTEST_SKIP() << "only ratio step sorts its groups by kind";
  // Two groups of the widest unit and a tail that takes a narrower group.
  constexpr std::size_t blockLength = 21;
  for (const RatioStepKind &kind : ratioStepKinds) {
    for (std::size_t at = 0; at < blockLength; ++at) {
      Points points = ordinaryBlock(blockLength);
      points[at] = {kind.reference, kind.value};
      compareInEveryMode(points);
      ASSERT_FALSE(HasFatalFailure()) << kind.name << " at " << at;
      Arena arena(points, argCount(), {});
      EXPECT_EQ(arena.eval(subject().vector), kind.fails ? 0 : 1) << kind.name << " at " << at;
    }
    compareInEveryMode(Points(blockLength, {kind.reference, kind.value}));
    ASSERT_FALSE(HasFatalFailure()) << "a block of " << kind.name;
  }
}

// Ratio step's AVX2 and AVX-512 kernels take a long block with every
// exception masked and an output that overlaps no column in chunks, without
// a screen, and hand a chunk that meets a NaN or a zero reference, with the
// flags it found, to their screened path.  The three tests below put each
// kind of point at the edges of the chunks and of the last chunk's pairs,
// group and tail, alone in a long block, in every mode: from no flags and
// from flags a host left raised (divide-by-zero among them, with which the
// whole block takes the screened path), with the output on a column, just
// overlapping one and just clear of both, and behind an earlier point in
// the same chunk or an earlier one.  Each test takes a part of the kinds,
// so that it stays short under the sanitizers.
namespace long_blocks {
constexpr std::size_t chunk = ratio_step::longBlockChunkPoints;
// Two whole chunks, and a last one of two pairs, a group and a point
// (AVX2), or of two groups, a four-point group and a point (AVX-512, which
// takes four groups at a time elsewhere).
constexpr std::size_t length = 2 * chunk + 21;
constexpr std::size_t positions[] = {0,
                                     7,
                                     8,
                                     15,
                                     16,
                                     31,
                                     32,
                                     chunk - 1,
                                     chunk,
                                     chunk + 7,
                                     chunk + 8,
                                     chunk + 15,
                                     chunk + 16,
                                     2 * chunk - 1,
                                     2 * chunk,
                                     2 * chunk + 15,
                                     2 * chunk + 16,
                                     2 * chunk + 19,
                                     2 * chunk + 20};
bool takesChunks(const Param &param) {
  return param.subject == &ratioStep && (param.path.unit == plugin::VectorUnit::avx2 ||
                                         param.path.unit == plugin::VectorUnit::avx512);
}
constexpr const char *notChunked =
    "only ratio step's AVX2 and AVX-512 kernels take blocks in chunks";
// Part `part` (from 0) of `parts` about equal parts of the kinds.
std::span<const RatioStepKind> kinds(std::size_t part, std::size_t parts) {
  const std::span<const RatioStepKind> all(ratioStepKinds);
  const std::size_t first = all.size() * part / parts;
  return all.subspan(first, all.size() * (part + 1) / parts - first);
}
} // namespace long_blocks

void Kernel::fromRaisedFlagsAndInEveryLayout(std::size_t part, std::size_t parts) {
  using namespace fp_environment;
  constexpr unsigned presets[] = {0, divByZero, invalid | inexact, allFlags & ~divByZero};
  for (const RatioStepKind &kind : long_blocks::kinds(part, parts))
    for (const std::size_t at : long_blocks::positions) {
      Points points = ordinaryBlock(long_blocks::length);
      points[at] = {kind.reference, kind.value};
      for (const unsigned preset : presets) {
        presetFlags = preset;
        compareInEveryMode(points);
        ASSERT_FALSE(HasFatalFailure())
            << kind.name << " at " << at << ", flags before: " << flagNames(preset);
      }
      presetFlags = 0;
      const int n = static_cast<int>(long_blocks::length);
      for (const Layout layout : {Layout{0, 0}, Layout{1, 0}, Layout{1, n - 1}, Layout{1, n}}) {
        compare(points, layout);
        ASSERT_FALSE(HasFatalFailure()) << kind.name << " at " << at << ", output at argument "
                                        << layout.aliased << " + " << layout.offset;
      }
    }
}

// Behind a point whose flag no ordinary point raises: a chunk handed back
// keeps the flags of the chunks before it and of its own points before.
void Kernel::behindAnOverflow(bool sameChunk, std::size_t part, std::size_t parts) {
  using long_blocks::chunk;
  for (const RatioStepKind &kind : long_blocks::kinds(part, parts))
    for (const std::size_t at : long_blocks::positions) {
      Points points = ordinaryBlock(long_blocks::length);
      points[at] = {kind.reference, kind.value};
      for (const std::size_t earlier : long_blocks::positions)
        if (earlier < at && (earlier / chunk == at / chunk) == sameChunk) {
          Points behindOverflow = points;
          behindOverflow[earlier] = {-1e-300, 1e300};
          compareInEveryMode(behindOverflow);
          ASSERT_FALSE(HasFatalFailure())
              << kind.name << " at " << at << " behind an overflow at " << earlier;
        }
    }
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksFromRaisedFlagsAndInEveryLayoutPart1of2) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  fromRaisedFlagsAndInEveryLayout(0, 2);
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksFromRaisedFlagsAndInEveryLayoutPart2of2) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  fromRaisedFlagsAndInEveryLayout(1, 2);
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksBehindAnOverflowInTheSameChunkPart1of2) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  behindAnOverflow(true, 0, 2);
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksBehindAnOverflowInTheSameChunkPart2of2) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  behindAnOverflow(true, 1, 2);
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksBehindAnOverflowInAnEarlierChunkPart1of3) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  behindAnOverflow(false, 0, 3);
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksBehindAnOverflowInAnEarlierChunkPart2of3) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  behindAnOverflow(false, 1, 3);
}

TEST_P(Kernel, EachGroupKindAcrossTheChunksOfLongBlocksBehindAnOverflowInAnEarlierChunkPart3of3) {
  if (!long_blocks::takesChunks(GetParam()))
    GTEST_SKIP() << long_blocks::notChunked;
  behindAnOverflow(false, 2, 3);
}

// Ordinary points in blocks of every length up to 40, single points among
// them, in every mode: helium's short blocks and single points, which go
// their own way, and every kernel's tails.  Twenty blocks of each length,
// so that a single point falls in each of helium's rows.
TEST_P(Kernel, OrdinaryBlocksOfEveryShortLength) {
  for (std::size_t n = 1; n <= 40; ++n)
    for (int block = 0; block < 20; ++block) {
      compareInEveryMode(ordinaryBlock(n));
      ASSERT_FALSE(HasFatalFailure()) << "a block of " << n;
    }
}

// Random points over the whole range of doubles and in the functions'
// ordinary ranges, in blocks of random lengths.
TEST_P(Kernel, RandomPoints) {
  const auto anyDouble = [&] {
    std::uint64_t raw = rng();
    return std::bit_cast<double>(raw);
  };
  for (int block = 0; block < 400; ++block) {
    const std::size_t n = 1 + below(block % 4 == 0 ? 2000 : 40);
    Points points = ordinaryBlock(n);
    if (block % 2)
      for (auto &point : points)
        for (double &arg : point)
          arg = anyDouble();
    compare(points, {}, modes()[static_cast<std::size_t>(block) % modes().size()]);
    if (HasFatalFailure())
      return;
  }
  EXPECT_GE(comparedPoints, 100000);
}

// Blocks of every short length: nothing is written behind the last point
// (or, for ratio step, behind a failing point at any position).
TEST_P(Kernel, PartialBlocksLeaveTheRestUntouched) {
  for (std::size_t n = 0; n <= 33; ++n) {
    const Points points = ordinaryBlock(n);
    compare(points);
    ASSERT_FALSE(HasFatalFailure()) << n << " points";
    Arena arena(points, argCount(), {});
    ASSERT_EQ(arena.eval(subject().vector), 1);
    for (int i = 0; i < static_cast<int>(n) + 8; ++i)
      ASSERT_EQ(bits(arena.output(i)) == bits(sentinel), i >= static_cast<int>(n)) << i;
    if (&subject() == &bandRelax)
      continue;
    for (std::size_t failing = 0; failing < n; ++failing) {
      Points withFailure = points;
      withFailure[failing] = &subject() == &helium ? std::vector{nan} : std::vector{inf, -inf};
      compare(withFailure);
      ASSERT_FALSE(HasFatalFailure()) << n << " points, failing at " << failing;
      Arena failed(withFailure, argCount(), {});
      ASSERT_EQ(failed.eval(subject().vector), 0);
      ASSERT_STREQ(subject().vectorError(), "Output is nan");
      for (int i = 0; i < static_cast<int>(n) + 8; ++i)
        ASSERT_EQ(bits(failed.output(i)) == bits(sentinel), i > static_cast<int>(failing)) << i;
    }
  }
}

// The output over any input, exactly or shifted by a few elements either
// way, on ordinary points and on points with specials.
TEST_P(Kernel, OutputAliasingAnInput) {
  const std::vector<double> values = specials();
  // Helium's chunks read 32 points before they store any.
  const int furthest = &subject() == &helium ? 40 : 6;
  for (int k = 0; k < argCount(); ++k)
    for (int offset = -6; offset <= furthest; ++offset)
      for (const bool withSpecials : {false, true}) {
        Points points = ordinaryBlock(37);
        if (withSpecials)
          for (auto &point : points)
            if (below(6) == 0)
              point[below(point.size())] = values[below(values.size())];
        compare(points, {k, offset});
        ASSERT_FALSE(HasFatalFailure()) << "output at argument " << k << " + " << offset;
      }
}

// Blocks where the written formula raises each flag at one point, and
// where points behind a failing one would raise what the formula, stopping
// there, never reaches: the kernel raises what the point loop raises (the
// comparison in compare()), and nothing in the ordinary blocks.
TEST_P(Kernel, RaisesTheFlagsOfThePointLoop) {
  std::vector<Points> blocks;
  if (&subject() == &helium) {
    blocks = {
        {{1e-30}, {3}, {20}},         // underflow in pow(T, 12.159)
        {{3}, {-1}, {1e-30}},         // stops before an underflow
        {{20}, {1e200}, {1e-30}},     // NaN from an overflowed square, then stops
        {{2}, {nan}, {-1}, {1e-300}}, // NaN T
        {{-0.0}, {0}, {1e-310}, {5}}, // signed zero, zero, denormal
    };
  } else if (&subject() == &ratioStep) {
    blocks = {
        {{1, 0.5}, {1e-300, 1e300}, {2, 1}, {3, 1}},            // overflow, capped
        {{1e300, 1e-300}, {2, 1}, {3, 1}, {5, 1}},              // underflow
        {{0, 0}, {0, 1}, {-0.0, 2}, {0, 0}},                    // no division by zero
        {{inf, inf}, {1e-300, 1e300}, {1e300, 1e-300}, {0, 1}}, // fails first
        {{1, 2}, {2, 1}, {inf, -inf}, {1e-300, 1e300}, {3, 1}, {0, 0}, {1e300, 1e-300}},
        {{1, 2}, {0, nan}, {1e-300, 1e300}, {3, 1}},
        {{1, 2}, {2, 1}, {3, 1}, {nan, 1}, {1e-300, 1e300}, {2, 1}, {2, 1}, {2, 1}},
        {{1, 2}, {2, std::numeric_limits<double>::signaling_NaN()}, {0, 1}, {0, 0}},
        // an infinity that passes, then a failure, in one group of eight
        {{inf, 1}, {1e-300, 1e300}, {0, 1}, {2, inf}, {nan, 1}, {1e300, 1e-300}, {2, 1}, {0, 0}},
    };
  } else {
    blocks = {
        {{2, 0, 2, 0, 1, 1}, {2, 0, 2, -0.0, 1, 1}, {2, 0, 2, 0.5, 1, 1}, {0, 0, 0, 0, 1, 1}},
        {{2, 0, 2, -0.5, 1, 1}, {1, 0, 2, 0.5, 1, 1}}, // 0/0 at the first
        {{2, 0, 1, 0, 1, -1}, {2, 0, 1, 3, 1, 1}},     // zero weight sum
        {{1e300, 0, -1e300, 1e300, 1, 1}, {1, 0, 1, 1e-300, 1e300, 1e-300}},
        {{DBL_MAX, 0, -DBL_MAX, 1, 1, 1}, {1, 0, 1, 1e300, 1e-300, 1e300}}, // overflow in d
        {{nan, 0, 1, 1, 1, 1}, {1, 0, 1, nan, 1, 1}, {inf, 0, inf, 1, 1, 1}, {1, 0, 1, 1, 1, 1}},
    };
  }
  // Each special value in each argument of otherwise ordinary points: in a
  // whole block of specials, one point's flag hides another's.
  for (const double special : specials())
    for (std::size_t k = 0; k < static_cast<std::size_t>(argCount()); ++k)
      for (const std::size_t at : {std::size_t{0}, std::size_t{3}}) {
        Points block = {{1, 0.5, 1, 0.25, 1, 1},
                        {2, 1, 2, 1, 1, 1},
                        {4, 1, 4, 2, 1, 1},
                        {8, 1, 8, 1, 1, 3},
                        {1, 1, 1, 1, 1, 1}};
        for (auto &point : block)
          point.resize(static_cast<std::size_t>(argCount()));
        block[at][k] = special;
        blocks.push_back(block);
      }
  // Helium's chunks take blocks of 16 points or more: the blocks go on
  // with points whose pow underflows, which a stop must leave uncomputed.
  if (&subject() == &helium)
    for (Points &block : blocks)
      block.insert(block.end(), 16, {1e-30});
  for (const Points &block : blocks) {
    for (const Mode &mode : modes()) {
      compare(block, {}, mode);
      ASSERT_FALSE(HasFatalFailure()) << describe(block, 0);
    }
    compareTraps(block);
    ASSERT_FALSE(HasFatalFailure());
  }
  // Ordinary data raises no invalid, divide-by-zero or overflow.
  Arena arena(ordinaryBlock(1000), argCount(), {});
  const Outcome run = runInMode(modes()[0], [&] { return arena.eval(subject().vector); });
  using namespace fp_environment;
  EXPECT_EQ(flagNames(run.flags & (invalid | divByZero | overflow)), "none");
}

// Subnormal and tiny arguments at every lane position of a block that fills
// two groups of the widest unit and a tail, in every argument of
// points that take each branch of the formula, in every mode and with each
// trap: a lane computes only what the formula computes for its point (or
// what cannot raise a flag), so flush-to-zero without denormals-are-zero
// shows no underflow, and no trap, that the point loop does not.
TEST_P(Kernel, TinyInputsInEveryLane) {
  const double tiny[] = {denormMin, -denormMin, DBL_MIN - denormMin, -DBL_MIN, 1e-300, 1e-160};
  std::vector<std::vector<double>> bases;
  if (&subject() == &helium)
    bases = {{1}, {3}, {20}}; // below the lambda point, liquid, gas
  else if (&subject() == &ratioStep)
    bases = {{2, 1}, {1, 1}, {1, 3}, {0, 1}, {0, 0}, {1e300, 1}};
  else
    bases = {
        {1, 0, 1, 2, 0, 1},         // held, the blend keeps the band
        {1, 0.5, 1, 2, 0.5, 0.5},   // held, blended
        {0, 0, 0, 0, 1, 1},         // held at zero width
        {5, 0, 1, 1, 0.25, 1},      // clamped
        {1, 0, 2, -0.5, 0.5, 0.25}, // clamped by a negative width
    };
  // Helium's chunks take blocks of 16 points or more.
  const std::size_t blockLength = &subject() == &helium ? 20 : 21;
  for (const auto &base : bases)
    for (std::size_t k = 0; k < base.size(); ++k)
      for (const double value : tiny) {
        for (std::size_t at = 0; at <= blockLength; ++at) {
          Points points(blockLength, base);
          // at == blockLength: the value in every lane
          for (std::size_t i = 0; i < blockLength; ++i)
            if (i == at || at == blockLength)
              points[i][k] = value;
          compareInEveryMode(points);
          ASSERT_FALSE(HasFatalFailure()) << "argument " << k << " at " << at;
          compareTraps(points);
          ASSERT_FALSE(HasFatalFailure()) << "argument " << k << " at " << at;
        }
      }
#if FP_ENVIRONMENT_TRAPS
  if (fp_environment::trapsFire()) {
    EXPECT_GT(comparedTraps, 0);
  }
#endif
}

std::vector<Param> params() {
  std::vector<Param> all;
  for (const Subject *function : {&ratioStep, &bandRelax, &helium})
    for (const Path &path : paths)
      if (path.unit == plugin::VectorUnit::none ? function->block != nullptr
                                                : (*function->kernels)[path.unit] != nullptr)
        all.push_back({function, path});
  return all;
}

std::string paramName(const ::testing::TestParamInfo<Param> &info) {
  std::string name = std::string(info.param.subject->name) + "_" + info.param.path.name;
  if (info.param.controls != everyControl) {
    // The controls' part of the mode's name ("nearest+ftz+daz"), or plain.
    const std::string &mode = modes()[info.param.controls * roundingCount].name;
    const std::size_t plus = mode.find('+');
    name += '_';
    name.append(plus == std::string::npos ? std::string_view("plain")
                                          : std::string_view(mode).substr(plus + 1));
    std::replace(name.begin(), name.end(), '+', '_');
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Vector, Kernel, ::testing::ValuesIn(params()), paramName);

std::vector<Param> paramsPerControl() {
  std::vector<Param> all;
  for (const Param &param : params())
    for (std::size_t controls = 0; controls < modes().size() / roundingCount; ++controls)
      all.push_back({param.subject, param.path, controls});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Vector, KernelEdges, ::testing::ValuesIn(paramsPerControl()), paramName);

// Which kernels ran here, and that the dispatcher takes the widest one the
// CPU supports.
TEST(KernelDispatch, PicksTheWidestSupportedPath) {
  std::string ran, skipped;
  for (const Path &path : paths) {
    if (!ratio_step::kernels[path.unit])
      continue;
    std::string &list = plugin::cpuSupports(path.unit) ? ran : skipped;
    list += ' ';
    list += path.name;
  }
  std::printf("vector paths run on this CPU:%s%s%s\n", ran.empty() ? " none" : ran.c_str(),
              skipped.empty() ? "" : "; not supported here:", skipped.c_str());
  RecordProperty("vector_paths_run", ran);
  for (const plugin::VectorKernels *kernels : {&ratio_step::kernels, &band_relax::kernels}) {
#if defined(__x86_64__)
    // The compiler's own reading of cpuid and xgetbv, as a second opinion.
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0;
    EXPECT_EQ(plugin::cpuSupports(plugin::VectorUnit::avx2), avx2);
    EXPECT_EQ(plugin::cpuSupports(plugin::VectorUnit::avx512), avx512);
    EXPECT_EQ(plugin::bestKernel(*kernels),
              avx512 ? kernels->avx512 : (avx2 ? kernels->avx2 : kernels->sse2));
#elif defined(__aarch64__)
    EXPECT_EQ(plugin::bestKernel(*kernels), kernels->neon);
#endif
  }
}

} // namespace
