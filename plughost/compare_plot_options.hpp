// The command-line options of compare and plot, kept apart from the other
// commands' (command_line.cpp registers them).
#pragma once

#include "command_options.hpp"

namespace CLI {
class App;
}

namespace plughost {

CLI::App *addCompareCommand(CLI::App &app, CompareOptions &options);
CLI::App *addPlotCommand(CLI::App &app, PlotOptions &options);

} // namespace plughost
