// One block of plughost eval between the parent, which reads and writes
// every number, and the child, which only calls the plug-in: the request
// (the input columns), the child's call with guards around every array, and
// the reply (result, message, outputs and what the child saw the call do),
// which the parent judges (contract::judgeBlock) before it writes a row.  All binary: doubles
// travel as their bits.
#pragma once

#include "block_judge.hpp"
#include "plugin_library.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plughost {

// The parent's request: `points` points of each column.
std::string encodeBlockRequest(std::span<const std::vector<double>> columns, std::size_t points);
// The same appended to `out`, which has room for blockRequestBytes more.
void appendBlockRequest(std::string &out, std::span<const std::vector<double>> columns,
                        std::size_t points);
std::size_t blockRequestBytes(std::size_t columns, std::size_t points);

using BlockReply = contract::BlockObservation;
using contract::Breach;

std::string encodeBlockReply(const BlockReply &reply);
std::optional<BlockReply> decodeBlockReply(std::string_view bytes, std::size_t points);
// The same into `reply`, every field of which it sets, its arrays' memory
// kept; false when the bytes are no reply to a block of `points`.
bool decodeBlockReply(std::string_view bytes, std::size_t points, BlockReply &reply);

// The child's side: evaluates `request` (from encodeBlockRequest) with
// `plugin`, the control state set to `control` first.  nullopt when the
// request is malformed.
std::optional<BlockReply> evaluateBlockRequest(const Plugin &plugin, const std::string &identifier,
                                               int argCount, std::string_view request,
                                               const FpControl &control);

} // namespace plughost
