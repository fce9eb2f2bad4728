#include "eval_channel.hpp"

#include "fp_control.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"

#include <optional>
#include <string_view>

namespace plughost {

int serveEval(const EvalOptions &options) {
  // What the plug-in gets before every call: this process's state before
  // anything of the library ran.
  const FpControl control = currentFpControl();
  std::optional<Plugin> plugin;
  FunctionShape shape;
  try {
    plugin.emplace(isolation::load(pathFromUtf8(options.target.library)));
    const isolation::Watch watch(plugin->path(), "eval");
    shape = resolveShape(*plugin, options.target);
  } catch (const LoadError &error) {
    isolation::answer({"load", error.what()});
    return 0;
  } catch (const UsageError &error) {
    isolation::answer({"usage", error.what()});
    return 0;
  }
  isolation::Fields fields = {"shape", shape.identifier, shape.countSource};
  fields.insert(fields.end(), shape.argumentNames.begin(), shape.argumentNames.end());
  isolation::answer(fields);
  // A block sent ahead, before the reply to the one before it was read, is
  // not evaluated once a call has failed: the plug-in never sees a row
  // after a failing one.  It gets an empty reply.
  bool failed = false;
  while (const std::optional<std::string> request = isolation::nextRequest()) {
    if (request->empty() || (request->front() != blockRequest && request->front() != aheadRequest))
      return 2;
    if (request->front() == aheadRequest && failed) {
      isolation::reply({});
      continue;
    }
    const std::optional<BlockReply> reply =
        evaluateBlockRequest(*plugin, shape.identifier, shape.argumentCount(),
                             std::string_view(*request).substr(1), control);
    if (!reply)
      return 2;
    failed = reply->result != PLUGIN_OK;
    isolation::reply(encodeBlockReply(*reply));
  }
  return 0;
}

} // namespace plughost
