// The compiler that built this library, as fixed text.
#include <string>

#include "pairs/one_shot.hpp"

namespace vireon {

std::string compiled_with() {
#if defined(__clang__)
    return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("GCC ") + __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC " + std::to_string(_MSC_VER);
#else
    return "unknown compiler";
#endif
}

}  // namespace vireon
