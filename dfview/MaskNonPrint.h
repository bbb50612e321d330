// io_tools::mask_non_print: makes untrusted bytes (tar header text) safe to put in an error
// message by escaping every byte outside printable ASCII, and the backslash, as C escapes.
#pragma once

#include <string>

namespace io_tools {

std::string mask_non_print(const std::string& text);

}  // namespace io_tools
