// qorcfg commands of this family (none yet).
#include "cli/common.h"

namespace qor::cli {

void add_codec_commands(CLI::App& /*app*/, Context& /*ctx*/) {}

}  // namespace qor::cli
