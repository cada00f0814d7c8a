# Writes OUTPUT, a C++ source defining qtvsim::BuiltinScenarioText() with the bytes of INPUT.
#   cmake -DINPUT=examples/builtin.toml -DOUTPUT=builtin_scenario.cpp -P embed.cmake
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from examples/${name} at build time; edit that file instead.
#include <string>

#include \"tools/sim/scenario.h\"

namespace qtvsim {
namespace {
const unsigned char kText[] = {
    ${bytes}0x00};
}  // namespace

const std::string &BuiltinScenarioText() {
    static const std::string text(reinterpret_cast<const char *>(kText), sizeof kText - 1);
    return text;
}

}  // namespace qtvsim
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
