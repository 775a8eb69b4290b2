// Which operating system the process runs on, for version output and the
// few settings that differ per system.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// By the kernel's system name: "Windows" or "Microsoft".
bool windows_check();
// System name "Darwin".
bool osx_check();
// System release "Vista".
bool vista_check();

// The distribution's name, version and code name (the non-empty ones,
// joined by blanks), else the kernel release.
std::string get_os_version();

// The same from the text of an os-release file; `kernel_release` when the
// text names none of the three.
std::string os_version_from_release(std::string_view os_release_text, std::string_view kernel_release);

}  // namespace ostrel
