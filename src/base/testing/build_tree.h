#pragma once
// Where the tree a test program was built from lies, found at run time so that the compile commands name no
// folder of one clone: the build folder is the nearest parent of the program holding CMakeCache.txt, the
// source folder the one that cache names. VEXA_BINARY_DIR and VEXA_SOURCE_DIR in the environment win.
#include <string>

namespace vexa::testing {

const std::string& binaryDir();
const std::string& sourceDir();

}  // namespace vexa::testing
