#pragma once
// Whether this computer has a lid: an input device that reports the lid switch (SW_LID, bit 0 of its
// switch capabilities), whatever the lid's position.
#include <filesystem>

namespace vexa::platform::power {

bool readHasLid(const std::filesystem::path& inputClass = "/sys/class/input");

}  // namespace vexa::platform::power
